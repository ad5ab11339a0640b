// The motion bench's boards: the firmware on an emulated board (emu/board.h)
// in the world a vane-emu command line describes (--motion, --board-seed or
// --board-errors, --sensor-profile, --disturb, --seed), streaming its
// default run (all nine channels, binary, 100 Hz) on the Bluetooth port as
// a host that sends "#" gets it, its frames read by libvane's decoder. Each
// frame comes with the truth the sensor model held at its conversions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/board.h"
#include "sim/sensor_model.h"

namespace bench {

struct Emulated_run {
    std::vector<std::array<uint16_t, 9>> counts; // a frame each, frame order
    std::vector<sim::Truth> truth;               // at the frame's first conversion
    std::vector<double> t_s;                     // its virtual time since power-up
    // The first frame at or after `seconds` since power-up (size() if none).
    size_t at(double seconds) const;
};

// `arguments` as after "vane-emu IMAGE". Runs until `seconds` of virtual
// time since power-up, or until `more` (asked after each 0.1 s of it)
// returns false. Exits the program with the reason when the options are
// refused or the board stops streaming.
Emulated_run emulate(const emu::Image& image, const std::vector<std::string>& arguments,
                     double seconds, const std::function<bool(const Emulated_run&)>& more = {});

} // namespace bench
