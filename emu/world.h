// The world around vane-emu's board, from its command line: the sensors'
// nominal figures, the board's own errors, the environment and the motion,
// put together into the sensor model that drives the converter inputs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "emu/options.h"
#include "sim/sensor_model.h"

namespace emu {

// Everything checked before anything starts; on failure returns null and
// sets `error` to one line naming the option and the place.
std::shared_ptr<sim::Sensor_model> build_sensor_model(const Options& options, std::string& error);

// The board's errors as --board-errors or --board-seed give them.
std::optional<sim::Board_errors>
board_errors(const Options& options, const sim::Sensor_profile& profile, std::string& error);
std::optional<sim::Sensor_profile> sensor_profile(const Options& options, std::string& error);

} // namespace emu
