// `vane log`'s run of one board: its frames to CSV (counts, or another
// form), its progress and its summary.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "tools/vane/log_csv.h"
#include "vane/board.h"

namespace vane::tool {

// The CSV in another form than counts (units, orientation).
struct Csv_format {
    std::string header;
    // Appends the rows of a batch's frames to `out`.
    std::function<void(const Batch& batch, std::string& out)> rows;
};

// Reads the run `board` has started until the options' limits, a signal, or
// a failure, and stops it. Throws Run_failed once frames were asked for
// (after the board has been told to stop, unless the line closed).
Log_summary log_run(Board& board, const Log_options& options, Csv_sink& csv,
                    const volatile std::sig_atomic_t& interrupted,
                    const Csv_format* format = nullptr);

} // namespace vane::tool
