// The monitor's text pane: the board's menu and messages read as on a
// terminal when the board is not streaming, and the screen-end reader that
// tells a dialogue where the board was left.
#include <gtest/gtest.h>

#include "lib/menu.h"
#include "lib/text_counts.h"
#include "support/board_texts.h"
#include "support/frames.h"
#include "tools/fake_board.h"
#include "tools/vane/log_run.h"
#include "tools/vane/monitor.h"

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
        monitor(*test::reading(port, run), never);
        ADD_FAILURE() << "no error";
    } catch (const Run_failed& e) {
        EXPECT_STREQ(e.what(), "fake: the line closed (the other side hung up)");
        EXPECT_GT(e.summary.counts.frames, 0u);
    }
}

// Reads as the monitor sees them: each either completes frames or brings
// other bytes.
struct Reads {
    Decoder decoder{Format::binary, 2};
    Text_counts shown;
    void read(std::string_view bytes) {
        std::vector<Frame> frames;
        decoder.feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, frames);
        if (frames.empty()) {
            shown.text(decoder, bytes);
        } else {
            shown.frames();
        }
    }
    std::string frames(unsigned from, unsigned count) {
        std::string out;
        for (unsigned c = from; c < from + count; ++c) {
            out += support::binary_frame(c, {1, 2});
        }
        return out;
    }
};

TEST(Monitor, the_boards_own_text_between_runs_is_no_resync) {
    const std::string menu = support::main_screen(support::Menu_state{});
    const std::string rate_editor =
        support::wire("\r\nPress [i] to increase, [d] to decrease, [x] to exit\r\n") +
        "100     \r101";
    // Where a stop cut the last frame short.
    const std::string cut = support::binary_frame(5, {1, 2}).substr(0, 3);
    const std::string more_frames = "(frames 0 to 2 of a new run)";
    struct Case {
        const char* what;
        std::string with_frames;        // what follows frames 0 to 4 in their read
        std::vector<std::string> reads; // then
        uint64_t resyncs;               // shown
    };
    const Case cases[] = {
        {"the menu after a stop, in two reads",
         "",
         {cut + menu.substr(0, 100), menu.substr(100)},
         0},
        {"the menu's start in the read of the last frames",
         cut + menu.substr(0, 60),
         {menu.substr(60)},
         0},
        {"the rate editor", "", {menu, rate_editor}, 0},
        {"the menu left", "", {menu, support::wire("Exiting...\r\n")}, 0},
        {"noise", "", {"\x01\x02noise\xff"}, 1},
        {"noise, a run, then the menu", "", {"noise", more_frames, menu}, 1},
        {"noise in the read of the last frames", "noise", {"more noise"}, 1},
    };
    for (const Case& c : cases) {
        Reads r;
        r.read(r.frames(0, 5) + c.with_frames);
        for (const std::string& bytes : c.reads) {
            r.read(bytes == more_frames ? r.frames(0, 3) : bytes);
        }
        Decoder_counts shown = r.shown.counts(r.decoder);
        EXPECT_EQ(shown.resyncs, c.resyncs) << c.what;
        EXPECT_GT(r.decoder.counts().resyncs, 0u) << c.what << ": the decoder skipped them";
        if (c.resyncs == 0) {
            EXPECT_EQ(shown.bytes_skipped, 0u) << c.what;
        }
    }
}

// The same through the monitor: a board that ends its run with its menu.
TEST(Monitor, a_run_that_ends_in_the_menu_counts_no_resync) {
    test::Fake_board board;
    board.stop_after_frames = true;
    board.run_frames = 50;
    board.run_end_text = support::main_screen(support::Menu_state{});
    Active_run run = start_run(board, Run_options{});
    volatile std::sig_atomic_t never = 0;
    try {
        monitor(*test::reading(board, run), never);
        ADD_FAILURE() << "no error";
    } catch (const Run_failed& e) {
        EXPECT_NE(std::string(e.what()).find("answered with its menu"), std::string::npos)
            << e.what();
        EXPECT_EQ(e.summary.counts.frames, 50u);
        EXPECT_EQ(e.summary.counts.resyncs, 0u);
        EXPECT_EQ(e.summary.counts.bytes_skipped, 0u);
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
