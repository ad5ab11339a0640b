// The measuring loop: one frame of the enabled channels per sample period,
// until a space arrives or a frame overruns its period.
#pragma once

namespace vane {

void get_adc();

} // namespace vane
