// Holding the board's virtual time to the wall clock, for paced runs: people
// and host programs see the board at its own speed, whatever this machine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "sim/chip.h"

namespace emu {

// A paced run goes at most --ahead (default 4 ms) ahead of the wall clock
// while the firmware computes or sends (4 ms is long enough for a frame of
// nine channels, 1.9 ms on the line, to go out in one burst), so that a key
// typed meanwhile reaches the board at most that late. While the firmware
// only polls, the board rests level with the wall clock and sleeps until the
// chip's next event, so input then reaches it at once. Each wake costs the
// host more than the emulation between two, and a stream wakes the board
// once a burst: going further ahead puts more frames in a burst, fewer
// wakes, for keys that come later and frames that come early. Unpaced runs
// go in slices too, as only the endpoints' turn-around depends on it.
inline constexpr double default_ahead_ms = 4;
// A key later than this would be later than the lag a board behind the
// wall clock is forgiven (pacing.cpp).
inline constexpr double max_ahead_ms = 100;
// While a console follows the board to learn its command port, slices are
// shorter (emu/session.cpp).
inline constexpr uint64_t follow_slice = sim::pclk_hz / 500;
inline constexpr uint64_t fast_slice = sim::pclk_hz / 100;

class Pacer {
  public:
    // Virtual cycle `cycle` is now on the wall clock.
    void anchor(uint64_t cycle);
    // Whether the wall clock has run further ahead of `cycle` than is caught
    // up in a burst (a slow machine, a stop in a debugger); if so, `cycle`
    // becomes now and the lag is forgiven.
    bool forgive_lag(uint64_t cycle);
    // How long to wait for the wall clock to reach `cycle`, or nothing once
    // it has.
    std::optional<std::chrono::nanoseconds> wait_for(uint64_t cycle) const;
    // The virtual cycle the wall clock is at now.
    uint64_t cycle_now() const;

  private:
    using wall_clock = std::chrono::steady_clock;
    wall_clock::time_point due(uint64_t cycle) const;

    wall_clock::time_point anchor_wall_;
    uint64_t anchor_cycle_ = 0;
};

} // namespace emu
