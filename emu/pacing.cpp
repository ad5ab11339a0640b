// Pacing (emu/pacing.h): virtual cycles against the steady clock, from an
// anchor that moves whenever the two part ways on purpose.
#include "emu/pacing.h"

namespace emu {

namespace {

// Falling further behind the wall clock than this is forgiven instead of
// being caught up in a burst.
constexpr auto max_lag = std::chrono::milliseconds(100);

} // namespace

void Pacer::anchor(uint64_t cycle) {
    anchor_wall_ = wall_clock::now();
    anchor_cycle_ = cycle;
}

Pacer::wall_clock::time_point Pacer::due(uint64_t cycle) const {
    auto ns = (cycle - anchor_cycle_) * 1'000'000'000ull / sim::pclk_hz;
    return anchor_wall_ + std::chrono::nanoseconds(ns);
}

bool Pacer::forgive_lag(uint64_t cycle) {
    if (wall_clock::now() <= due(cycle) + max_lag) {
        return false;
    }
    anchor(cycle);
    return true;
}

std::optional<int> Pacer::wait_ms(uint64_t cycle) const {
    auto now = wall_clock::now();
    auto at = due(cycle);
    if (now >= at) {
        return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
    return static_cast<int>(left) + 1;
}

} // namespace emu
