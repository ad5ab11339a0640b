// `vane log -d A -d B ...`: several boards into one CSV, in the order of the
// frames' times. Each board is read by a thread of its own through libvane;
// its frames carry the time the board took them (the frame clock), all on
// this machine's clock, so the rows of different boards interleave as the
// boards sampled, not as their bytes happened to arrive.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "tools/vane/log_csv.h"

namespace vane::tool {

// Header: board,counter,host_time,<every channel any board sends>,frame_time;
// `board` is the device as given, and a board leaves the channels it does not
// send empty. Ends after `log.frames` frames of each board, `log.seconds`, or
// at `interrupted`; a board that fails ends the log. Returns a summary line
// for each board.
std::vector<std::string> log_boards(const std::vector<std::string>& devices, Millis timeout,
                                    const Log_options& log, Csv_sink& csv,
                                    const volatile std::sig_atomic_t& interrupted);

} // namespace vane::tool
