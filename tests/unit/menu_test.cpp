// The configuration menu driven by a scripted host on UART1 (the load-time
// port): every screen byte for byte, and what each edit leaves in the saved
// settings word.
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
#include "menu/menu.h"
#include "settings/settings.h"

namespace {

using support::exiting;
using support::main_screen;
using support::main_screen_end;
using support::Menu_state;
using test::after;
using test::Host_script;

using support::default_word;

uint32_t with_rate(uint32_t word, uint32_t rate) {
    return (word & ~(0x7FFu << 12)) | (rate << 12);
}

struct Menu_test : Firmware_test {
    // Opens the menu on `word`; each entry of `keys` is typed once the main
    // screen has been printed (and its flush done).
    void menu(uint32_t word, const std::vector<std::string>& keys) {
        std::vector<test::Step> steps;
        for (const std::string& k : keys) {
            steps.push_back({after(main_screen_end), k});
        }
        menu_steps(word, steps);
    }
    void menu_steps(uint32_t word, const std::vector<test::Step>& steps) {
        Host_script host(chip, 1, steps);
        const auto ending = run(
            [word] {
                test::board_up(word);
                vane::config_menu();
            },
            2'000'000'000);
        EXPECT_EQ(ending, Ending::returned);
        test::drain(chip);
        EXPECT_EQ(host.done(), steps.size()) << "the menu stopped asking";
    }

    uint32_t flash_word() { return test::stored_word(chip); }

    uint32_t last_t0mr0() { return chip.trace().of(sim::Event::Kind::t0mr0).back().a; }
};

struct Screen_case {
    const char* name;
    uint32_t word;
    Menu_state screen;
};

struct Main_screen_test : Menu_test, testing::WithParamInterface<Screen_case> {};

TEST_P(Main_screen_test, shows_the_flags_the_stored_range_and_port_and_the_rate) {
    const Screen_case& c = GetParam();
    menu(c.word, {"9"});
    EXPECT_EQ(out(1), main_screen(c.screen) + exiting);
    EXPECT_EQ(out(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Menu, Main_screen_test,
    testing::Values(Screen_case{"defaults", default_word, {}},
                    Screen_case{
                        "ascii_auto_2g_2047_serial", 0x7FF700, {true, true, "2g", 2047, false}},
                    Screen_case{"binary_4g_10_serial", 0xA800, {false, false, "4g", 10, false}},
                    Screen_case{"6g_50_bluetooth", 0x832C00, {false, false, "6g", 50, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Menu_test, leds_are_lit_while_open_and_exit_saves_and_applies) {
    menu(with_rate(default_word, 50), {"9"});
    std::vector<std::pair<uint32_t, uint32_t>> leds; // (pin, level)
    for (const sim::Event& e : chip.trace().of(sim::Event::Kind::pin)) {
        if ((e.a == 0 && (e.b == 21 || e.b == 22)) || (e.a == 1 && e.b == 19)) {
            leds.emplace_back(e.b, e.c);
        }
    }
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{21, 0}, {22, 0}, {19, 0},
                                                                 {21, 1}, {22, 1}, {19, 1}};
    ASSERT_GE(leds.size(), expected.size());
    EXPECT_EQ(std::vector(leds.end() - 6, leds.end()), expected);
    EXPECT_EQ(chip.trace().of(sim::Event::Kind::iap).size(), 4u);
    EXPECT_EQ(flash_word(), with_rate(default_word, 50));
    EXPECT_EQ(last_t0mr0(), 58982400u / 50);
}

TEST_F(Menu_test, exit_puts_the_leds_out_then_saves_then_applies_then_says_so) {
    menu(with_rate(default_word, 50), {"9"});
    // What the board did, in trace order, once the exit key reached it.
    const auto& all = chip.trace().events();
    auto key = std::find_if(all.begin(), all.end(), [](const sim::Event& e) {
        return e.kind == sim::Event::Kind::rx && e.b == '9';
    });
    ASSERT_NE(key, all.end());
    std::string steps;
    for (auto e = key; e != all.end(); ++e) {
        if (e->kind == sim::Event::Kind::pin) {
            steps += "led ";
        } else if (e->kind == sim::Event::Kind::iap) {
            steps += "iap ";
        } else if (e->kind == sim::Event::Kind::t0mr0) {
            steps += "rate ";
        } else if (e->kind == sim::Event::Kind::tx && e->b == 'E') {
            steps += "Exiting";
        }
    }
    EXPECT_EQ(steps, "led led led iap iap iap iap rate Exiting");
}

TEST_F(Menu_test, sub_screens_byte_for_byte) {
    menu(default_word, {"1x", "4q2", "5dix", "9"});
    const std::string list_all_on =
        support::channel_list({true, true, true, true, true, true, true, true, true});
    const std::string range = "\r\r\nSet to:\r\r\n1) 1.5g\r\r\n2) 2g\r\r\n3) 4g\r\r\n4) 6g\r\r\n";
    const std::string rate = "\r\r\nPress [i] to increase, [d] to decrease, [x] to exit\r\r\n"
                             "100     \r99     \r100";
    EXPECT_EQ(out(1), main_screen({}) + list_all_on + main_screen({}) + range +
                          main_screen({.range = "2g"}) + rate + main_screen({.range = "2g"}) +
                          exiting);
}

TEST_F(Menu_test, toggling_a_channel_reprints_the_list) {
    menu(default_word, {"13x", "9"});
    const std::string sent = out(1);
    EXPECT_NE(sent.find("3) Magneto Z = off\r\r\n4) Accel X = on\r\r\n"), std::string::npos);
    EXPECT_EQ(vane::magz_on, 0);
    EXPECT_EQ(flash_word(), default_word & ~(1u << 24));
}

struct Edit_case {
    const char* name;
    uint32_t word;
    std::vector<std::string> keys;
    uint32_t saved;
};

struct Edit_test : Menu_test, testing::WithParamInterface<Edit_case> {};

TEST_P(Edit_test, saves_the_edited_word) {
    const Edit_case& c = GetParam();
    menu(c.word, c.keys);
    EXPECT_EQ(vane::settings_word, c.saved);
    EXPECT_EQ(flash_word(), c.saved);
    const int rate = static_cast<int>((c.saved >> 12) & 0x7FF);
    EXPECT_EQ(vane::freq, rate);
    EXPECT_EQ(last_t0mr0(), 58982400u / rate);
    EXPECT_EQ(vane::asc, (c.saved >> 8) & 1);
    EXPECT_EQ(vane::auto_run, (c.saved >> 9) & 1);
    EXPECT_EQ(vane::BT_active, (c.saved >> 23) & 1);
}

std::vector<Edit_case> edit_cases() {
    std::vector<Edit_case> cases = {
        {"output_mode", default_word, {"2", "9"}, default_word ^ 0x100},
        {"auto_run", default_word, {"3", "9"}, default_word ^ 0x200},
        {"port_setting", default_word, {"6", "9"}, default_word ^ 0x800000},
        {"unknown_key", default_word, {"7", "9"}, default_word},
        {"range_2g", default_word, {"42", "9"}, 0x018644FF},
        {"range_4g_after_a_dropped_key", default_word, {"4x3", "9"}, 0x018648FF},
        {"range_6g_keeps_top_bits", 0x7E8640FF, {"44", "9"}, 0x7E864CFF},
        {"range_1g5_clears_top_bits", 0x7E864CFF, {"41", "9"}, 0x008640FF},
        {"rate_up_twice", default_word, {"5iix", "9"}, with_rate(default_word, 102)},
        {"rate_other_key_no_change", default_word, {"5qx", "9"}, default_word},
        {"rate_d_at_10", with_rate(default_word, 10), {"5dx", "9"}, with_rate(default_word, 10)},
        {"rate_d_at_11", with_rate(default_word, 11), {"5dx", "9"}, with_rate(default_word, 10)},
        // Written back unchanged, floor or not; the mask still clears bits 25-31.
        {"rate_x_first_below_10", with_rate(0x7E8640FF, 5), {"5x", "9"}, with_rate(0x008640FF, 5)},
        // The rate field ends at 2047: further increases keep it there, and the
        // port bit and top byte stay intact.
        {"rate_stops_at_2047",
         with_rate(default_word, 2046),
         {"5iiix", "9"},
         with_rate(default_word, 2047)},
    };
    for (uint32_t row = 0; row < 9; ++row) {
        const uint32_t bits[9] = {1u << 0, 1u << 1, 1u << 24, 1u << 2, 1u << 3,
                                  1u << 4, 1u << 5, 1u << 6,  1u << 7};
        cases.push_back({"channel",
                         default_word,
                         {"1" + std::string(1, static_cast<char>('1' + row)) + "x", "9"},
                         default_word ^ bits[row]});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Menu, Edit_test, testing::ValuesIn(edit_cases()), [](const auto& info) {
    return std::string(info.param.name) + "_" + std::to_string(info.index);
});

TEST_F(Menu_test, port_setting_changes_the_screen_but_not_the_port) {
    menu(default_word, {"6", "9"});
    EXPECT_EQ(out(1), main_screen({}) +
                          "Please exit the config menu and restart your Vane for this setting to "
                          "take effect.\r\r\n" +
                          main_screen({.bluetooth = false}) + exiting);
    EXPECT_EQ(out(0), "");
    EXPECT_EQ(vane::port, 1);
}

TEST_F(Menu_test, keys_typed_before_the_main_screen_waits_are_flushed) {
    // "2" arrives while the main screen is still being printed.
    menu_steps(default_word, {{test::after_bytes(1), "2"}, {after(main_screen_end), "9"}});
    EXPECT_EQ(vane::settings_word, default_word);
    EXPECT_EQ(out(1), main_screen({}) + exiting);
    const auto flushes = chip.trace().of(sim::Event::Kind::rx_flush);
    ASSERT_FALSE(flushes.empty());
    EXPECT_EQ(flushes.front().a, 1u);
    EXPECT_EQ(flushes.front().b, 1u) << "the key was received, then discarded";
}

} // namespace
