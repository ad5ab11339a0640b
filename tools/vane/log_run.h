// `vane log`'s run of one board: its frames to CSV (counts, or another
// form), its progress and its summary.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/stream.h"
#include "tools/vane/library_parts.h"
#include "tools/vane/log_csv.h"

namespace vane::tool {

// The CSV in another form than counts (units, orientation).
struct Csv_format {
    std::function<std::string(const Channel_set&)> header;
    std::function<std::string(const Frame&, double host_time, double frame_time)> row;
};

// The run's channels by name, in frame order.
std::vector<std::string> run_channel_names(const Channel_set& channels);

// Throws Run_failed once the run has started (after the board has been told
// to stop, unless the line closed), Error before.
Log_summary log_run(Port& port, const Active_run& run, const Log_options& options, Csv_sink& csv,
                    const volatile std::sig_atomic_t& interrupted,
                    const Csv_format* format = nullptr);

} // namespace vane::tool
