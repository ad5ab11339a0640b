// The flash's sector map, shared by the IAP routine and the serial boot
// loader: sectors 0-7 are 4 kB (0x0-0x7FFF), 8-21 are 32 kB (0x8000-0x77FFF),
// 22-26 are 4 kB (0x78000-0x7CFFF); the boot block from 0x7D000 up holds the
// boot ROM and is never writable.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr unsigned flash_sector_count = 27;
inline constexpr uint32_t boot_block = 0x7D000;

constexpr uint32_t sector_start(uint32_t sector) {
    if (sector < 8) {
        return sector * 0x1000;
    }
    if (sector < 22) {
        return 0x8000 + (sector - 8) * 0x8000;
    }
    return 0x78000 + (sector - 22) * 0x1000;
}

constexpr uint32_t sector_of(uint32_t address) {
    if (address < 0x8000) {
        return address / 0x1000;
    }
    if (address < 0x78000) {
        return 8 + (address - 0x8000) / 0x8000;
    }
    return 22 + (address - 0x78000) / 0x1000;
}

static_assert(sector_start(flash_sector_count) == boot_block);
static_assert(sector_of(0x7C000) == 26 && sector_of(0x77FFF) == 21 && sector_of(0x8000) == 8);

} // namespace sim
