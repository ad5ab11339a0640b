// The tests' uuencoding (support/uuencode.h).
#include "support/uuencode.h"

#include <algorithm>
#include <numeric>

namespace support {

std::string uu_line(const uint8_t* bytes, size_t n) {
    std::string line(1, static_cast<char>(' ' + n));
    for (size_t i = 0; i < n; i += 3) {
        uint32_t g = 0;
        for (size_t k = 0; k < 3; ++k) {
            g = g << 8 | (i + k < n ? bytes[i + k] : 0);
        }
        for (int s = 18; s >= 0; s -= 6) {
            uint32_t v = g >> s & 63;
            line += static_cast<char>(v ? ' ' + v : '`');
        }
    }
    return line;
}

std::vector<uint8_t> uu_bytes(const std::string& line) {
    std::vector<uint8_t> out;
    size_t n = (line[0] - ' ') & 63;
    for (size_t i = 0; i < n; i += 3) {
        uint32_t g = 0;
        for (size_t k = 0; k < 4; ++k) {
            g = g << 6 | ((line[1 + i / 3 * 4 + k] - ' ') & 63);
        }
        for (size_t k = 0; k < 3 && i + k < n; ++k) {
            out.push_back(static_cast<uint8_t>(g >> (16 - 8 * k)));
        }
    }
    return out;
}

std::vector<std::string> uu_blocks(const std::vector<uint8_t>& data) {
    std::vector<std::string> lines;
    uint32_t sum = 0;
    unsigned in_block = 0;
    for (size_t at = 0; at < data.size(); at += 45) {
        size_t n = std::min<size_t>(45, data.size() - at);
        lines.push_back(uu_line(&data[at], n));
        sum = std::accumulate(data.begin() + static_cast<long>(at),
                              data.begin() + static_cast<long>(at + n), sum);
        if (++in_block == 20 || at + n == data.size()) {
            lines.push_back(std::to_string(sum));
            sum = 0;
            in_block = 0;
        }
    }
    return lines;
}

} // namespace support
