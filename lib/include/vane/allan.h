// Noise figures of a still sensor from its Allan deviation: the overlapping
// estimator at octave-spaced averaging times, and the classic fits to the
// log-log curve's straight stretches, each a slope the noise kind has:
//   -1    quantisation        sigma = sqrt(3) Q / tau
//   -1/2  white noise         sigma = N / sqrt(tau)   (angle/velocity random walk)
//    0    bias instability    sigma = 0.664 B         (the curve's floor)
//   +1/2  rate random walk    sigma = K sqrt(tau / 3)
// A figure is fitted on the longest run of neighbouring points whose slopes
// lie near its own, with that slope held; its range of averaging times comes
// with it. A record too short to show a figure's stretch gets no figure but
// the length it would need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vane {

struct Allan_point {
    double tau = 0;           // seconds
    double deviation = 0;     // in the series' unit
    std::size_t clusters = 0; // the overlapping estimator's terms
};

// At tau = m * tau0 for m = 1, 2, 4, ... while m <= n / 4 (n samples), so
// that even the longest averaging time has four independent clusters.
std::vector<Allan_point> allan_deviation(const std::vector<double>& samples, double tau0);

struct Noise_fit {
    double value = 0; // the coefficient: Q, N, B or K in the series' unit (times s^k)
    double tau_from = 0, tau_to = 0;
};

struct Noise_figures {
    std::optional<Noise_fit> quantisation, white, bias_instability, rate_random_walk;
    // For each figure left out, what a record would need: its seconds.
    std::optional<double> white_needs, bias_needs, random_walk_needs;
};

// The curve of `samples` samples tau0 apart.
Noise_figures fit_noise(const std::vector<Allan_point>& curve, std::size_t samples, double tau0);

// The spread, in steps, of a still sensor's white noise read through a
// converter as `codes`: a normal noise about a level that may move slowly
// (each `window` samples have a level of their own), fitted by maximum
// likelihood to the counts of the codes. Where the noise is under a step or
// so, what the converter adds to the variance is no step squared over 12
// but depends on where the level sits between two steps; this sees through
// that. A record shorter than a window is one window; none gives 0.
double noise_in_steps(const std::vector<int>& codes, std::size_t window = 1000);

// The fewest samples with which allan_deviation gives two points (one slope).
inline constexpr std::size_t fewest_samples = 8;

} // namespace vane
