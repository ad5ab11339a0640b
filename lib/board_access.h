// A Board over a line its caller holds (a test's fake board), which the
// public constructors, opening a device or a recording, do not give.
#pragma once

#include <memory>

#include "lib/port.h"
#include "vane/board.h"

namespace vane::detail {

struct Board_access {
    static std::unique_ptr<Board> on(Port& port, Millis timeout);
};

} // namespace vane::detail
