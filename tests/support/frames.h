// Sample frames as the board sends them, built from the counter and the
// channel values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

// "A", the counter and each value as two bytes high first, "Z".
std::string binary_frame(unsigned counter, const std::vector<int>& values);
// "A", tab, the counter and each value in decimal each followed by a tab, "Z",
// then LF CR.
std::string ascii_frame(unsigned counter, const std::vector<int>& values);

} // namespace support
