// A vane::Board on a line of the library's own rather than a device: a
// test's stand-in board, idle or already streaming its run (a recording is
// vane::Board's own, vane/replay.h).
#pragma once

#include <memory>

#include "lib/port.h"
#include "lib/stream.h"
#include "vane/board.h"

namespace vane {

struct Board_access {
    static std::unique_ptr<Board> on(std::unique_ptr<detail::Port> port,
                                     detail::Millis timeout = detail::Dialogue::default_timeout);
    // Reads `run` from the first read on (its first bytes first); `watched`
    // as Run_request has it.
    static std::unique_ptr<Board>
    streaming(std::unique_ptr<detail::Port> port, detail::Active_run run, bool watched,
              detail::Millis timeout = detail::Dialogue::default_timeout);
};

} // namespace vane
