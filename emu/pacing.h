// Holding the board's virtual time to the wall clock, for paced runs: people
// and host programs see the board at its own speed, whatever this machine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sim/chip.h"

namespace emu {

// Paced runs advance in short slices so that keys and bytes from a client
// reach the board within a couple of milliseconds; unpaced ones in longer
// slices, as only the endpoints' turn-around depends on it.
inline constexpr uint64_t paced_slice = sim::pclk_hz / 500;
inline constexpr uint64_t fast_slice = sim::pclk_hz / 100;

class Pacer {
  public:
    // Virtual cycle `cycle` is now on the wall clock.
    void anchor(uint64_t cycle);
    // Whether the wall clock has run further ahead of `cycle` than is caught
    // up in a burst (a slow machine, a stop in a debugger); if so, `cycle`
    // becomes now and the lag is forgiven.
    bool forgive_lag(uint64_t cycle);
    // Milliseconds to wait for the wall clock to reach `cycle` (rounded up),
    // or nothing once it has.
    std::optional<int> wait_ms(uint64_t cycle) const;

  private:
    using wall_clock = std::chrono::steady_clock;
    wall_clock::time_point due(uint64_t cycle) const;

    wall_clock::time_point anchor_wall_;
    uint64_t anchor_cycle_ = 0;
};

} // namespace emu
