// The vector checksum: the word that makes the first eight vectors sum to
// zero, which the chip's boot loader checks before it runs an image.
#include "image.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vane::image {

namespace {

uint16_t read_half(std::span<const uint8_t> bytes, std::size_t offset) {
    if (offset + 2 > bytes.size()) {
        throw std::runtime_error("truncated ELF header");
    }
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

std::string hex(uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        s += digits[(value >> shift) & 0xF];
    }
    return s;
}

// ELF32 little-endian ARM: the only kind the board build produces.
constexpr uint8_t elf_magic[] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t elfclass32 = 1, elfdata2lsb = 1;
constexpr uint16_t em_arm = 40;
constexpr uint32_t pt_load = 1;

} // namespace

uint32_t read_word(std::span<const uint8_t> bytes, std::size_t offset) {
    if (offset + 4 > bytes.size()) {
        throw std::runtime_error("read past the end of the image");
    }
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void write_word(std::span<uint8_t> bytes, std::size_t offset, uint32_t value) {
    if (offset + 4 > bytes.size()) {
        throw std::runtime_error("write past the end of the image");
    }
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t checksum_word(std::span<const uint8_t> vectors) {
    if (vectors.size() < vector_bytes) {
        throw std::runtime_error("image is " + std::to_string(vectors.size()) +
                                 " bytes, shorter than the 32 bytes of vectors");
    }
    uint32_t sum = 0;
    for (std::size_t offset = 0; offset < vector_bytes; offset += 4) {
        if (offset != checksum_offset) {
            sum += read_word(vectors, offset);
        }
    }
    return 0u - sum;
}

void fill_checksum(std::span<uint8_t> image) {
    uint32_t want = checksum_word(image);
    uint32_t have = read_word(image, checksum_offset);
    if (have != placeholder && have != want) {
        throw std::runtime_error("word 0x14 is " + hex(have) + ", not the placeholder " +
                                 hex(placeholder));
    }
    write_word(image, checksum_offset, want);
}

bool is_elf(std::span<const uint8_t> file) {
    return file.size() >= 4 && std::equal(std::begin(elf_magic), std::end(elf_magic), file.begin());
}

std::span<uint8_t> elf_image_at_zero(std::span<uint8_t> elf) {
    if (!is_elf(elf) || elf.size() < 52) {
        throw std::runtime_error("not an ELF file");
    }
    if (elf[4] != elfclass32 || elf[5] != elfdata2lsb || read_half(elf, 18) != em_arm) {
        throw std::runtime_error("not a 32-bit little-endian ARM ELF file");
    }
    uint32_t phoff = read_word(elf, 28);
    uint16_t phentsize = read_half(elf, 42);
    uint16_t phnum = read_half(elf, 44);
    for (uint16_t i = 0; i < phnum; ++i) {
        std::size_t ph = phoff + std::size_t{i} * phentsize;
        uint32_t type = read_word(elf, ph);
        uint32_t offset = read_word(elf, ph + 4);
        uint32_t paddr = read_word(elf, ph + 12);
        uint32_t filesz = read_word(elf, ph + 16);
        if (type != pt_load || paddr != 0) {
            continue;
        }
        if (std::size_t{offset} + filesz > elf.size()) {
            throw std::runtime_error("ELF segment runs past the end of the file");
        }
        return elf.subspan(offset, filesz);
    }
    throw std::runtime_error("no ELF segment loads at address 0");
}

} // namespace vane::image
