// The simulated Timer 0 and A/D converters, stepped to just before and just
// after their events.
#include <gtest/gtest.h>

#include "sim/chip.h"

namespace {

constexpr uint32_t t0ir = 0xE0004000, t0tcr = 0xE0004004, t0mcr = 0xE0004014, t0mr0 = 0xE0004018;
constexpr uint32_t ad0cr = 0xE0034000, ad0dr = 0xE0034004;

struct Timer_test : testing::Test {
    sim::Chip chip;

    void start(uint64_t at, uint32_t period) {
        chip.advance_to(at);
        chip.write(t0mr0, 4, period);
        chip.write(t0mcr, 4, 3);
        chip.write(t0tcr, 4, 1);
    }
    uint32_t flag() { return chip.read(t0ir, 4) & 1; }
};

TEST_F(Timer_test, matches_come_every_period_and_only_a_clear_flag_is_an_event) {
    start(100, 1000);
    EXPECT_EQ(chip.next_event(), 1100u);
    chip.advance_to(1099);
    EXPECT_EQ(flag(), 0u);
    chip.advance_to(1100);
    EXPECT_EQ(flag(), 1u);
    EXPECT_EQ(chip.next_event(), sim::never) << "a match with the flag up changes nothing";

    // Cleared mid-period, the flag rises again on the original phase.
    chip.advance_to(5500);
    chip.write(t0ir, 4, 1);
    EXPECT_EQ(flag(), 0u);
    EXPECT_EQ(chip.next_event(), 6100u);
    chip.advance_to(6099);
    EXPECT_EQ(flag(), 0u);
    chip.advance_to(6100);
    EXPECT_EQ(flag(), 1u);
}

TEST_F(Timer_test, hold_at_zero_stops_matches_and_release_starts_a_full_period) {
    start(0, 1000);
    chip.advance_to(400);
    chip.write(t0tcr, 4, 3);
    EXPECT_EQ(chip.next_event(), sim::never);
    chip.advance_to(50'000);
    EXPECT_EQ(flag(), 0u);
    chip.write(t0tcr, 4, 1);
    chip.advance_to(50'999);
    EXPECT_EQ(flag(), 0u);
    chip.advance_to(51'000);
    EXPECT_EQ(flag(), 1u);
}

TEST_F(Timer_test, without_restart_the_next_match_waits_for_the_counter_to_wrap) {
    chip.write(t0mr0, 4, 1000);
    chip.write(t0mcr, 4, 1);
    chip.write(t0tcr, 4, 1);
    chip.advance_to(1000);
    EXPECT_EQ(flag(), 1u);
    chip.write(t0ir, 4, 1);
    EXPECT_EQ(chip.next_event(), 1000 + (uint64_t{1} << 32));
}

TEST_F(Timer_test, stopped_timer_never_matches) {
    start(0, 1000);
    chip.write(t0tcr, 4, 0);
    chip.advance_to(10'000);
    EXPECT_EQ(flag(), 0u);
    EXPECT_EQ(chip.next_event(), sim::never);
}

TEST_F(Timer_test, zero_match_value_raises_the_flag_at_once_and_keeps_it_up) {
    start(10, 0);
    EXPECT_EQ(flag(), 1u);
    chip.write(t0ir, 4, 1);
    EXPECT_EQ(flag(), 1u);
}

TEST_F(Timer_test, every_match_value_write_is_traced) {
    start(0, 294'912);
    chip.write(t0mr0, 4, 5000);
    auto writes = chip.trace().of(sim::Event::Kind::t0mr0);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].a, 294'912u);
    EXPECT_EQ(writes[1].a, 5000u);
}

struct Adc_test : testing::Test {
    sim::Chip chip;

    void start(uint32_t control) {
        chip.write(ad0cr, 4, control);
        chip.write(ad0cr, 4, chip.read(ad0cr, 4) | 1u << 24);
    }
};

TEST_F(Adc_test, conversion_takes_eleven_converter_clocks_and_reading_clears_done) {
    struct Case {
        uint32_t control; // input 4 at CLKDIV in bits 15..8
        uint64_t cycles;
    };
    for (Case c : {Case{0x0020FF10, 2816}, Case{0x00200010, 11}, Case{0x00200310, 44}}) {
        sim::Chip fresh;
        fresh.set_analog(0, 4, [](uint64_t) { return uint16_t{700}; });
        fresh.advance_to(1000);
        fresh.write(ad0cr, 4, c.control | 1u << 24);
        EXPECT_EQ(fresh.next_event(), 1000 + c.cycles) << std::hex << c.control;
        fresh.advance_to(1000 + c.cycles - 1);
        EXPECT_EQ(fresh.read(ad0dr, 4) >> 31, 0u);
        fresh.advance_to(1000 + c.cycles);
        uint32_t data = fresh.read(ad0dr, 4);
        EXPECT_EQ(data >> 31, 1u);
        EXPECT_EQ((data & 0xFFC0) >> 6, 700u);
        EXPECT_EQ(fresh.read(ad0dr, 4) >> 31, 0u) << "reading DR clears DONE";
    }
}

TEST_F(Adc_test, sample_is_taken_at_the_start_and_clamped_to_ten_bits) {
    chip.set_analog(0, 0, [](uint64_t cycle) { return static_cast<uint16_t>(cycle); });
    chip.set_analog(0, 1, [](uint64_t) { return uint16_t{5000}; });
    chip.advance_to(300);
    start(0x0020FF01);
    chip.advance_to(10'000);
    EXPECT_EQ((chip.read(ad0dr, 4) & 0xFFC0) >> 6, 300u);
    start(0x0020FF02);
    chip.advance_to(20'000);
    EXPECT_EQ((chip.read(ad0dr, 4) & 0xFFC0) >> 6, 1023u);
    start(0x0020FF04); // no source: 0
    chip.advance_to(30'000);
    EXPECT_EQ(chip.read(ad0dr, 4), 1u << 31 | 2u << 24) << "DONE and the input converted";
}

TEST_F(Adc_test, data_names_the_input_converted_and_a_control_write_clears_done) {
    for (uint32_t input = 0; input < 8; ++input) {
        start(0x0020FF00 | 1u << input);
        chip.advance_to(chip.now() + 3000);
        EXPECT_EQ(chip.read(ad0dr, 4) >> 24, 0x80u | input) << "DONE, CHN";
    }
    start(0x0020FF10);
    chip.advance_to(chip.now() + 3000);
    chip.write(ad0cr, 4, 0);
    EXPECT_EQ(chip.read(ad0dr, 4) >> 31, 0u) << "writing CR clears DONE";
}

TEST_F(Adc_test, clearing_control_abandons_a_conversion) {
    start(0x0020FF10);
    chip.write(ad0cr, 4, 0);
    EXPECT_EQ(chip.next_event(), sim::never);
    chip.advance_to(10'000);
    EXPECT_EQ(chip.read(ad0dr, 4) >> 31, 0u);
}

TEST_F(Adc_test, starting_powered_down_or_without_exactly_one_input_is_misuse) {
    for (uint32_t control : {0x0100FF10u, 0x0120FF00u, 0x0120FF30u}) {
        try {
            chip.write(ad0cr, 4, control);
            ADD_FAILURE() << "no fault for " << std::hex << control;
        } catch (const sim::Fault& fault) {
            EXPECT_EQ(fault.kind, sim::Fault::Kind::misuse);
            EXPECT_EQ(fault.address, ad0cr);
        }
    }
    EXPECT_EQ(chip.next_event(), sim::never);
}

} // namespace
