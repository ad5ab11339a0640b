// The measuring loop: one frame of the enabled channels per sample period,
// until a space arrives or a frame overruns its period.
#pragma once

namespace vane {

void get_adc();

// Looks once for a received byte on the selected port (UART1 when port is 1,
// else UART0) and takes it; never waits. The command loop shares it.
inline constexpr int no_key = -1;
int poll_key();

} // namespace vane
