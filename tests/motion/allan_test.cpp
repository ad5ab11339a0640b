// The Allan deviation's fits on series whose noise is known by
// construction: each kind alone, with its coefficient and its slope's range,
// the emulator's sensor noise against its profile, and records too short for
// a figure.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "sim/board_errors.h"
#include "sim/sensor_model.h"
#include "vane/allan.h"

namespace {

using vane::allan_deviation;
using vane::fit_noise;

constexpr double tau0 = 0.01; // 100 Hz

std::vector<double> white(double per_sample, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d(0, per_sample);
    std::vector<double> y(n);
    for (double& v : y) {
        v = d(rng);
    }
    return y;
}

TEST(Allan, white_noise_gives_its_density_over_the_whole_curve) {
    // N = sigma * sqrt(tau0): 0.3 per sample at 100 Hz is 0.03 unit/sqrt(Hz).
    auto y = white(0.3, 200'000, 1);
    auto curve = allan_deviation(y, tau0);
    ASSERT_EQ(curve.size(), 16u); // m = 1 ... 32768 <= n / 4
    EXPECT_DOUBLE_EQ(curve[0].tau, tau0);
    EXPECT_EQ(curve[0].clusters, y.size() - 1);
    auto f = fit_noise(curve, y.size(), tau0);
    ASSERT_TRUE(f.white);
    EXPECT_NEAR(f.white->value, 0.03, 0.03 * 0.03);
    EXPECT_DOUBLE_EQ(f.white->tau_from, tau0);
    EXPECT_GE(f.white->tau_to, 40.0); // the last points scatter: few clusters are left
    EXPECT_FALSE(f.quantisation);
}

TEST(Allan, a_random_walk_rises_at_half_and_gives_its_coefficient) {
    // A rate random walk K: each step of the bias K * sqrt(tau0), atop
    // white noise that the curve falls from first.
    const double k = 0.002;
    auto steps = white(k * std::sqrt(tau0), 400'000, 2);
    auto noise = white(0.05, 400'000, 3);
    std::vector<double> y(steps.size());
    double bias = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        bias += steps[i];
        y[i] = bias + noise[i];
    }
    auto curve = allan_deviation(y, tau0);
    auto f = fit_noise(curve, y.size(), tau0);
    ASSERT_TRUE(f.white && f.bias_instability && f.rate_random_walk);
    EXPECT_NEAR(f.white->value, 0.05 * std::sqrt(tau0), 0.05 * std::sqrt(tau0) * 0.05);
    EXPECT_NEAR(f.rate_random_walk->value, k, k * 0.3);
    EXPECT_GT(f.rate_random_walk->tau_from, f.white->tau_to / 2);
    // The floor lies between: below the white noise's last point.
    EXPECT_LT(f.bias_instability->value * 0.664, 0.05 * std::sqrt(tau0 / f.white->tau_to) * 1.5);
}

TEST(Allan, a_quantised_angle_falls_at_one) {
    // A rate read as the change of an angle read in steps of q: the angle's
    // reading error, uniform and fresh each sample, is Q = q / sqrt(12),
    // sigma = sqrt(3) Q / tau. A little white rate noise beside it takes
    // over at the long averaging times.
    const double q = 0.01;
    std::mt19937_64 rng(6);
    std::uniform_real_distribution<double> error(-q / 2, q / 2);
    auto rate_noise = white(0.02, 100'000, 7);
    std::vector<double> y(rate_noise.size());
    double previous = error(rng);
    for (std::size_t i = 0; i < y.size(); ++i) {
        double now = error(rng);
        y[i] = 1.5 + (now - previous) / tau0 + rate_noise[i];
        previous = now;
    }
    auto f = fit_noise(allan_deviation(y, tau0), y.size(), tau0);
    ASSERT_TRUE(f.quantisation);
    EXPECT_NEAR(f.quantisation->value, q / std::sqrt(12.0), q / std::sqrt(12.0) * 0.1);
    EXPECT_DOUBLE_EQ(f.quantisation->tau_from, tau0);
    ASSERT_TRUE(f.white);
    EXPECT_NEAR(f.white->value, 0.02 * std::sqrt(tau0), 0.02 * std::sqrt(tau0) * 0.15);
    EXPECT_GE(f.white->tau_from, f.quantisation->tau_to / 2);
}

TEST(Allan, the_emulated_sensors_give_back_their_profiles_white_noise_and_bias_instability) {
    // An hour still at 100 Hz, in volts before the converter, so that its
    // steps do not blur the floor: each sensor's white noise per sample and
    // its wander's floor, on a board without the slow sine of drift.
    const sim::Sensor_profile& p = sim::default_profile();
    std::string error;
    sim::Sensor_model model(p, sim::ideal_board(), sim::parse_motion("still", error), p.environment,
                            1);
    sim::Truth truth = model.truth(0);
    for (sim::Sensor sensor : sim::sensors) {
        SCOPED_TRACE(sim::sensor_name(sensor));
        const sim::Sensor_figures& f = p.figures(sensor);
        std::size_t channel = sim::channel_of(sensor, 2);
        std::vector<double> y(360'000);
        for (std::size_t i = 0; i < y.size(); ++i) {
            double t = static_cast<double>(i) * tau0;
            y[i] = (model.volts(channel, truth, t, 0, 1, i * 16 + channel) - f.zero_v) /
                   p.sensitivity_v(sensor, 0);
        }
        auto fit = fit_noise(allan_deviation(y, tau0), y.size(), tau0);
        ASSERT_TRUE(fit.white && fit.bias_instability);
        EXPECT_NEAR(fit.white->value / std::sqrt(tau0), f.noise_rms, f.noise_rms * 0.05);
        EXPECT_NEAR(fit.bias_instability->value, f.bias_instability, f.bias_instability * 0.3);
        // Flat over the octaves where the white noise has fallen below it.
        EXPECT_GE(fit.bias_instability->tau_to / fit.bias_instability->tau_from, 4);
    }
}

TEST(Allan, the_noise_read_through_a_converters_steps_comes_back_wherever_the_level_sits) {
    // Under a step or so, a step squared over 12 is not what the converter
    // adds: at a level on a code the codes vary less than the noise, at one
    // between two codes more. The level sits still, or crawls over two steps
    // (level < 0).
    using vane::noise_in_steps;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0, 1);
    auto codes_of = [&](double spread, double level) {
        std::vector<int> codes(50'000);
        for (std::size_t i = 0; i < codes.size(); ++i) {
            double at = level >= 0 ? 512 + level : 512 + 2.0 * static_cast<double>(i) / 50'000;
            codes[i] = static_cast<int>(std::lround(at + spread * normal(rng)));
        }
        return codes;
    };
    struct Case {
        double spread;
        std::vector<double> levels;
    };
    const std::vector<Case> cases = {
        {0.2, {0.0, -1}},      {0.31, {0.0, 0.25, 0.4, -1}}, {0.5, {0.0, 0.25, 0.5, -1}},
        {1.0, {0.0, 0.5, -1}}, {3.0, {0.0, 0.5, -1}},
    };
    for (const Case& c : cases) {
        for (double level : c.levels) {
            SCOPED_TRACE("spread " + std::to_string(c.spread) + " level " + std::to_string(level));
            EXPECT_NEAR(noise_in_steps(codes_of(c.spread, level)), c.spread, c.spread * 0.05);
        }
    }
    // Between two codes, a noise well under a step shows only as their
    // split, which any small spread gives: it reads small, not as a guess.
    EXPECT_LT(noise_in_steps(codes_of(0.2, 0.5)), 0.35);
    // A level that never leaves its code: no noise to speak of; and no codes.
    EXPECT_LT(noise_in_steps(std::vector<int>(999, 512)), 0.1);
    EXPECT_EQ(noise_in_steps({}), 0);
}

TEST(Allan, a_record_too_short_says_how_long_it_must_be) {
    auto tiny = white(1, 7, 4);
    auto f = fit_noise(allan_deviation(tiny, tau0), tiny.size(), tau0);
    EXPECT_FALSE(f.white);
    ASSERT_TRUE(f.white_needs);
    EXPECT_DOUBLE_EQ(*f.white_needs, 8 * tau0);
    // White noise alone falls to the end: no floor, and a longer record is asked for.
    auto y = white(1, 4096, 5);
    auto g = fit_noise(allan_deviation(y, tau0), y.size(), tau0);
    ASSERT_TRUE(g.white);
    if (!g.bias_instability) {
        ASSERT_TRUE(g.bias_needs);
        EXPECT_GT(*g.bias_needs, 4096 * tau0);
    }
}

} // namespace
