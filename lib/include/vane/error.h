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

// How a run can end other than by a stop or silence, each its own type so
// that a face can tell where the board is left:
// the board stopped the run itself, its line too slow for the rate (it is
// back in its command loop, or in its menu with auto run on);
struct Overrun : Error {
    using Error::Error;
};
// the board answered with its menu, not frames;
struct In_menu : Error {
    using Error::Error;
};
// bytes keep coming that are not frames of the channels and format expected.
struct Not_frames : Error {
    using Error::Error;
};

// The board answers as the chip's serial boot loader: its firmware is not
// running.
struct In_boot_loader : Error {
    using Error::Error;
};

// A request a board source without a menu cannot take (a replay's settings
// are its recording's).
struct No_menu : Error {
    using Error::Error;
};

// A message broker could not be reached, refused the credentials, or its
// address or credentials file is not one.
struct Broker_error : Error {
    using Error::Error;
};

} // namespace vane
