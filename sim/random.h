// Reproducible randomness for the board's outside world: every draw is a pure
// function of a seed and a key (a cycle, a channel), so a value does not
// depend on how often, or in which order, anything was sampled. Written out
// here rather than taken from <random>, whose distributions differ between
// standard libraries: the same seed must give the same board everywhere.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

namespace sim {

// SplitMix64: a good 64-bit mix, so neighbouring keys give unrelated values.
inline uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// [0, 1) from the top 53 bits.
inline double uniform(uint64_t key) {
    return static_cast<double>(mix(key) >> 11) / static_cast<double>(1ull << 53);
}

// A standard normal value (Box-Muller over two uniforms drawn from `key`).
inline double normal(uint64_t key) {
    double u = 1.0 - uniform(key); // (0, 1]: the logarithm stays finite
    double v = uniform(key ^ 0x5851F42D4C957F2Dull);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
}

// A near-normal value of unit spread, cheap enough for every conversion: the
// sum of four uniform draws from one mix (Irwin-Hall), scaled. Its tails end
// at 3.46 standard deviations, which sensor noise never shows in a run.
inline double quick_normal(uint64_t key) {
    uint64_t bits = mix(key);
    double sum = 0;
    for (int i = 0; i < 4; ++i, bits >>= 16) {
        sum += static_cast<double>(bits & 0xFFFF);
    }
    constexpr double mean = 4 * 65535.0 / 2;
    constexpr double spread = 65536.0 / 1.7320508075688772; // sqrt(4 / 12) of the span
    return (sum - mean) / spread;
}

// Successive draws from one seed, for values drawn once (a board's errors).
class Draws {
  public:
    explicit Draws(uint64_t seed) : state_(mix(seed)) {}
    double uniform(double low, double high) { return low + (high - low) * sim::uniform(next()); }
    double normal(double spread) { return spread * sim::normal(next()); }
    uint64_t next() { return state_ = mix(state_); }

  private:
    uint64_t state_;
};

} // namespace sim
