// A vane log in MCAP: the same rows as its CSV, as JSON messages on three
// topics (/vane/frames: the counts; /vane/units; /vane/orientation), each
// with its JSON schema, and a metadata record "vane" with what the CSV's
// side file says plus the board's name, its calibration and the sensor
// profile. The rows go in as the CSV's text, so `vane log --format mcap` and
// `vane export` of its CSV make the same messages. Times: log_time is the
// frame's time from the board's clock, publish_time when it reached the host,
// both in nanoseconds since the Unix epoch.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vane/log_info.h"
#include "tools/vane/log_run.h"
#include "tools/vane/mcap_writer.h"

namespace vane::tool {

struct Mcap_metadata {
    std::string side_file; // the log's description (log_info.h) as JSON, or empty
    std::string board;
    std::string calibration; // the calibration file's JSON, or empty
    std::string profile;     // the sensor profile's JSON, or empty
};

// Each row's fields by the topic they go to.
class Mcap_log {
  public:
    // `columns`: a vane log's CSV header, of counts or units (Error if not).
    Mcap_log(std::vector<std::string> columns, Mcap_metadata metadata);
    // The magic, header, schemas, channels and metadata.
    std::string start();
    // One row's fields, as many as the columns; the bytes of any chunk it closed.
    std::string row(const std::vector<std::string_view>& fields);
    std::string finish() { return writer_.finish(); }
    const std::vector<std::string>& columns() const { return columns_; }

  private:
    enum Topic { frames, units, orientation, topic_total };
    std::vector<std::string> columns_;
    Mcap_metadata metadata_;
    Mcap_writer writer_;
    std::size_t counter_ = 0, host_time_ = 0, frame_time_ = 0;
    std::vector<Topic> topic_of_; // per column; topic_total for the times and counter
    uint16_t channel_[topic_total] = {};
    std::string message_;
};

// The fields of a CSV line (no quoting: a vane log has none).
std::vector<std::string_view> split_csv(std::string_view line);
std::vector<std::string> csv_columns(std::string_view header_line);
// A line of counts (counter,host_time,<channels>,frame_time) and the same
// frame's line in units: counter,host_time,<channels>,<in units...>,frame_time.
std::string counts_and_motion(std::string_view counts, std::string_view motion);

// The metadata of a log from `device` described by `side_file`: the board's
// name, its calibration and the sensor profile, as `motion` resolves them.
struct Motion_cli;
Mcap_metadata mcap_metadata(const Motion_cli& motion, const std::string& device,
                            std::string side_file);

// `vane log --format mcap`: the CSV that log_run writes, turned into MCAP on
// its way to the file (which keeps its temporary-file-then-rename rule).
class Mcap_sink final : public Csv_sink {
  public:
    Mcap_sink(Csv_sink& file, Mcap_metadata metadata)
        : file_(file), metadata_(std::move(metadata)) {}
    void write(std::string_view text) override;
    void frames_arrived(bool ascii) override { file_.frames_arrived(ascii); }
    void finish() override;
    std::string name() const override { return file_.name(); }

  private:
    Csv_sink& file_;
    Mcap_metadata metadata_;
    std::unique_ptr<Mcap_log> log_;
    std::string pending_; // a line not yet ended
};

// A CSV that ends in damage: the rows before it were exported.
struct Export_damaged : Error {
    Export_damaged(const std::string& what, uint64_t rows_kept) : Error(what), rows(rows_kept) {}
    uint64_t rows;
};

// `vane export LOG.csv OUT.mcap`, which takes OUT's place once whole.
// Returns the rows exported; Export_damaged naming the line that is not a
// row, once the rows before it are in OUT.
uint64_t export_mcap(const std::string& csv_path, const std::string& mcap_path,
                     Mcap_metadata metadata);

} // namespace vane::tool
