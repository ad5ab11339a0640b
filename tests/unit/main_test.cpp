// Whole sessions through main: start-up, the boot window, the Bluetooth wait,
// the quick commands, auto run, and settings kept across a power cycle.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_texts.h"
#include "support/frames.h"
#include "support/stored_settings.h"
#include "unit/firmware_fixture.h"
#include "unit/scenario.h"

#include "board/board.h"
#include "settings/settings.h"

int firmware_main();

namespace {

using namespace std::string_literals;
using support::banner;
using support::binary_frame;
using support::exiting;
using support::main_screen;
using support::main_screen_end;
using support::Menu_state;
using support::reset_message;
using test::after;
using test::after_bytes;
using test::Host_script;

using support::default_word;
constexpr uint32_t ascii = 0x100;
constexpr uint32_t auto_run = 0x200;

// Start-up takes some 17 million cycles (settle delay and LED sequence), and
// on a blank flash the save of the defaults some 23.7 million more (the
// erase's 400 ms and the copy's 1 ms): a key at 2 million falls in the boot
// window, one at 45 million after the start-up either way.
constexpr uint64_t in_boot_window = 2'000'000;
constexpr uint64_t booted = 45'000'000;
// The menu's save key: an erase and a copy.
constexpr uint64_t save_cycles = sim::pclk_hz * 401 / 1000;

// A binary frame of all nine channels, every input reading 0.
const std::string zero_frame_0 = binary_frame(0, std::vector<int>(9, 0));
const std::string zero_frame_1 = binary_frame(1, std::vector<int>(9, 0));
const std::string ascii_zero_frame_0 = support::ascii_frame(0, std::vector<int>(9, 0));

struct Main_test : Firmware_test {
    void store(uint32_t word) { test::store_word(chip, word); }

    uint32_t flash_word() { return test::stored_word(chip); }

    // Runs main for `cycles` from now.
    auto boot(uint64_t cycles) {
        const auto ending = run([] { firmware_main(); }, cycles);
        test::drain(chip);
        return ending;
    }

    // When the first byte of each `length` bytes sent on `uart` left.
    std::vector<uint64_t> frame_starts(int uart, size_t length) {
        std::vector<uint64_t> starts;
        size_t index = 0;
        for (const sim::Event& e : chip.trace().of(sim::Event::Kind::tx)) {
            if (static_cast<int>(e.a) == uart && index++ % length == 0) {
                starts.push_back(e.cycle);
            }
        }
        return starts;
    }

    // Level changes of the range-select outputs P1.16 and P0.31 after `cycle`,
    // as (pin, level).
    std::vector<std::pair<uint32_t, uint32_t>> range_changes_after(uint64_t cycle) {
        std::vector<std::pair<uint32_t, uint32_t>> changes;
        for (const sim::Event& e : chip.trace().of(sim::Event::Kind::pin)) {
            if (e.cycle > cycle && ((e.a == 1 && e.b == 16) || (e.a == 0 && e.b == 31))) {
                changes.emplace_back(e.b, e.c);
            }
        }
        return changes;
    }
};

TEST_F(Main_test, first_boot_saves_the_defaults_and_waits_for_the_bluetooth_module) {
    EXPECT_EQ(boot(100'000'000), Ending::idle);
    EXPECT_EQ(out(0), banner);
    EXPECT_EQ(out(1), "");
    EXPECT_EQ(flash_word(), default_word);
    EXPECT_EQ(vane::settings_word, default_word);
    EXPECT_EQ(chip.trace().of(sim::Event::Kind::iap).size(), 4u);
    EXPECT_EQ(vane::port, 1);
    EXPECT_EQ(vane::check_BT, 1);
}

TEST_F(Main_test, commands_typed_during_start_up_wait_for_the_bluetooth_module) {
    constexpr uint64_t module_up = 40'000'000;
    chip.schedule(module_up, [this] { chip.drive_input(0, 18, true); });
    chip.line(1).send("#", in_boot_window); // UART1 keeps it through start-up
    Host_script host(chip, 1, {{after_bytes(2 * zero_frame_0.size()), " "}});
    boot(module_up + 3'000'000);
    EXPECT_EQ(out(1), zero_frame_0 + zero_frame_1);
    EXPECT_EQ(out(0), banner);
    EXPECT_GT(frame_starts(1, zero_frame_0.size()).front(), module_up);
}

TEST_F(Main_test, auto_run_waits_for_the_module_then_streams_ascii_around_the_menu) {
    constexpr uint64_t module_up = 40'000'000;
    store(default_word | ascii | auto_run);
    chip.schedule(module_up, [this] { chip.drive_input(0, 18, true); });
    const Menu_state screen{.ascii = true, .auto_run = true};
    Host_script host(chip, 1,
                     {{after_bytes(ascii_zero_frame_0.size()), " "},
                      {after(main_screen_end), "9"},
                      {after(exiting + ascii_zero_frame_0), " "}});
    EXPECT_EQ(boot(module_up + 100'000'000), Ending::idle); // in the menu again
    EXPECT_EQ(out(1), ascii_zero_frame_0 + main_screen(screen) + exiting + ascii_zero_frame_0 +
                          main_screen(screen));
    EXPECT_GT(frame_starts(1, ascii_zero_frame_0.size()).front(), module_up);
    EXPECT_EQ(chip.trace().of(sim::Event::Kind::iap).size(), 4u) << "the menu's save only";
}

TEST_F(Main_test, a_key_other_than_space_in_the_boot_window_halts) {
    chip.line(0).send("q", in_boot_window);
    EXPECT_EQ(boot(100'000'000), Ending::halted);
    EXPECT_EQ(out(0), banner + reset_message);
    EXPECT_EQ(out(1), "");
}

TEST_F(Main_test, a_space_in_the_boot_window_opens_the_menu_on_uart0) {
    chip.line(0).send(" ", in_boot_window);
    Host_script host(chip, 0, {{after(main_screen_end), "9"}});
    EXPECT_EQ(boot(100'000'000), Ending::halted);
    EXPECT_EQ(out(0), banner + main_screen({}) + exiting + reset_message);
    EXPECT_EQ(out(1), "");
    EXPECT_EQ(chip.trace().of(sim::Event::Kind::iap).size(), 8u) << "defaults, then the menu";
}

TEST_F(Main_test, what_uart0_caught_while_the_board_came_up_is_flushed_not_taken_for_a_key) {
    chip.line(0).send("q"); // in the receiver long before the banner is out
    EXPECT_EQ(boot(100'000'000), Ending::idle) << "past the boot window, waiting for Bluetooth";
    EXPECT_EQ(out(0), banner);
    const auto flushes = chip.trace().of(sim::Event::Kind::rx_flush);
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes.front().a, 0u);
    EXPECT_EQ(flushes.front().b, 1u) << "the byte was received, then discarded";
}

// A run that overruns leaves its LEDs as they are; the command loop then puts
// LED 1 out on its next pass.
TEST_F(Main_test, after_an_overrun_the_command_loop_puts_led_1_out) {
    constexpr size_t frame = 22;
    constexpr size_t frames = 70; // past the chase's first step, to LED 1
    chip.drive_input(0, 18, true);
    chip.line(1).send("#", booted);
    // The Bluetooth module loses its link for two periods: the frame being
    // sent then stalls past its period.
    size_t bytes = 0;
    chip.line(1).on_byte = [&](uint8_t) {
        if (++bytes == frames * frame) {
            chip.drive_input(0, 18, false);
            chip.schedule(chip.now() + 2 * 589824, [this] { chip.drive_input(0, 18, true); });
        }
    };
    boot(booted + 100'000'000);
    chip.line(1).on_byte = nullptr;
    const std::string& overrun = support::overrun_message;
    const std::string sent = out(1);
    ASSERT_EQ(sent.size(), (frames + 1) * frame + overrun.size()) << "the stalled frame, then";
    EXPECT_EQ(sent.substr(sent.size() - overrun.size()), overrun);
    EXPECT_TRUE(chip.level(0, 21)) << "LED 0 dark since the chase's step at 64";
    EXPECT_TRUE(chip.level(0, 22)) << "LED 1 put out";
    const auto led1 = chip.trace().of(sim::Event::Kind::pin);
    const auto last = std::find_if(led1.rbegin(), led1.rend(),
                                   [](const sim::Event& e) { return e.a == 0 && e.b == 22; });
    ASSERT_NE(last, led1.rend());
    EXPECT_EQ(last->c, 1u);
}

TEST_F(Main_test, hash_streams_binary_even_with_ascii_stored) {
    store(default_word | ascii);
    chip.drive_input(0, 18, true);
    chip.line(1).send("#", booted);
    Host_script host(chip, 1, {{after_bytes(zero_frame_0.size()), " "}});
    boot(booted + 3'000'000);
    EXPECT_EQ(out(1), zero_frame_0);
    EXPECT_EQ(vane::asc, 1) << "restored from the stored word";
}

TEST_F(Main_test, quick_commands_override_the_hardware_until_the_menu_saves) {
    chip.drive_input(0, 18, true);
    // Ranges 2g, 4g, 6g, 1.5g; rates 50 .. 300 Hz; 50 Hz again and stream.
    chip.line(1).send("&'(%)*+,-.)#", booted);
    constexpr size_t frame = 22;
    Host_script host(chip, 1,
                     {{after_bytes(3 * frame), " "},
                      {after_bytes(0), " ", 5'000'000}, // once the run has ended
                      {after(main_screen_end), "9"},
                      {after(exiting), "#"},
                      {after_bytes(3 * frame), " "}});
    boot(booted + 15'000'000 + save_cycles);
    ASSERT_EQ(host.done(), 5u);

    const std::vector<std::pair<uint32_t, uint32_t>> ranges = {{16, 1}, {16, 0}, {31, 1},
                                                               {16, 1}, {16, 0}, {31, 0}};
    EXPECT_EQ(range_changes_after(booted), ranges) << "P1.16 first, then P0.31";
    std::vector<uint32_t> periods;
    for (const sim::Event& e : chip.trace().of(sim::Event::Kind::t0mr0)) {
        if (e.cycle > booted) {
            periods.push_back(e.a);
        }
    }
    EXPECT_EQ(periods, (std::vector<uint32_t>{1179648, 589824, 393216, 294912, 235930, 196608,
                                              1179648, 589824}))
        << "the last from the menu's exit";
    EXPECT_EQ(vane::settings_word, default_word);

    // Frame starts: three frames, the menu's text, three frames.
    const auto sent = frame_starts(1, 1); // every byte on UART1
    const size_t menu_text = main_screen({}).size() + exiting.size();
    ASSERT_EQ(sent.size(), 6 * frame + menu_text);
    for (size_t k : {frame, 2 * frame}) {
        EXPECT_NEAR(static_cast<double>(sent[k] - sent[k - frame]), 1179648, 100);
        const size_t later = 3 * frame + menu_text + k;
        EXPECT_NEAR(static_cast<double>(sent[later] - sent[later - frame]), 589824, 100);
    }
    EXPECT_EQ(out(1), zero_frame_0 + zero_frame_1 + binary_frame(2, std::vector<int>(9, 0)) +
                          main_screen({}) + exiting + zero_frame_0 + zero_frame_1 +
                          binary_frame(2, std::vector<int>(9, 0)));
}

TEST_F(Main_test, uart0_is_not_read_on_the_bluetooth_port) {
    chip.drive_input(0, 18, true);
    chip.line(0).send("#", booted);
    boot(booted + 1'000'000);
    EXPECT_EQ(out(0), banner);
    EXPECT_EQ(out(1), "");
    EXPECT_EQ(chip.read(0xE000C014, 1) & 1, 1u) << "the key still waits in UART0";
}

TEST_F(Main_test, keys_typed_as_a_run_ends_are_flushed) {
    chip.drive_input(0, 18, true);
    chip.line(1).send("#", booted);
    Host_script host(chip, 1, {{after_bytes(zero_frame_0.size()), " #"}});
    boot(booted + 3'000'000);
    EXPECT_EQ(out(1), zero_frame_0);
    bool flushed = false;
    for (const sim::Event& e : chip.trace().of(sim::Event::Kind::rx_flush)) {
        flushed = flushed || (e.a == 1 && e.b == 1);
    }
    EXPECT_TRUE(flushed) << "the second # was received, then discarded";
}

TEST_F(Main_test, settings_survive_a_power_cycle) {
    chip.line(0).send(" ", in_boot_window);
    Host_script menu(chip, 0,
                     {{after(main_screen_end), "2"},
                      {after(main_screen_end), "6"},
                      {after(main_screen_end), "9"}});
    ASSERT_EQ(boot(100'000'000), Ending::halted);
    const uint32_t saved = default_word ^ ascii ^ 0x800000;
    EXPECT_EQ(flash_word(), saved);
    out(0);

    chip.reset();
    chip.trace().clear();
    reset_firmware();
    const uint64_t start = chip.now();
    chip.line(0).send("#", start + booted);
    Host_script host(chip, 0, {{after(banner + zero_frame_0), " "}});
    boot(booted + 3'000'000);
    EXPECT_EQ(vane::settings_word, saved);
    EXPECT_EQ(vane::port, 0);
    EXPECT_EQ(vane::asc, 1);
    EXPECT_EQ(out(0), banner + zero_frame_0);
    EXPECT_TRUE(chip.trace().of(sim::Event::Kind::iap).empty()) << "nothing saved on this boot";
}

} // namespace
