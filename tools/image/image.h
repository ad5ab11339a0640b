// Fills the vector checksum word of a board image. The chip's boot loader
// starts an image only if its eight vector words sum to zero (mod 2^32); the
// reset code leaves a no-op at 0x14 for this tool to replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/elf.h"
#include "common/vectors.h"

namespace vane::image {

using vane::checksum_offset;
using vane::vector_bytes;
inline constexpr uint32_t placeholder = 0xE1A00000; // mov r0, r0

uint32_t read_word(std::span<const uint8_t> bytes, std::size_t offset);
void write_word(std::span<uint8_t> bytes, std::size_t offset, uint32_t value);

// The word at 0x14 that makes the eight vector words sum to zero.
uint32_t checksum_word(std::span<const uint8_t> vectors);

// Replaces the placeholder at 0x14 of a flat image (vectors first). Refuses an
// image shorter than the vectors, and one whose word 0x14 is neither the
// placeholder nor already the right value: that word would be code or data,
// and overwriting it would break the image.
void fill_checksum(std::span<uint8_t> image);

// The file bytes of an ELF image that load at address 0, from its program
// headers: at least the vectors, so fill_checksum can patch the ELF in place.
std::span<uint8_t> elf_image_at_zero(std::span<uint8_t> elf);

using elf::is_elf;

// A whole image file, which no image outgrows: one past `limit` bytes (a
// device that never ends, a wrong file) is refused. Throws
// std::runtime_error, one line without the path, on failure.
inline constexpr std::size_t file_limit = 64 << 20;
std::vector<uint8_t> read_file(const std::string& path, std::size_t limit = file_limit);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

} // namespace vane::image
