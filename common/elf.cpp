// The ELF reader (common/elf.h): the file header and the program headers,
// every field bounds-checked against the file before it is used.
#include "common/elf.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vane::elf {

namespace {

constexpr uint8_t magic[] = {0x7F, 'E', 'L', 'F'};
constexpr uint8_t elfclass32 = 1, elfdata2lsb = 1;
constexpr uint16_t em_arm = 40;
constexpr uint32_t pt_load = 1;
constexpr size_t header_size = 52, program_header_size = 32;

uint32_t le16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}

} // namespace

bool is_elf(std::span<const uint8_t> file) {
    return file.size() >= std::size(magic) &&
           std::equal(std::begin(magic), std::end(magic), file.begin());
}

std::vector<Segment> loadable_segments(std::span<const uint8_t> b) {
    if (!is_elf(b) || b.size() < header_size || b[4] != elfclass32 || b[5] != elfdata2lsb) {
        throw std::runtime_error("not a 32-bit little-endian ELF file");
    }
    if (le16(b, 18) != em_arm) {
        throw std::runtime_error("ELF file is not for ARM (machine " + std::to_string(le16(b, 18)) +
                                 ")");
    }
    uint32_t phoff = le32(b, 28), phentsize = le16(b, 42), phnum = le16(b, 44);
    if (phnum == 0 || phentsize < program_header_size || phoff > b.size() ||
        uint64_t{phentsize} * phnum > b.size() - phoff) {
        throw std::runtime_error("ELF file has no readable program headers");
    }
    std::vector<Segment> segments;
    for (unsigned i = 0; i < phnum; ++i) {
        size_t h = phoff + size_t{i} * phentsize;
        Segment s{i, le32(b, h + 4), le32(b, h + 12), le32(b, h + 16)};
        if (le32(b, h) != pt_load || s.size == 0) {
            continue;
        }
        if (s.offset > b.size() || s.size > b.size() - s.offset) {
            throw std::runtime_error("ELF segment " + std::to_string(i) +
                                     " runs past the end of the file");
        }
        segments.push_back(s);
    }
    return segments;
}

} // namespace vane::elf
