// The monitor's text pane: the board's menu and messages read as on a
// terminal when the board is not streaming, and the screen-end reader that
// tells a dialogue where the board was left.
#include <gtest/gtest.h>

#include "support/board_texts.h"
#include "tools/fake_board.h"
#include "lib/menu.h"
#include "tools/vane/monitor.h"
#include "lib/stream.h"

namespace vane::tool {
namespace {

TEST(Text_pane, shows_the_menu_as_a_terminal_would) {
    Text_pane pane;
    // The tail of a run (binary bytes), then the main screen the space opened.
    pane.feed(std::string("A\x01\x02\x03\x04Z", 6));
    pane.feed(support::main_screen(support::Menu_state{}));
    std::vector<std::string> lines = pane.lines();
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "AZ") << "bytes that are not text are dropped";
    EXPECT_EQ(lines[1], "Vane V4 setup, version 1.0");
    EXPECT_EQ(lines[7], "5) Set output frequency, currently 100");
    EXPECT_EQ(lines[9], "9) Save settings and run unit");

    // The rate editor redraws its rate after a CR.
    pane.clear();
    pane.feed(support::wire("\r\nPress [i] to increase, [d] to decrease, [x] to exit\r\n") +
              "100     \r101     \r102");
    lines = pane.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Press [i] to increase, [d] to decrease, [x] to exit");
    EXPECT_EQ(lines[2], "102");

    // Only the last lines are kept.
    Text_pane small(2);
    small.feed("one\ntwo\nthree\n");
    EXPECT_EQ(small.lines(), (std::vector<std::string>{"two", "three"}));
}

// A line that goes away after some frames, as when the emulator ends: reads
// say so, and so would any write after it.
struct Closing_port final : Port {
    test::Fake_board& board;
    int reads_left;
    Closing_port(test::Fake_board& b, int reads) : board(b), reads_left(reads) {}
    void write(std::string_view bytes) override {
        if (reads_left <= 0) {
            throw Error("cannot write to fake: Input/output error");
        }
        board.write(bytes);
    }
    std::size_t read(uint8_t* buffer, std::size_t size, Millis timeout) override {
        if (reads_left-- <= 0) {
            throw Line_closed("fake: the line closed (the other side hung up)");
        }
        return board.read(buffer, size, timeout);
    }
    Clock::time_point now() const override { return board.now(); }
    std::string name() const override { return "fake"; }
};

TEST(Monitor, a_line_that_closes_is_reported_with_the_summary) {
    test::Fake_board board;
    Closing_port port(board, 40);
    Active_run run = start_run(port, Run_options{});
    volatile std::sig_atomic_t never = 0;
    try {
        monitor(port, run, never);
        ADD_FAILURE() << "no error";
    } catch (const Run_failed& e) {
        EXPECT_STREQ(e.what(), "fake: the line closed (the other side hung up)");
        EXPECT_GT(e.summary.counts.frames, 0u);
    }
}

TEST(Menu_screens, where_the_text_leaves_the_board) {
    const std::pair<std::string, Screen> cases[] = {
        {support::main_screen(support::Menu_state{}), Screen::main},
        {support::channel_list({true, false, true, false, false, false, false, false, true}),
         Screen::channels},
        {support::wire("\r\nSet to:\r\n1) 1.5g\r\n2) 2g\r\n3) 4g\r\n4) 6g\r\n"), Screen::range},
        {support::wire("\r\nPress [i] to increase, [d] to decrease, [x] to exit\r\n") + "100",
         Screen::rate},
        {"     \r101     \r102", Screen::rate},
        {support::exiting, Screen::unknown},
        {"", Screen::unknown},
        {"123", Screen::unknown}, // digits alone could be anything
        {std::string("A\x00\x05Z", 4), Screen::unknown},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(screen_at_end(text), want) << text;
    }
}

} // namespace
} // namespace vane::tool
