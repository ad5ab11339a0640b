// The streaming loop against the simulated chip: frames byte for byte as they
// reach the line, pacing, the LED chase, the overrun stop and the stop key.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_texts.h"
#include "support/frames.h"
#include "unit/firmware_fixture.h"
#include "unit/scenario.h"

#include "board/board.h"
#include "settings/settings.h"
#include "streaming/streaming.h"

namespace {

using namespace std::string_literals;
using support::binary_frame;
using test::after_bytes;
using test::Host_script;
using Leds = std::array<bool, 3>;

constexpr uint32_t all_channels = 0x010000FF;
constexpr uint32_t ascii = 0x100;
constexpr uint32_t rate_100hz = 100u << 12;
// Long enough for a frame without channels and a stop key sent once it has
// left (5 byte times of 5,120 cycles), short enough for thousands of frames.
constexpr uint32_t short_period = 40000;

// Every converter input reads its own value, so a channel read from the wrong
// converter or input shows.
constexpr uint16_t analog[2][8] = {
    {771, 4, 1023, 90, 513, 258, 600, 700},
    {11, 22, 33, 300, 401, 650, 77, 88},
};
// What the channels, in frame order, must read: magnetometer X, Y, Z on A/D 0
// inputs 4, 5, 0; accelerometer X, Y, Z on A/D 0 inputs 1, 2, 3; pitch, roll,
// yaw on A/D 1 inputs 3, 4, 5.
const std::vector<int> all_readings = {513, 258, 771, 4, 1023, 90, 300, 401, 650};

struct Streaming_test : Firmware_test {
    Streaming_test() {
        for (int converter = 0; converter < 2; ++converter) {
            for (int input = 0; input < 8; ++input) {
                const uint16_t value = analog[converter][input];
                chip.set_analog(converter, input, [value](uint64_t) { return value; });
            }
        }
    }

    // Streams `word`'s channels on UART1 (the load-time port) with Timer 0's
    // period set to `period`, until the run ends.
    void stream(uint32_t word, uint32_t period, bool led2_lit = false) {
        const auto ending = run(
            [=, this] {
                test::board_up(word);
                vane::T0MR0 = period;
                if (led2_lit) {
                    vane::stat2_on();
                }
                chip.trace().clear(); // what the run itself did
                vane::get_adc();
            },
            2'000'000'000);
        EXPECT_EQ(ending, Ending::returned);
        test::drain(chip);
    }

    std::vector<sim::Event> pin_events(uint32_t port, uint32_t pin) {
        std::vector<sim::Event> found;
        for (const sim::Event& e : chip.trace().of(sim::Event::Kind::pin)) {
            if (e.a == port && e.b == pin) {
                found.push_back(e);
            }
        }
        return found;
    }

    Leds leds_lit() const { return {!chip.level(0, 21), !chip.level(0, 22), !chip.level(1, 19)}; }
};

struct Frame_case {
    const char* name;
    uint32_t channel_bits;
    bool ascii;
    std::string frame;
    size_t pulses; // magnetometer set/reset pulses on P1.17
};

struct Frame_test : Streaming_test, testing::WithParamInterface<Frame_case> {};

TEST_P(Frame_test, carries_the_enabled_channels_in_table_order) {
    const Frame_case& c = GetParam();
    Host_script host(chip, 1, {{after_bytes(c.frame.size()), " "}});
    stream(c.channel_bits | rate_100hz | (c.ascii ? ascii : 0), 589824);
    EXPECT_EQ(out(1), c.frame);
    EXPECT_EQ(out(0), "");
    const auto pulse = pin_events(1, 17);
    ASSERT_EQ(pulse.size(), 2 * c.pulses);
    if (c.pulses) {
        EXPECT_EQ(pulse[0].c, 0u);
        EXPECT_EQ(pulse[1].c, 1u);
        // The magnetometer needs the line held low for the 15-iteration wait.
        EXPECT_GE(pulse[1].cycle - pulse[0].cycle, 15 * sim::cycles_per_busy_iteration);
    }
    // Each conversion ends by writing 0 to its converter's control register,
    // which also powers the converter down.
    EXPECT_EQ(chip.read(0xE0034000, 4), 0u) << "A/D 0 control";
    EXPECT_EQ(chip.read(0xE0060000, 4), 0u) << "A/D 1 control";
}

INSTANTIATE_TEST_SUITE_P(
    Streaming, Frame_test,
    testing::Values(Frame_case{"none_binary", 0, false, "A\x00\x00Z"s, 0},
                    Frame_case{"none_ascii", 0, true, "A\t0\tZ\n\r", 0},
                    Frame_case{"magnetometer_x_binary", 1u << 0, false, "A\x00\x00\x02\x01Z"s, 1},
                    Frame_case{"magnetometer_x_ascii", 1u << 0, true, "A\t0\t513\tZ\n\r", 1},
                    Frame_case{"magnetometer_y_alone", 1u << 1, false, "A\x00\x00\x01\x02Z"s, 1},
                    Frame_case{"magnetometer_z_alone", 1u << 24, false, "A\x00\x00\x03\x03Z"s, 0},
                    Frame_case{"yaw_alone_ascii", 1u << 7, true, "A\t0\t650\tZ\n\r", 0},
                    Frame_case{"all_nine_binary", all_channels, false,
                               binary_frame(0, all_readings), 1},
                    Frame_case{"all_nine_ascii", all_channels, true,
                               "A\t0\t513\t258\t771\t4\t1023\t90\t300\t401\t650\tZ\n\r", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Streaming_test, counter_counts_frames_and_wraps_after_32767) {
    constexpr int frames = 32769; // counters 0 .. 32767, then 0 again
    Host_script host(chip, 1, {{after_bytes(4 * frames), " "}});
    stream(rate_100hz, short_period);
    std::string expected;
    for (int k = 0; k < frames; ++k) {
        expected += binary_frame(k % 32768, {});
    }
    const std::string sent = out(1);
    ASSERT_EQ(sent.size(), expected.size());
    EXPECT_EQ(sent.substr(4 * 32767), binary_frame(32767, {}) + binary_frame(0, {}));
    EXPECT_TRUE(sent == expected) << "a counter out of sequence";
}

TEST_F(Streaming_test, a_frame_leaves_at_the_start_of_every_period) {
    constexpr uint32_t period = 100000;
    Host_script host(chip, 1, {{after_bytes(4 * 6), " "}});
    stream(rate_100hz, period);
    const auto sent = chip.trace().of(sim::Event::Kind::tx);
    ASSERT_EQ(sent.size(), 24u);
    for (size_t k = 4; k < sent.size(); k += 4) {
        const uint64_t gap = sent[k].cycle - sent[k - 4].cycle;
        // The loop restarts the timer itself once it sees the match, a few
        // accesses after the period ended.
        EXPECT_GE(gap, period);
        EXPECT_LT(gap, period + 100);
    }
}

struct Chase_case {
    const char* name;
    bool led2_lit;
    Leds before_64, from_64, from_128, from_192, after_stop;
};

struct Chase_test : Streaming_test, testing::WithParamInterface<Chase_case> {};

TEST_P(Chase_test, steps_every_64_frames_from_the_lit_leds) {
    const Chase_case& c = GetParam();
    constexpr size_t frames = 193;
    // The LEDs once each frame has fully left: by then the loop has stepped
    // the chase for the counter that frame brought.
    std::vector<Leds> seen;
    size_t bytes = 0;
    chip.line(1).on_byte = [&](uint8_t) {
        if (++bytes % 4 == 0) {
            seen.push_back(leds_lit());
            if (seen.size() == frames) {
                chip.line(1).send(" ");
            }
        }
    };
    stream(rate_100hz, short_period, c.led2_lit);
    chip.line(1).on_byte = nullptr;
    ASSERT_EQ(seen.size(), frames);
    for (size_t k = 0; k < frames; ++k) {
        const size_t counter = k + 1;
        const Leds& expected = counter < 64    ? c.before_64
                               : counter < 128 ? c.from_64
                               : counter < 192 ? c.from_128
                                               : c.from_192;
        ASSERT_EQ(seen[k], expected) << "after frame " << k;
    }
    EXPECT_EQ(leds_lit(), c.after_stop) << "the stop key puts out LEDs 0 and 1 only";
}

INSTANTIATE_TEST_SUITE_P(
    Streaming, Chase_test,
    testing::Values(
        Chase_case{"led0_lit", false, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 0}},
        Chase_case{"leds0_and_2_lit", true, {1, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Overrun_test : Streaming_test, testing::WithParamInterface<uint32_t> {};

TEST_P(Overrun_test, a_frame_longer_than_the_period_ends_the_run) {
    stream(rate_100hz, GetParam());
    EXPECT_EQ(out(1), "A\x00\x00Z"s + support::overrun_message);
    EXPECT_EQ(leds_lit(), (Leds{1, 0, 0})) << "LEDs left as they were";
}

INSTANTIATE_TEST_SUITE_P(Streaming, Overrun_test, testing::Values(1000u, 0u));

TEST_F(Streaming_test, other_keys_are_taken_one_per_frame_and_ignored) {
    Host_script host(chip, 1, {{after_bytes(4), "x "}});
    stream(rate_100hz, 589824);
    EXPECT_EQ(out(1), binary_frame(0, {}) + binary_frame(1, {}));
    EXPECT_EQ(chip.read(0xE0010014, 1) & 1, 0u) << "both keys taken";
}

} // namespace
