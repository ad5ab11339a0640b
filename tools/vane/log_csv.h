// The CSV a log writes, whatever reads the board (one board, several, a
// broker): where it goes, its header and rows, and the summary and progress
// lines of the run that fills it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vane/error.h"
#include "vane/frames.h"

namespace vane::tool {

using Millis = std::chrono::milliseconds;

// Where the CSV goes. write() either puts the whole text there or throws
// Error; nothing is held back in a buffer, so what was written is there.
struct Csv_sink {
    virtual ~Csv_sink() = default;
    virtual void write(std::string_view text) = 0;
    // The first rows are written, their frames ASCII or binary: an output
    // standing in for an earlier log may take its place now.
    virtual void frames_arrived(bool /*ascii*/) {}
    // The end of the run: everything written is kept (flushed), or Error.
    virtual void finish() {}
    virtual std::string name() const = 0;
};

struct Log_summary {
    Counts counts;
    double elapsed = 0; // seconds from the start of the run to its end
    // Seconds between the arrival of the first and the last frame, and the
    // frame intervals in between: the board's rate, free of start-up latency.
    double frames_span = 0;
    uint64_t frame_intervals = 0;
    bool menu_open = false; // the board went to its menu when the run stopped
    // Rows that reached the output, and its name, when writing it failed.
    std::optional<uint64_t> rows_kept;
    std::string output;
};

struct Log_options {
    uint64_t frames = 0; // 0: no limit
    double seconds = 0;  // 0: no limit
    // Called about once a second while frames come (the terminal's progress line).
    std::function<void(const Log_summary&)> progress;
};

// A run that had started and then failed: the reason, and what it got.
struct Run_failed : Error {
    Run_failed(const std::string& what, Log_summary s) : Error(what), summary(std::move(s)) {}
    Log_summary summary;
};

// Frame arrivals, for the rate in a summary.
class Arrivals {
  public:
    // `frames` that arrived together at `host_time` (seconds, as a Batch's).
    void note(uint64_t frames, double host_time);
    // Each read's frames in `batch` (those that share a host_time).
    void note(const Batch& batch);
    void fill(Log_summary& summary) const;

  private:
    std::optional<double> first_;
    double last_ = 0;
    uint64_t arrived_ = 0, first_batch_ = 0;
};

// CSV header: counter,host_time,<channel names>,frame_time; both times are
// seconds since the Unix epoch, as a Batch has them: host_time when the
// frame's bytes arrived, frame_time when the board took it (the frame
// clock), the one to line boards up by.
std::string csv_header(const std::vector<std::string>& channels);
std::string csv_row(const Frame& frame, double host_time, double frame_time);
// "%.6f", the times' form in the CSV.
std::string csv_time(double seconds);
std::string summary_line(const Log_summary& summary);
// Frames, rate, lost frames and seconds so far, for the progress line.
std::string progress_line(const Log_summary& summary);

} // namespace vane::tool
