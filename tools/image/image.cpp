// The vector checksum: the word that makes the first eight vectors sum to
// zero, which the chip's boot loader checks before it runs an image.
#include "tools/image/image.h"

#include "common/hex.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace vane::image {

using vane::hex;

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
    return 0u - (vector_sum(vectors) - read_word(vectors, checksum_offset));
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

std::span<uint8_t> elf_image_at_zero(std::span<uint8_t> file) {
    for (const elf::Segment& segment : elf::loadable_segments(file)) {
        if (segment.address == 0) {
            return file.subspan(segment.offset, segment.size);
        }
    }
    throw std::runtime_error("no ELF segment loads at address 0");
}

std::vector<uint8_t> read_file(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open");
    }
    std::vector<uint8_t> bytes;
    char chunk[1 << 16];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (bytes.size() > limit) {
            throw std::runtime_error("larger than " + std::to_string(limit) + " bytes");
        }
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read");
    }
    return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write");
    }
}

} // namespace vane::image
