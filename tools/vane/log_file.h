// Where `vane log` writes its CSV: standard output, a device or pipe written
// in place, or a regular file written as a temporary file beside it that
// takes the file's place only once frames have arrived, so that a board that
// sends nothing, or garbage, leaves an earlier log as it was. Every write,
// the final sync and the close are checked.
#pragma once

#include <string>
#include <string_view>

#include "tools/vane/log_csv.h"
#include "tools/vane/log_info.h"

namespace vane::tool {

class Log_file final : public Csv_sink {
  public:
    // "" or "-": standard output. Throws Error when the file cannot be made.
    explicit Log_file(const std::string& path);
    ~Log_file() override;
    Log_file(const Log_file&) = delete;
    Log_file& operator=(const Log_file&) = delete;

    // What the log is taken with, for its side file (log_info.h), which a
    // regular file gets as it takes its place; other outputs have none.
    void describe(Log_info info) { info_ = std::move(info); }

    void write(std::string_view text) override;
    void frames_arrived(bool ascii) override;
    void finish() override;
    std::string name() const override { return name_; }

  private:
    void take_place();

    std::string name_; // as the user named it
    std::string path_; // the file the log ends up in (a link resolved)
    std::string temp_; // the temporary file, until it takes path_'s place
    int fd_ = -1;
    bool own_fd_ = false;
    bool regular_ = false;
    std::optional<Log_info> info_;
};

} // namespace vane::tool
