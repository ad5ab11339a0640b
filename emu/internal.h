// Helpers shared by emu/'s own files (the library and vane-emu); not part of
// the library's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/hex.h"

namespace emu::internal {

using vane::hex;

// `width` bytes (1, 2 or 4) at `p`, least significant first, as the core
// keeps words in memory.
inline uint32_t load_le(const uint8_t* p, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value |= static_cast<uint32_t>(p[i]) << (8 * i);
    }
    return value;
}

inline void store_le(uint8_t* p, unsigned width, uint32_t value) {
    for (unsigned i = 0; i < width; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Files are read whole, so an endless one (/dev/zero, a stream) is cut off.
inline constexpr size_t file_limit = 64 << 20;

// The whole file, at most `limit` bytes of it. On failure returns nothing and
// sets `error` to "PATH: cannot ...: reason" or "PATH: larger than LIMIT
// bytes"; `missing` (when given) tells a file that does not exist. A FIFO
// that no one writes to reads as empty instead of waiting for a writer.
std::optional<std::vector<uint8_t>> read_bytes(const std::string& path, std::string& error,
                                               bool* missing = nullptr, size_t limit = file_limit);

} // namespace emu::internal
