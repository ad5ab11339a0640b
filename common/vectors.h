// The chip's vector table: eight ARM words from address 0. Its boot loader
// starts an image only if the eight sum to zero (mod 2^32); the reset code
// leaves word 0x14 for the build to fill so that they do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vane {

inline constexpr std::size_t vector_bytes = 32;
inline constexpr std::size_t checksum_offset = 0x14;

// The sum of the eight vector words; `vectors` holds at least vector_bytes.
constexpr uint32_t vector_sum(std::span<const uint8_t> vectors) {
    uint32_t sum = 0;
    for (std::size_t at = 0; at < vector_bytes; ++at) {
        sum += static_cast<uint32_t>(vectors[at]) << (8 * (at % 4));
    }
    return sum;
}

} // namespace vane
