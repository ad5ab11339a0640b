// The ELF files the board build writes (32-bit, little-endian, ARM), read as
// the loaders need them: where each loadable segment's bytes lie in the file
// and where they go on the chip. Shared by the emulator's image loader and
// vane-image, which fills the checksum word in place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vane::elf {

struct Segment {
    unsigned index;   // among the program headers, for messages
    uint32_t offset;  // of its bytes in the file
    uint32_t address; // where they load (the physical address)
    uint32_t size;    // bytes in the file
};

// Starts with the ELF magic number.
bool is_elf(std::span<const uint8_t> file);

// The loadable segments that have bytes in the file, in header order
// (zeroed data and the stack have none). Throws std::runtime_error, one line
// naming what is wrong, for a file that is not a 32-bit little-endian ARM ELF,
// whose program headers cannot be read, or with a segment that runs past its
// end.
std::vector<Segment> loadable_segments(std::span<const uint8_t> file);

} // namespace vane::elf
