// The board around the chip: which converter input carries which sensor,
// which pin the Bluetooth module's status drives, where the settings live. The host tests and the
// emulator both wire the outside world from here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/flash_map.h"

namespace sim {

// The nine sensor channels in frame order, with the converter input each is wired to.
struct Sensor_input {
    std::string_view name;
    int converter;
    int input;
};
inline constexpr std::array<Sensor_input, 9> sensor_inputs = {{
    {"magx", 0, 4},
    {"magy", 0, 5},
    {"magz", 0, 0},
    {"accx", 0, 1},
    {"accy", 0, 2},
    {"accz", 0, 3},
    {"pitch", 1, 3},
    {"roll", 1, 4},
    {"yaw", 1, 5},
}};

// A pin, as Chip::drive_input and Chip::level name it.
struct Pin {
    int port;
    int pin;
};
// High while the Bluetooth module has a connection (P0.18).
inline constexpr Pin bt_status = {0, 18};

// Where the board keeps its settings: flash sector 26, which no image may
// cover (the emulator refuses one that does, the power-cut tests and the
// soak check that nothing else of the flash changes).
inline constexpr uint32_t settings_sector = vane::settings_sector;
inline constexpr uint32_t settings_sector_size = vane::settings_sector_size;

} // namespace sim
