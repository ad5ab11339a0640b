// What --stats prints at the end of a run: virtual time, instructions, stack
// use and the bytes on each line, all from the board's own count (Stats).
#pragma once

#include <string>
#include <vector>

#include "emu/board.h"

namespace emu {

// The lines, in the order printed.
std::vector<std::string> describe(const Stats& stats);

} // namespace emu
