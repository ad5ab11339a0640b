// The boot loader's uuencoding as the tests write and read it, apart from
// the loader's own: a line of at most 45 bytes, and the blocks a programming
// tool sends (20 lines, then the decimal sum of their bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

std::string uu_line(const uint8_t* bytes, size_t n);
std::vector<uint8_t> uu_bytes(const std::string& line);
// Every line of `data`, each block followed by its sum.
std::vector<std::string> uu_blocks(const std::vector<uint8_t>& data);

} // namespace support
