// The image loader (common/image_file.h). Every image must fit the 512 kB
// flash; bytes an image does not cover read as erased flash (0xFF).
#include "common/image_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "common/elf.h"
#include "common/flash_map.h"
#include "common/hex.h"
#include "common/vectors.h"

namespace vane {

namespace {

constexpr uint8_t erased = 0xFF;

// Places `length` bytes at `address`, growing the image with erased bytes.
bool place(Image& image, uint64_t address, const uint8_t* bytes, size_t length, std::string& error,
           const std::string& source) {
    if (address + length > flash_size) {
        error = "data at " + hex(static_cast<uint32_t>(address)) + " (" + std::to_string(length) +
                " bytes) lies outside the 512 kB flash";
        return false;
    }
    if (length == 0) { // an empty HEX data record
        return true;
    }
    // Bytes at or beyond the settings sector, or erased bytes filled in up to
    // them, would all be programmed over the saved settings.
    if (address + length > settings_sector && image.reaches_settings.empty()) {
        image.reaches_settings = source + " (data at " + hex(static_cast<uint32_t>(address)) +
                                 ", " + std::to_string(length) + " bytes)";
    }
    if (image.bytes.size() < address + length) {
        image.bytes.resize(address + length, erased);
    }
    std::memcpy(image.bytes.data() + address, bytes, length);
    return true;
}

// A HEX file is text from its first byte on; a binary image starts with ARM
// vector words, which are not.
bool is_hex(const std::vector<uint8_t>& b) {
    if (b.empty() || b[0] != ':') {
        return false;
    }
    for (uint8_t c : b) {
        if (c != '\r' && c != '\n' && (c < 0x20 || c > 0x7E)) {
            return false;
        }
    }
    return true;
}

std::optional<Image> load_elf(const std::vector<uint8_t>& b, std::string& error) {
    Image image;
    try {
        for (const elf::Segment& segment : elf::loadable_segments(b)) {
            if (!place(image, segment.address, b.data() + segment.offset, segment.size, error,
                       "ELF segment " + std::to_string(segment.index))) {
                error = "ELF segment " + std::to_string(segment.index) + ": " + error;
                return std::nullopt;
            }
        }
    } catch (const std::runtime_error& e) {
        error = e.what();
        return std::nullopt;
    }
    if (image.bytes.empty()) {
        error = "ELF file has no loadable bytes";
        return std::nullopt;
    }
    return image;
}

std::string hex_byte(uint8_t value) {
    return "0x" + hex(value).substr(8);
}

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c |= 0x20;
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::optional<Image> load_hex(const std::vector<uint8_t>& b, std::string& error) {
    Image image;
    uint32_t base = 0;
    size_t line_number = 0;
    size_t at = 0;
    while (at < b.size()) {
        size_t end = at;
        while (end < b.size() && b[end] != '\n') {
            ++end;
        }
        size_t stop = end;
        while (stop > at && (b[stop - 1] == '\r' || b[stop - 1] == ' ')) {
            --stop;
        }
        ++line_number;
        std::string where = "HEX line " + std::to_string(line_number) + ": ";
        size_t start = at;
        at = end + 1;
        if (stop == start) {
            continue;
        }
        if (b[start] != ':' || (stop - start) % 2 == 0 || stop - start < 11) {
            error = where + "not a record";
            return std::nullopt;
        }
        std::vector<uint8_t> record;
        for (size_t i = start + 1; i < stop; i += 2) {
            int high = hex_digit(b[i]), low = hex_digit(b[i + 1]);
            if (high < 0 || low < 0) {
                error = where + "not hexadecimal";
                return std::nullopt;
            }
            record.push_back(static_cast<uint8_t>(high << 4 | low));
        }
        size_t length = record[0];
        if (record.size() != length + 5) {
            error = where + "length field says " + std::to_string(length) +
                    " bytes, the record holds " + std::to_string(record.size() - 5);
            return std::nullopt;
        }
        uint8_t sum = 0;
        for (uint8_t v : record) {
            sum = static_cast<uint8_t>(sum + v);
        }
        if (sum != 0) {
            uint8_t should = static_cast<uint8_t>(record.back() - sum);
            error = where + "checksum mismatch (the record ends in " + hex_byte(record.back()) +
                    ", its bytes need " + hex_byte(should) + ")";
            return std::nullopt;
        }
        uint32_t offset = static_cast<uint32_t>(record[1]) << 8 | record[2];
        const uint8_t* data = record.data() + 4;
        switch (record[3]) {
        case 0x00:
            if (!place(image, static_cast<uint64_t>(base) + offset, data, length, error,
                       where.substr(0, where.size() - 2))) {
                error = where + error;
                return std::nullopt;
            }
            break;
        case 0x01:
            if (image.bytes.empty()) {
                error = "HEX file holds no data";
                return std::nullopt;
            }
            return image;
        case 0x02: // extended segment address: paragraph number
        case 0x04: // extended linear address: upper 16 bits
            if (length != 2) {
                error = where + "address record must hold 2 bytes";
                return std::nullopt;
            }
            base = (static_cast<uint32_t>(data[0]) << 8 | data[1]) << (record[3] == 0x02 ? 4 : 16);
            break;
        case 0x03: // start addresses: the chip always starts at 0
        case 0x05:
            break;
        default:
            error = where + "unknown record type " + std::to_string(record[3]);
            return std::nullopt;
        }
    }
    error = "HEX file has no end-of-file record (truncated?)";
    return std::nullopt;
}

} // namespace

std::optional<Image> parse_image(std::vector<uint8_t> bytes, std::string& error) {
    if (bytes.empty()) {
        error = "empty file";
        return std::nullopt;
    }
    if (elf::is_elf(bytes)) {
        return load_elf(bytes, error);
    }
    if (is_hex(bytes)) {
        return load_hex(bytes, error);
    }
    if (bytes.size() > flash_size) {
        error = "binary image is " + std::to_string(bytes.size()) +
                " bytes, larger than the 512 kB flash: its bytes from " + hex(flash_size) +
                " on have nowhere to go";
    } else if (bytes.size() < vector_bytes) {
        error = "binary image is " + std::to_string(bytes.size()) +
                " bytes, shorter than the 32-byte vector table";
    } else {
        Image image{std::move(bytes), {}};
        if (image.bytes.size() > settings_sector) {
            image.reaches_settings =
                "the binary of " + std::to_string(image.bytes.size()) + " bytes";
        }
        return image;
    }
    return std::nullopt;
}

uint32_t vector_sum(const Image& image) {
    std::array<uint8_t, vector_bytes> vectors;
    vectors.fill(erased);
    std::copy_n(image.bytes.begin(), std::min(image.bytes.size(), vectors.size()), vectors.begin());
    return vector_sum(std::span<const uint8_t>(vectors));
}

// The messages write the sector's address as users know it from the manual.
static_assert(settings_sector == 0x7C000);

std::string refusal(const Image& image, bool settings_allowed, std::string_view allow) {
    if (uint32_t sum = vector_sum(image); sum != 0) {
        return "vector checksum is " + hex(sum) +
               ", not 0: the boot loader would not start it; fill word 0x14 (make image does)";
    }
    if (!image.reaches_settings.empty() && !settings_allowed) {
        return image.reaches_settings +
               " reaches the settings sector at 0x7C000, which holds the saved settings; build "
               "the image below it, or " +
               std::string(allow) + " to program it all the same";
    }
    return {};
}

} // namespace vane
