// The simulated chip as a whole: what a bad access is, GPIO levels and pin
// events, the PLL, the trace's JSON lines, and the host backend's polling,
// time budget, halt and IAP path.
#include <gtest/gtest.h>

#include <cstring>

#include "board/backend_host.h"
#include "board/board.h"

extern "C" uint8_t settings_block[256];
extern "C" uint32_t settings_word;

namespace {

using Kind = sim::Fault::Kind;

TEST(Sim_chip, bad_accesses_are_misuse_or_unmodelled_and_never_a_silent_zero) {
    struct Case {
        uint32_t address;
        unsigned width;
        bool write;
        Kind kind;
        const char* names; // in the message
    };
    const Case cases[] = {
        {0xE000C014, 4, false, Kind::misuse, "UART0 LSR"},        // wrong width
        {0xE000C014, 1, true, Kind::misuse, "read-only"},         // LSR
        {0xE000C010, 1, false, Kind::misuse, "UART0 +"},          // no register there
        {0xE000C01C, 1, false, Kind::unmodelled, "UART0 SCR"},    // the chip's, not ours
        {0xE0010010, 1, true, Kind::unmodelled, "UART1 MCR"},     // UART1's modem control
        {0xE000C008, 1, false, Kind::unmodelled, "IIR"},          // FCR's read side
        {0xE0004008, 4, false, Kind::unmodelled, "Timer 0 T0TC"}, // counter not readable here
        {0xE0004044, 4, false, Kind::misuse, "Timer 0 +"},        // no register there
        {0xE002C014, 4, true, Kind::unmodelled, "PINSEL2"},       // never written
        {0xE01FC0C4, 4, false, Kind::unmodelled, "PCONP"},        // power control
        {0xE01FC008, 1, false, Kind::misuse, "system control +"}, // no register there
        {0xE0028008, 2, false, Kind::misuse, "IODIR0"},           // half a GPIO word
        {0xE002800C, 4, false, Kind::misuse, "write-only"},       // IOCLR0
        {0xE0028000, 4, true, Kind::unmodelled, "IOPIN0"},        // IOPIN writes
        {0xE01FC088, 1, false, Kind::misuse, "PLLSTAT"},          // a 16-bit register
        {0xE01FC08C, 1, false, Kind::misuse, "PLLFEED"},          // write only
        {0xE0034000, 4, true, Kind::unmodelled, "A/D 0 CR"},      // burst mode bit
        {0xE0060004, 4, true, Kind::misuse, "A/D 1 DR"},          // read only
        {0xFFFFF014, 4, false, Kind::misuse, "VICIntEnClr"},      // write only
        {0xFFFFF000, 4, false, Kind::unmodelled, "VIC"},          // the rest of the VIC
        {0x00000002, 4, false, Kind::misuse, "misaligned"},       // flash
        {0x00001000, 4, true, Kind::misuse, "flash"},             // stores to flash
        {0x40000000, 4, false, Kind::unmodelled, "0x40000000"},   // RAM is the CPU side's
        {0xE0020000, 4, false, Kind::unmodelled, "0xE0020000"},   // no device
        {0xE000C000, 3, false, Kind::misuse, "UART0"},            // no such width
    };
    for (const Case& c : cases) {
        sim::Chip chip;
        try {
            if (c.write) {
                chip.write(c.address, c.width, 1u << 16);
            } else {
                chip.read(c.address, c.width);
            }
            ADD_FAILURE() << std::hex << c.address << " accepted";
        } catch (const sim::Fault& fault) {
            std::string what = fault.what();
            EXPECT_EQ(fault.kind, c.kind) << what;
            EXPECT_EQ(fault.address, c.address);
            EXPECT_NE(what.find(c.names), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos);
            auto faults = chip.trace().of(sim::Event::Kind::fault);
            ASSERT_EQ(faults.size(), 1u);
            EXPECT_EQ(faults[0].text, what);
        }
    }
}

TEST(Sim_chip, pin_levels_follow_direction_latch_and_outside_drive) {
    constexpr uint32_t iopin0 = 0xE0028000, ioset0 = 0xE0028004, iodir0 = 0xE0028008,
                       ioclr0 = 0xE002800C, ioset1 = 0xE0028014, iodir1 = 0xE0028018;
    sim::Chip chip;
    chip.write(iodir0, 4, 0x80600000);
    chip.write(ioset0, 4, 0x00600000);
    chip.write(iodir1, 4, 0x000B0000);
    chip.write(ioset1, 4, 0x000A0000);
    EXPECT_TRUE(chip.level(0, 21) && chip.level(0, 22) && chip.level(1, 17) && chip.level(1, 19));
    EXPECT_FALSE(chip.level(0, 31) || chip.level(1, 16));

    chip.trace().clear();
    chip.write(ioclr0, 4, 1u << 21);
    chip.write(ioset0, 4, 1u << 22); // already high: no change
    chip.drive_input(0, 18, true);
    chip.drive_input(0, 21, true); // an output: the latch wins
    EXPECT_EQ(chip.read(iopin0, 4), 1u << 22 | 1u << 18);
    chip.write(iodir0, 4, 0x80640000); // P0.18 turned output with its latch at 0
    EXPECT_FALSE(chip.level(0, 18));

    struct Pin {
        uint32_t port, pin, level;
    };
    const Pin expected[] = {{0, 21, 0}, {0, 18, 1}, {0, 18, 0}};
    auto pins = chip.trace().of(sim::Event::Kind::pin);
    ASSERT_EQ(pins.size(), std::size(expected));
    for (size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(pins[i].a, expected[i].port);
        EXPECT_EQ(pins[i].b, expected[i].pin);
        EXPECT_EQ(pins[i].c, expected[i].level);
    }
}

TEST(Sim_chip, reset_keeps_flash_and_outside_world_but_returns_pins_to_inputs) {
    constexpr uint32_t ioset0 = 0xE0028004, iodir0 = 0xE0028008;
    sim::Chip chip;
    chip.drive_input(0, 18, true);
    chip.write(iodir0, 4, 1u << 21);
    chip.write(ioset0, 4, 1u << 21);
    chip.flash()[0x7C000] = 0x12;
    chip.advance_to(777);
    chip.reset();
    EXPECT_EQ(chip.now(), 777u);
    EXPECT_FALSE(chip.level(0, 21));
    EXPECT_TRUE(chip.level(0, 18));
    EXPECT_EQ(chip.read(0x7C000, 1), 0x12u);
    EXPECT_EQ(chip.read(0xE000C014, 1), 0x60u);
}

struct Pll_test : testing::Test {
    static constexpr uint32_t pllcon = 0xE01FC080, pllcfg = 0xE01FC084, pllstat = 0xE01FC088,
                              pllfeed = 0xE01FC08C;
    sim::Chip chip;
    void feed() {
        chip.write(pllfeed, 1, 0xAA);
        chip.write(pllfeed, 1, 0x55);
    }
};

TEST_F(Pll_test, changes_take_effect_at_the_feed_and_lock_follows) {
    chip.write(pllcfg, 1, 0x23);
    EXPECT_EQ(chip.read(pllstat, 2), 0u) << "not fed yet";
    feed();
    chip.write(pllcon, 1, 1);
    feed();
    uint64_t enabled = chip.now();
    EXPECT_EQ(chip.read(pllstat, 2), 0x123u);
    EXPECT_EQ(chip.next_event(), enabled + 500);
    chip.advance_to(enabled + 499);
    EXPECT_EQ(chip.read(pllstat, 2) & 1u << 10, 0u);
    chip.advance_to(enabled + 500);
    EXPECT_EQ(chip.read(pllstat, 2), 0x523u);
    chip.write(pllcon, 1, 3);
    feed();
    EXPECT_EQ(chip.read(pllstat, 2), 0x723u);
}

TEST_F(Pll_test, a_feed_broken_by_another_pll_access_commits_nothing) {
    chip.write(pllcfg, 1, 0x23);
    chip.write(pllcon, 1, 1);
    chip.write(pllfeed, 1, 0xAA);
    chip.read(pllcon, 1);
    chip.write(pllfeed, 1, 0x55);
    EXPECT_EQ(chip.read(pllstat, 2), 0u);
    EXPECT_EQ(chip.next_event(), sim::never);
}

TEST_F(Pll_test, connecting_before_lock_is_misuse) {
    chip.write(pllcfg, 1, 0x23);
    chip.write(pllcon, 1, 3);
    chip.write(pllfeed, 1, 0xAA);
    EXPECT_THROW(chip.write(pllfeed, 1, 0x55), sim::Fault);
}

// The model has one clock, the board's 58.9824 MHz for processor and
// peripherals alike: another multiplier or a divided peripheral clock would
// change every baud rate and period, so it is refused rather than ignored.
TEST_F(Pll_test, clocks_other_than_the_boards_are_unmodelled) {
    constexpr uint32_t vpbdiv = 0xE01FC100;
    chip.write(pllcfg, 1, 0x22); // x3, divider 2: a valid oscillator, 44 MHz
    chip.write(pllcon, 1, 1);
    feed();
    chip.advance_to(chip.now() + 1000);
    chip.write(pllcon, 1, 3);
    chip.write(pllfeed, 1, 0xAA);
    try {
        chip.write(pllfeed, 1, 0x55);
        ADD_FAILURE() << "connected at x3";
    } catch (const sim::Fault& fault) {
        EXPECT_EQ(fault.kind, Kind::unmodelled) << fault.what();
    }
    for (uint32_t divider : {0u, 2u}) {
        try {
            chip.write(vpbdiv, 1, divider);
            ADD_FAILURE() << "VPBDIV " << divider;
        } catch (const sim::Fault& fault) {
            EXPECT_EQ(fault.kind, Kind::unmodelled) << fault.what();
        }
    }
    chip.write(vpbdiv, 1, 1);
    EXPECT_EQ(chip.read(vpbdiv, 1), 1u);
}

TEST(Sim_trace, json_lines_name_each_field_and_escape_text) {
    struct Case {
        sim::Event event;
        const char* json;
    };
    auto make = [](sim::Event::Kind kind, uint32_t a, uint32_t b, uint32_t c,
                   std::string text = {}) {
        sim::Event event;
        event.cycle = 123;
        event.kind = kind;
        event.a = a;
        event.b = b;
        event.c = c;
        event.text = std::move(text);
        return event;
    };
    const Case cases[] = {
        {make(sim::Event::Kind::tx, 1, 65, 0), R"({"cycle":123,"event":"tx","uart":1,"byte":65})"},
        {make(sim::Event::Kind::pin, 0, 21, 1),
         R"({"cycle":123,"event":"pin","port":0,"pin":21,"level":1})"},
        {make(sim::Event::Kind::t0mr0, 294912, 0, 0),
         R"({"cycle":123,"event":"t0mr0","value":294912})"},
        {make(sim::Event::Kind::rx_flush, 0, 3, 0),
         R"({"cycle":123,"event":"rx_flush","uart":0,"count":3})"},
        {make(sim::Event::Kind::fault, 0, 0, 0, "a \"q\"\\\n\x01\xE9"),
         R"({"cycle":123,"event":"fault","text":"a \"q\"\\\n\u0001\u00e9"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::to_json(c.event), c.json);
    }
}

TEST(Sim_trace, on_event_sees_each_event_even_when_none_are_kept) {
    sim::Chip chip;
    std::vector<std::string> lines;
    chip.trace().on_event = [&](const sim::Event& e) { lines.push_back(sim::to_json(e)); };
    chip.write(0xE0004018, 4, 7);
    chip.trace().keep = false;
    chip.write(0xE0004018, 4, 8);
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"cycle":0,"event":"t0mr0","value":7})",
                                               R"({"cycle":0,"event":"t0mr0","value":8})"}));
    EXPECT_EQ(chip.trace().events().size(), 1u);
}

TEST(Sim_chip, scheduled_actions_run_at_their_cycle_in_order) {
    sim::Chip chip;
    std::vector<uint64_t> ran;
    chip.schedule(500, [&] { ran.push_back(chip.now()); });
    chip.schedule(200, [&] {
        ran.push_back(chip.now());
        chip.drive_input(0, 18, true);
    });
    EXPECT_EQ(chip.next_event(), 200u);
    chip.advance_to(199);
    EXPECT_TRUE(ran.empty());
    chip.advance_to(1000);
    EXPECT_EQ(ran, (std::vector<uint64_t>{200, 500}));
    ASSERT_EQ(chip.trace().of(sim::Event::Kind::pin).size(), 1u);
    EXPECT_EQ(chip.trace().of(sim::Event::Kind::pin)[0].cycle, 200u);
}

// The chip keeps its next event between accesses: whatever moves it (bytes
// queued at a far end, a write, an event passing) must show at once.
TEST(Sim_chip, next_event_follows_sends_writes_and_events) {
    constexpr uint32_t uart0 = 0xE000C000;
    constexpr uint64_t byte = 5120; // one byte at 115,200 baud
    sim::Chip chip;
    EXPECT_EQ(chip.next_event(), sim::never);
    chip.line(0).send("x", 1000);
    EXPECT_EQ(chip.next_event(), 1000 + byte);
    chip.read(uart0 + 0x14, 1);
    EXPECT_EQ(chip.next_event(), 1000 + byte);
    chip.write(uart0 + 0x0C, 1, 0x83); // divisor 32, 8N1
    chip.write(uart0 + 0x00, 1, 32);
    chip.write(uart0 + 0x0C, 1, 0x03);
    chip.write(uart0 + 0x00, 1, 'a');
    EXPECT_EQ(chip.next_event(), byte);
    chip.advance_to(byte);
    EXPECT_EQ(chip.next_event(), 1000 + byte);
    chip.advance_to(1000 + byte);
    EXPECT_EQ(chip.next_event(), sim::never);
    EXPECT_EQ(chip.read(uart0 + 0x00, 1), uint32_t{'x'});
}

TEST(Sim_chip, spinning_needs_three_equal_reads_and_any_write_or_event_ends_it) {
    sim::Chip chip;
    constexpr uint32_t u0lsr = 0xE000C014;
    chip.read(u0lsr, 1);
    chip.read(u0lsr, 1);
    EXPECT_FALSE(chip.spinning());
    chip.read(u0lsr, 1);
    EXPECT_TRUE(chip.spinning());
    chip.write(0xE000C00C, 1, 3);
    EXPECT_FALSE(chip.spinning());
    for (int i = 0; i < 3; ++i) {
        chip.read(u0lsr, 1);
    }
    chip.read(0xE000C00C, 1);
    EXPECT_FALSE(chip.spinning()) << "another register read in between";
    for (int i = 0; i < 3; ++i) {
        chip.read(u0lsr, 1);
    }
    chip.schedule(100, [] {});
    chip.advance_to(100);
    EXPECT_FALSE(chip.spinning());
}

// A polling loop that also switches an LED already in that state (the command
// loop does) is still a poll; a write that moves a pin is not.
TEST(Sim_chip, writes_that_change_nothing_do_not_end_spinning) {
    sim::Chip chip;
    constexpr uint32_t u1lsr = 0xE0010014, iodir0 = 0xE0028008, ioset0 = 0xE0028004,
                       ioclr0 = 0xE002800C;
    constexpr uint32_t led1 = 1u << 22;
    chip.write(iodir0, 4, led1);
    chip.write(ioset0, 4, led1);
    for (int i = 0; i < 3; ++i) {
        chip.write(ioset0, 4, led1);
        chip.read(u1lsr, 1);
    }
    EXPECT_TRUE(chip.spinning());
    chip.write(ioclr0, 4, led1);
    EXPECT_FALSE(chip.spinning());
}

// The host backend: the firmware's register objects reach the attached chip.
struct Host_test : testing::Test {
    sim::Chip chip;

    void set_115200(int uart) {
        uint32_t base = uart == 0 ? 0xE000C000 : 0xE0010000;
        chip.write(base + 0x0C, 1, 0x83);
        chip.write(base + 0x00, 1, 32);
        chip.write(base + 0x0C, 1, 0x03);
    }
};

TEST_F(Host_test, a_poll_jumps_to_the_next_event_and_is_idle_when_none_will_come) {
    set_115200(0);
    chip.line(0).send("x", 100'000);
    sim::Host_session session(chip);
    int reads = 0;
    while (!(vane::U0LSR & vane::lsr_rdr)) {
        ++reads;
    }
    EXPECT_LE(reads, 4) << "three reads, then the jump";
    EXPECT_GE(chip.now(), 105'120u);
    EXPECT_LT(chip.now(), 105'120u + 4 * sim::cycles_per_access);
    EXPECT_EQ(vane::U0RBR, uint8_t{'x'});
    try {
        while (!(vane::U0LSR & vane::lsr_rdr)) {}
        FAIL() << "no Idle";
    } catch (const sim::Idle& idle) {
        EXPECT_NE(std::string(idle.what()).find("UART0 LSR"), std::string::npos) << idle.what();
    }
}

TEST_F(Host_test, the_cycle_budget_ends_a_scenario) {
    sim::Host_session session(chip, 10'000);
    vane::busy_wait(1000); // 8,000 cycles
    EXPECT_EQ(chip.now(), 8000u);
    EXPECT_THROW(vane::busy_wait(1000), sim::Out_of_time);
}

TEST_F(Host_test, a_poll_waiting_past_the_budget_runs_out_of_time) {
    chip.write(0xE0004018, 4, 1'000'000);
    chip.write(0xE0004014, 4, 3);
    chip.write(0xE0004004, 4, 1);
    sim::Host_session session(chip, 50'000);
    auto wait_for_match = [] {
        while (!(vane::T0IR & vane::t0ir_mr0)) {}
    };
    EXPECT_THROW(wait_for_match(), sim::Out_of_time);
    EXPECT_EQ(chip.now(), 50'000u);
}

TEST_F(Host_test, halt_lets_the_uarts_finish_sending_and_ends_the_scenario) {
    set_115200(1);
    sim::Host_session session(chip);
    vane::U1THR = 'o';
    vane::U1THR = 'k';
    EXPECT_THROW(vane::halt(), sim::Halted);
    EXPECT_EQ(chip.line(1).received(), "ok");
    auto halts = chip.trace().of(sim::Event::Kind::halt);
    ASSERT_EQ(halts.size(), 1u);
    EXPECT_EQ(halts[0].cycle, chip.trace().of(sim::Event::Kind::tx).back().cycle);
}

TEST_F(Host_test, iap_call_sees_the_settings_block_at_its_chip_address) {
    sim::Host_session session(chip);
    std::memset(settings_block, 0xA5, sizeof settings_block);
    settings_word = 0x018640FF;
    uint32_t result[2] = {99, 99};
    const uint32_t calls[][5] = {
        {50, 26, 26}, {52, 26, 26, 58982}, {50, 26, 26}, {51, 0x7C000, 0x40007E80, 256, 58982}};
    auto entry = reinterpret_cast<vane::IAP>(uintptr_t{0x7FFFFFF1});
    for (const auto& call : calls) {
        uint32_t command[5];
        std::copy(std::begin(call), std::end(call), command);
        vane::iap_call(entry, command, result);
        EXPECT_EQ(result[0], sim::iap_status::cmd_success);
    }
    EXPECT_EQ(chip.read(0x7C000, 4), 0x018640FFu);
    EXPECT_EQ(chip.read(0x7C0FC, 4), 0xA5A5A5A5u);

    uint32_t outside[5] = {51, 0x7C000, 0x40007F00, 256, 58982}; // runs past the block
    vane::iap_call(entry, outside, result);
    EXPECT_EQ(result[0], sim::iap_status::src_addr_not_mapped);

    auto wrong = reinterpret_cast<vane::IAP>(uintptr_t{0x7FFFFFF0});
    EXPECT_THROW(vane::iap_call(wrong, outside, result), sim::Fault);
}

TEST(Host_backend, firmware_access_without_a_session_is_a_logic_error) {
    EXPECT_THROW(vane::bus_read(0xE000C014, 1), std::logic_error);
    sim::Chip chip;
    { sim::Host_session session(chip); }
    EXPECT_THROW(vane::bus_write(0xE000C00C, 1, 3), std::logic_error);
}

} // namespace
