// Reading and writing the stored settings word byte by byte.
#include "support/stored_settings.h"

namespace support {

uint32_t stored_word(std::span<const uint8_t> flash) {
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) {
        word |= static_cast<uint32_t>(flash[settings_sector + k]) << (8 * k);
    }
    return word;
}

uint32_t stored_word(std::string_view flash) {
    return stored_word(std::span(reinterpret_cast<const uint8_t*>(flash.data()), flash.size()));
}

void store_word(std::span<uint8_t> flash, uint32_t word) {
    for (size_t k = 0; k < 4; ++k) {
        flash[settings_sector + k] = static_cast<uint8_t>(word >> (8 * k));
    }
}

} // namespace support
