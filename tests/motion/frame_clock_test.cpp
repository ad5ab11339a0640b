// The frame clock against arrivals made up here: a crystal off by some parts
// per million, delays that are all positive and scattered, lost frames.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lib/timing/frame_clock.h"

namespace {

struct Arrivals {
    std::vector<double> sent;
    std::vector<double> arrived;
};

// Frames every `period` of the board's crystal, which runs `ppm` fast
// against the host; each arrives 1 ms plus an exponential delay later, and
// one in fifty waits another 15 ms behind something else on the host.
Arrivals make(int frames, double period, double ppm, double mean_jitter, uint32_t seed) {
    std::mt19937 rng(seed);
    std::exponential_distribution<double> jitter(1 / mean_jitter);
    std::uniform_int_distribution<int> late(0, 49);
    Arrivals a;
    for (int n = 0; n < frames; ++n) {
        double sent = 5.0 + n * period / (1 + ppm * 1e-6);
        a.sent.push_back(sent);
        a.arrived.push_back(sent + 0.001 + jitter(rng) + (late(rng) == 0 ? 0.015 : 0));
    }
    return a;
}

double spread(const std::vector<double>& v) {
    double mean = 0;
    for (double x : v) {
        mean += x;
    }
    mean /= static_cast<double>(v.size());
    double sum = 0;
    for (double x : v) {
        sum += (x - mean) * (x - mean);
    }
    return std::sqrt(sum / static_cast<double>(v.size()));
}

TEST(Frame_clock, takes_the_line_jitter_out_and_follows_the_crystal) {
    Arrivals a = make(30000, 0.01, 40, 0.003, 1);
    vane::Frame_clock clock({0.01, 2000, 0.25});
    std::vector<double> raw_error;
    std::vector<double> fitted_error;
    for (size_t n = 0; n < a.sent.size(); ++n) {
        double t = clock.add(static_cast<int64_t>(n), a.arrived[n]);
        if (n >= 3000) {
            raw_error.push_back(a.arrived[n] - a.sent[n]);
            fitted_error.push_back(t - a.sent[n]);
        }
    }
    EXPECT_EQ(clock.restarts(), 1u);
    EXPECT_NEAR(clock.period(), 0.01 / (1 + 40e-6), 0.01 * 5e-6);
    // The arrivals scatter by milliseconds; the fitted times by a few
    // hundredths of that, and sit close to the earliest possible arrival.
    EXPECT_GT(spread(raw_error), 0.002);
    EXPECT_LT(spread(fitted_error), 0.0002);
    EXPECT_NEAR(fitted_error.back(), 0.001, 0.001);
}

TEST(Frame_clock, a_gap_or_a_far_arrival_starts_a_new_fit) {
    Arrivals a = make(4000, 0.01, 0, 0.002, 2);
    vane::Frame_clock clock({0.01, 2000, 0.25});
    for (size_t n = 0; n < 2000; ++n) {
        clock.add(static_cast<int64_t>(n), a.arrived[n]);
    }
    // Frames 2000..2099 lost: the next one starts a fit of its own.
    clock.add(2100, a.arrived[2100]);
    EXPECT_EQ(clock.restarts(), 2u);
    // The board restarted: frame numbers go on but time jumped a second.
    for (size_t n = 2101; n < 3000; ++n) {
        clock.add(static_cast<int64_t>(n), a.arrived[n]);
    }
    EXPECT_EQ(clock.restarts(), 2u);
    double t = clock.add(3000, a.arrived[3000] + 1.0);
    EXPECT_EQ(clock.restarts(), 3u);
    EXPECT_DOUBLE_EQ(t, a.arrived[3000] + 1.0);
}

TEST(Counter_clock, the_counter_wraps_within_one_fit_and_a_repeat_or_a_jump_restarts_it) {
    Arrivals a = make(6000, 0.01, 0, 0.002, 3);
    vane::Counter_clock clock({0.01, 2000, 0.25});
    // The board's counter from 30000 on wraps at 32768 after 2768 frames.
    for (size_t n = 0; n < 5000; ++n) {
        clock.add(static_cast<uint16_t>((30000 + n) % 32768), a.arrived[n]);
    }
    EXPECT_EQ(clock.clock().restarts(), 1u);
    EXPECT_NEAR(clock.clock().period(), 0.01, 1e-6);
    uint16_t last = static_cast<uint16_t>((30000 + 4999) % 32768);
    clock.add(last, a.arrived[5000]); // the same counter again: a new run
    EXPECT_EQ(clock.clock().restarts(), 2u);
    clock.add(static_cast<uint16_t>(last + 5), a.arrived[5005]); // four frames lost
    EXPECT_EQ(clock.clock().restarts(), 3u);
}

} // namespace
