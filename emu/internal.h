// Helpers shared by the emulator library's own files; not part of its interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu::internal {

// "0x0000ABCD": addresses and words in messages.
std::string hex(uint32_t value);

// The whole file. On failure returns nothing and sets `error` to
// "PATH: cannot ...: reason"; `missing` (when given) tells a file that does not exist.
std::optional<std::vector<uint8_t>> read_bytes(const std::string& path, std::string& error,
                                               bool* missing = nullptr);

} // namespace emu::internal
