// "0x0000ABCD": how addresses and words read in every message of the
// emulator, the simulated chip and the image tools.
#pragma once

#include <cstdint>
#include <string>

namespace vane {

inline std::string hex(uint32_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += digits[(value >> shift) & 0xF];
    }
    return text;
}

} // namespace vane
