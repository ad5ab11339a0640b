// `vane monitor`: a live view of a run, one row per channel.
#pragma once

#include <csignal>

#include "port.h"
#include "stream.h"

namespace vane::tool {

// Runs until q or Ctrl-C (keys typed otherwise go to the board), a signal, or
// an error; stops the run and restores the terminal on every way out. Returns
// whether the board went to its menu when the run stopped.
bool monitor(Port& port, const Active_run& run, const volatile std::sig_atomic_t& interrupted);

} // namespace vane::tool
