// The frame builders.
#include "support/frames.h"

namespace support {

std::string binary_frame(unsigned counter, const std::vector<int>& values) {
    std::string frame = "A";
    auto high_first = [&frame](int value) {
        frame += static_cast<char>((value >> 8) & 0xFF);
        frame += static_cast<char>(value & 0xFF);
    };
    high_first(static_cast<int>(counter));
    for (int value : values) {
        high_first(value);
    }
    return frame + "Z";
}

std::string ascii_frame(unsigned counter, const std::vector<int>& values) {
    std::string frame = "A\t" + std::to_string(counter) + "\t";
    for (int value : values) {
        frame += std::to_string(value) + "\t";
    }
    return frame + "Z\n\r";
}

} // namespace support
