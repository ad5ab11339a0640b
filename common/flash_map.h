// The chip's flash as images and the board use it: 512 kB from address 0, the
// board's saved settings in sector 26, which no image may cover. The
// simulated chip, the emulator, the soak and the image tools all read these.
#pragma once

#include <cstdint>

namespace vane {

inline constexpr uint32_t flash_size = 512 * 1024;
inline constexpr uint32_t settings_sector = 0x7C000;
inline constexpr uint32_t settings_sector_size = 0x1000;

} // namespace vane
