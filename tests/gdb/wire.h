// Packets as a GDB client writes them: the body as given (no run lengths,
// which only replies use), '$' before and the checksum after.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string client_packet(const std::string& body) {
    unsigned sum = 0;
    for (char c : body) {
        sum += static_cast<uint8_t>(c);
    }
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", sum % 256);
    return "$" + body + "#" + digits;
}
