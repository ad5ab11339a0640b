// Bring-up on the simulated chip (which refuses a PLL connected before lock or
// changed without a feed), and the status LED switches.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "unit/firmware_fixture.h"

#include "board/board.h"

namespace {

using namespace vane;

struct Bringup_test : Firmware_test {
    void bring_up() {
        ASSERT_EQ(run([] { Initialize(); }), Ending::returned);
    }
    uint32_t reg(uint32_t address, unsigned width = 4) { return chip.read(address, width); }
};

TEST_F(Bringup_test, leaves_clock_pins_and_timer_as_the_board_needs_them) {
    bring_up();
    // Committed configuration 0x23 (multiplier 4, divider 2), enabled and
    // connected, locked: only a feed after each change commits it.
    EXPECT_EQ(reg(0xE01FC088, 2), 0x0723u);
    EXPECT_EQ(reg(0xE01FC000, 1), 2u); // MAMCR
    EXPECT_EQ(reg(0xE01FC004, 1), 4u); // MAMTIM
    EXPECT_EQ(reg(0xE01FC100, 1), 1u); // VPBDIV
    EXPECT_EQ(reg(0xE002C000), 0xCF050005u);
    EXPECT_EQ(reg(0xE002C004), 0x15540000u);
    EXPECT_EQ(reg(0xE0028008), 0x80600000u);
    EXPECT_EQ(reg(0xE0028018), 0x000B0000u);

    EXPECT_TRUE(chip.level(0, 21)) << "LED 0 dark";
    EXPECT_TRUE(chip.level(0, 22)) << "LED 1 dark";
    EXPECT_TRUE(chip.level(1, 19)) << "LED 2 dark";
    EXPECT_TRUE(chip.level(1, 17)) << "pulse line high";
    EXPECT_FALSE(chip.level(1, 16)) << "range 1.5g";
    EXPECT_FALSE(chip.level(0, 31)) << "range 1.5g";

    EXPECT_EQ(reg(0xE0004018), 294912u);
    EXPECT_EQ(reg(0xE0004014), 3u);
    EXPECT_EQ(reg(0xE0004004), 1u);
}

TEST_F(Bringup_test, timer_0_runs_at_200_hz_from_bring_up) {
    bring_up();
    // T0TCR = 1 is bring-up's last access, made at the cycle it returns.
    const uint64_t started = chip.now();
    chip.advance_to(started + 294912 - 1);
    EXPECT_EQ(reg(0xE0004000) & 1u, 0u);
    chip.advance_to(started + 294912);
    EXPECT_EQ(reg(0xE0004000) & 1u, 1u);
}

TEST_F(Bringup_test, each_led_switch_moves_only_its_own_pin) {
    struct Led_case {
        void (*on)();
        void (*off)();
        uint32_t port, pin;
    };
    const Led_case leds[] = {
        {stat0_on, stat0_off, 0, 21}, {stat1_on, stat1_off, 0, 22}, {stat2_on, stat2_off, 1, 19}};
    bring_up();
    for (const Led_case& led : leds) {
        for (auto [flip, level] : {std::pair{led.on, 0u}, std::pair{led.off, 1u}}) {
            chip.trace().clear();
            ASSERT_EQ(run(flip), Ending::returned);
            const auto changes = events(sim::Event::Kind::pin);
            ASSERT_EQ(changes.size(), 1u) << "P" << led.port << "." << led.pin;
            EXPECT_EQ(changes[0].a, led.port);
            EXPECT_EQ(changes[0].b, led.pin);
            EXPECT_EQ(changes[0].c, level);
        }
    }
}

} // namespace
