// What libvane throws: one hierarchy under vane::Error, each a one-line
// message that names what failed and, where it can, what to do. The library
// prints nothing and never ends the process; its faces (the vane program,
// the Python module) word these for their users.
#pragma once

#include <stdexcept>

namespace vane {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The line closed under us (the emulator ended, an adapter was pulled, the
// peer closed its socket): nothing more can be sent or received.
struct Line_closed : Error {
    using Error::Error;
};

// The device is held by another process, or the board is busy streaming
// for a request that needs its menu.
struct Busy : Error {
    using Error::Error;
};

// A request that cannot be made: a channel or range the board does not
// have, a rate out of its range, a count that is not one.
struct Bad_argument : Error {
    using Error::Error;
};

// The board did not answer, or stopped sending, within the time allowed.
struct Timeout : Error {
    using Error::Error;
};

} // namespace vane
