// Hexadecimal, every form this tree reads or writes: "0x0000ABCD", as
// addresses and words read in the messages of the emulator, the simulated
// chip and the image tools; "0xABCD", as few digits as the value needs, where
// a message names a place the board's users know by that spelling; two
// lower-case digits a byte, as the debugger's protocol sends them; and the
// value of one digit of either case, for every reader.
#pragma once

#include <cstdint>
#include <string>

namespace vane {

inline constexpr char upper_digits[] = "0123456789ABCDEF";
inline constexpr char lower_digits[] = "0123456789abcdef";

inline std::string hex(uint32_t value) {
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += upper_digits[(value >> shift) & 0xF];
    }
    return text;
}

inline std::string hex_short(uint32_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), upper_digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + digits;
}

// Appends the byte's two digits, lower case, high first.
inline void append_hex_byte(std::string& out, uint8_t byte) {
    out.push_back(lower_digits[byte >> 4]);
    out.push_back(lower_digits[byte & 0xF]);
}

// 0..15, or -1 for a character that is not a hex digit.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace vane
