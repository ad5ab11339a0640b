// Menu screens as the board sends them, the `set` options, and whole menu
// dialogues against the fake board.
#include <gtest/gtest.h>

#include "lib/dialogue.h"
#include "lib/options.h"
#include "support/board_texts.h"
#include "tools/fake_board.h"
#include "tools/vane/log_run.h"

namespace vane::tool {
namespace {

using test::Fake_board;
using test::String_sink;

// The main screen byte for byte as the board's formatter sends it.
const std::string main_screen_bytes = support::main_screen(
    {.ascii = true, .auto_run = false, .range = "4g", .freq = 2047, .bluetooth = false});

TEST(Menu_screens, main_screen) {
    std::string before, error;
    auto s = parse_main_screen("tail of a run" + main_screen_bytes, before, error);
    ASSERT_TRUE(s) << error;
    EXPECT_TRUE(s->ascii);
    EXPECT_FALSE(s->auto_run);
    EXPECT_EQ(s->range, 2);
    EXPECT_EQ(s->rate, 2047);
    EXPECT_FALSE(s->bluetooth);
    EXPECT_EQ(before, "tail of a run\r\r\n");
}

TEST(Menu_screens, main_screen_with_anything_off_is_refused) {
    const std::pair<const char*, const char*> edits[] = {
        {"curerntly ASCII", "currently ASCII"}, // the board's spelling is the one to expect
        {"ASCII", "ascii"},
        {"4g", "5g"},
        {"2047", "2O47"},
        {"2047", "-5"},
        {"Serial TTL", "Serial"},
        {"version 1.0", "version 1.1"},
        {"========================================", "======"},
        {"9) Save", "8) Save"},
    };
    for (auto [from, to] : edits) {
        std::string text = main_screen_bytes;
        text.replace(text.find(from), std::strlen(from), to);
        std::string before, error;
        EXPECT_FALSE(parse_main_screen(text, before, error)) << to;
        EXPECT_FALSE(error.empty());
    }
}

TEST(Menu_screens, channel_list) {
    const std::string text =
        support::channel_list({true, false, true, false, false, true, false, false, true});
    std::string before, error;
    auto set = parse_channel_list(text, before, error);
    ASSERT_TRUE(set) << error;
    EXPECT_EQ(channel_names(*set, ","), "magx,magz,accz,yaw");

    std::string swapped = text;
    swapped.replace(swapped.find("Pitch"), 5, "Roll ");
    EXPECT_FALSE(parse_channel_list(swapped, before, error));
}

TEST(Menu_screens, rate_editor_keys) {
    EXPECT_EQ(rate_keys(100, 103), "iii");
    EXPECT_EQ(rate_keys(100, 98), "dd");
    EXPECT_EQ(rate_keys(100, 100), "");
    EXPECT_EQ(rate_keys(0, 10), "i"); // a stored rate below the floor jumps to 10
    EXPECT_EQ(rate_keys(10, 2047).size(), 2037u);
    EXPECT_EQ(rate_after(10, 'd'), 10);
    EXPECT_EQ(rate_after(11, 'd'), 10);
    EXPECT_EQ(rate_after(2047, 'i'), 2047);
}

TEST(Set_options, refused_before_the_board_is_touched) {
    struct Case {
        Set_options options;
        const char* error;
    };
    auto with = [](auto edit) {
        Set_options o;
        edit(o);
        return o;
    };
    const Case cases[] = {
        {with([](Set_options&) {}), "nothing to set"},
        {with([](Set_options& o) { o.rate = "9"; }),
         "--rate must be a whole number from 10 to 2047 Hz (not '9')"},
        {with([](Set_options& o) { o.rate = "2048"; }), "from 10 to 2047 Hz (not '2048')"},
        // Numbers that an int would wrap or cut to a rate in range.
        {with([](Set_options& o) { o.rate = "4294967396"; }), "(not '4294967396')"},
        {with([](Set_options& o) { o.rate = "-4294967196"; }), "(not '-4294967196')"},
        {with([](Set_options& o) { o.rate = "100.5"; }), "(not '100.5')"},
        {with([](Set_options& o) { o.rate = "1e2"; }), "(not '1e2')"},
        {with([](Set_options& o) { o.rate = "+100"; }), "(not '+100')"},
        {with([](Set_options& o) { o.rate = " 100"; }), "(not ' 100')"},
        {with([](Set_options& o) { o.range = "3g"; }), "--range must be one of 1.5g, 2g, 4g, 6g"},
        {with([](Set_options& o) { o.output = "hex"; }), "--output must be one of binary, ascii"},
        {with([](Set_options& o) { o.auto_run = "yes"; }), "--auto-run must be one of off, on"},
        {with([](Set_options& o) { o.port = "usb"; }), "--port must be one of serial, bluetooth"},
        {with([](Set_options& o) { o.channels = "magx,gyro"; }), "unknown channel 'gyro'"},
        {with([](Set_options& o) { o.channels = "magx,magx"; }), "named twice"},
        {with([](Set_options& o) { o.channels = "magx,"; }), "unknown channel ''"},
        {with([](Set_options& o) {
             o.channels = "magx";
             o.enable = "yaw";
         }),
         "does not go with"},
        {with([](Set_options& o) {
             o.enable = "yaw,roll";
             o.disable = "roll";
         }),
         "'roll' is both"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_set_options(c.options, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

Board_settings from_fake(const Fake_board::Settings& f) {
    Board_settings s;
    for (unsigned i = 0; i < 9; ++i) {
        s.channels[i] = f.channels[i];
    }
    s.ascii = f.ascii;
    s.auto_run = f.auto_run;
    s.range = f.range;
    s.rate = f.rate;
    s.bluetooth = f.bluetooth;
    return s;
}

bool same(const Board_settings& a, const Board_settings& b) {
    return a.channels == b.channels && a.ascii == b.ascii && a.auto_run == b.auto_run &&
           a.range == b.range && a.rate == b.rate && a.bluetooth == b.bluetooth;
}

TEST(Dialogue, reads_the_settings_and_leaves_with_nine) {
    Fake_board board;
    board.s.channels = {true, false, true, false, false, true, false, false, true};
    board.s.range = 3;
    board.s.rate = 250;
    Dialogue d(board);
    Board_settings s = d.read();
    d.leave();
    EXPECT_TRUE(same(s, from_fake(board.s)));
    EXPECT_EQ(board.keys, " 1x9");
    EXPECT_EQ(board.saves, 1);
}

TEST(Dialogue, set_changes_every_field_with_the_fewest_keys) {
    Fake_board board;
    Set_options o;
    o.channels = "magy,pitch";
    o.output = "ascii";
    o.auto_run = "on";
    o.range = "2g";
    o.rate = "97";
    o.port = "serial";
    std::string error;
    auto change = parse_set_options(o, error);
    ASSERT_TRUE(change) << error;

    Dialogue d(board);
    Board_settings now = d.read();
    Board_settings want = apply(now, *change);
    d.change(now, want);
    d.leave();
    EXPECT_TRUE(same(from_fake(board.s), want));
    EXPECT_EQ(channel_names(want.channels, ","), "magy,pitch");
    // Channels 1, 3-6, 8, 9 toggled off; the rest one key per field.
    EXPECT_EQ(board.keys, " 1x"
                          "1134568"
                          "9x"
                          "2"
                          "3"
                          "42"
                          "5ddd"
                          "x"
                          "6"
                          "9");
}

TEST(Dialogue, enable_and_disable_touch_only_their_channels) {
    Fake_board board;
    board.s.channels = {true, true, true, false, false, false, false, false, false};
    Set_options o;
    o.enable = "yaw";
    o.disable = "magy";
    o.rate = "2047";
    std::string error;
    Dialogue d(board);
    Board_settings now = d.read();
    Board_settings want = apply(now, *parse_set_options(o, error));
    d.change(now, want);
    d.leave();
    EXPECT_EQ(channel_names(from_fake(board.s).channels, ","), "magx,magz,yaw");
    EXPECT_EQ(board.s.rate, 2047);
    EXPECT_EQ(std::count(board.keys.begin(), board.keys.end(), 'i'), 2047 - 100);
}

TEST(Dialogue, faults_end_in_one_error) {
    struct Case {
        const char* what;
        void (*fault)(Fake_board&);
        const char* error;
    };
    const Case cases[] = {
        {"silent board", [](Fake_board& b) { b.mute = true; }, "no answer from the board"},
        {"endless noise", [](Fake_board& b) { b.junk = true; }, "is not its menu"},
        {"wrong title",
         [](Fake_board& b) {
             b.typo_from = "Vane V4";
             b.typo_to = "Vane V5";
         },
         "unexpected menu line \"Vane V5 setup, version 1.0\""},
        {"wrong channel row",
         [](Fake_board& b) {
             b.typo_from = "Roll = ";
             b.typo_to = "Rol = ";
         },
         "unexpected menu line \"8) Rol = on\""},
        {"rate editor off by one",
         [](Fake_board& b) {
             b.typo_from = "\r101";
             b.typo_to = "\r102";
         },
         "rate editor showed"},
    };
    for (const Case& c : cases) {
        Fake_board board;
        c.fault(board);
        Dialogue d(board);
        try {
            Board_settings now = d.read();
            Board_settings want = now;
            want.rate = 105;
            d.change(now, want);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(Dialogue, enters_from_a_run_started_with_hash) {
    Fake_board board;
    board.write("#");
    uint8_t buffer[64];
    ASSERT_GT(board.read(buffer, sizeof buffer, Millis(10)), 0u); // streaming
    Dialogue d(board);
    d.read();
    // The first space stopped the run; the second opened the menu.
    EXPECT_EQ(board.keys, "#  1x");
}

// Passes everything to the board and raises `flag` once `key` has gone out,
// as a Ctrl-C would at that moment.
struct Interrupt_at final : Port {
    Fake_board& board;
    char key = 0; // none yet
    volatile std::sig_atomic_t flag = 0;
    explicit Interrupt_at(Fake_board& b) : board(b) {}
    void write(std::string_view bytes) override {
        board.write(bytes);
        if (bytes.find(key) != std::string_view::npos) {
            flag = 1;
        }
    }
    std::size_t read(uint8_t* buffer, std::size_t size, Millis timeout) override {
        return board.read(buffer, size, timeout);
    }
    Clock::time_point now() const override { return board.now(); }
    std::string name() const override { return "fake"; }
};

// Ctrl-C as `set` opens each sub-screen: what it had changed by then goes
// back before it leaves the menu (whose only exit saves), so the board keeps
// the settings it had; the error says so.
TEST(Dialogue, an_interrupted_set_puts_back_what_it_changed) {
    for (char screen : {'1', '4', '5'}) { // the channel list, the range screen, the rate editor
        Fake_board board;
        board.s.range = 1;
        const Board_settings before = from_fake(board.s);
        Interrupt_at port(board);
        Dialogue cut(port, Dialogue::default_timeout, &port.flag);
        Board_settings now = cut.read();
        Board_settings want = now;
        want.channels[0] = false;
        want.ascii = true;
        want.range = 3;
        want.rate = 2047;
        port.key = screen;
        try {
            cut.change(now, want);
            ADD_FAILURE() << screen << ": no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "interrupted; what had been changed was put back before "
                                   "leaving the menu: the board's settings are as they were")
                << screen;
        }
        EXPECT_TRUE(same(from_fake(board.s), before)) << screen;
        EXPECT_EQ(board.saves, 1) << screen;
        EXPECT_TRUE(board.keys.ends_with("9")) << screen << ": " << board.keys;

        // The board is back in its command loop: the next dialogue opens the menu at once.
        std::size_t keys_before = board.keys.size();
        Dialogue next(board);
        EXPECT_TRUE(same(next.read(), before)) << screen;
        next.leave();
        EXPECT_EQ(board.keys.substr(keys_before), " 1x9") << screen;
    }
}

// A dialogue cut short before it changed anything (or a user at a terminal)
// leaves the board in a sub-screen; the next one backs out of it.
TEST(Dialogue, the_next_dialogue_backs_out_of_the_screen_left_open) {
    for (char screen : {'1', '5'}) { // the channel list, the rate editor
        Fake_board board;
        Interrupt_at port(board);
        Dialogue cut(port, Dialogue::default_timeout, &port.flag);
        port.key = screen;
        try {
            cut.read();
            port.write(std::string(1, screen));
            cut.read_channels();
            ADD_FAILURE() << screen << ": no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(),
                         "interrupted; the board may be left in its menu, with nothing saved");
        }
        EXPECT_EQ(board.saves, 0);

        std::size_t keys_before = board.keys.size();
        Dialogue next(board);
        Board_settings read = next.read();
        next.leave();
        EXPECT_TRUE(same(read, from_fake(board.s))) << screen;
        // A space answered by the open screen, then "x" back to the main one.
        EXPECT_EQ(board.keys.substr(keys_before), " x1x9") << screen;
    }
}

// The range screen answers nothing but 1 to 4 and does not show the range in
// force: vane says where the board may be, and leaves the screen only with
// the range `set --range` asks for.
TEST(Dialogue, a_board_left_in_its_range_screen) {
    Fake_board board;
    board.s.range = 1;
    uint8_t drain[4096];
    for (char key : {' ', '4'}) {
        board.write(std::string(1, key));
        while (board.read(drain, sizeof drain, Millis(10)) > 0) {}
    }
    try {
        Dialogue(board).read();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("Its range screen answers only 1 to 4 and does not "
                                             "show the range in force: a change of the range "
                                             "leaves it with that range"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(board.s.range, 1) << "no range was chosen for the user";

    std::size_t keys_before = board.keys.size();
    Dialogue d(board);
    d.leave_range_screen_with(3);
    Board_settings s = d.read();
    d.leave();
    EXPECT_EQ(s.range, 3);
    EXPECT_EQ(board.s.range, 3);
    EXPECT_EQ(board.keys.substr(keys_before), " 41x9");
}

TEST(Log, known_values_reach_the_csv_on_virtual_time) {
    Fake_board board;
    board.s.channels = {false, true, false, false, false, true, false, false, true};
    board.values = {0, 1023, 0, 0, 0, 0x5A, 0, 0, 0x41};
    Run_options options;
    Active_run run = start_run(board, options);
    String_sink csv;
    volatile std::sig_atomic_t never = 0;
    Log_summary s = log_run(*test::reading(board, run), {5, 0, {}}, csv, never);
    EXPECT_EQ(s.counts.frames, 5u);
    EXPECT_EQ(board.keys, " 1x9# ");
    std::istringstream lines(csv.text);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "counter,host_time,magy,accz,yaw,frame_time");
    for (int n = 0; n < 5; ++n) {
        ASSERT_TRUE(std::getline(lines, line));
        std::string counter = line.substr(0, line.find(','));
        std::size_t from = line.find(',', counter.size() + 1);
        std::string values = line.substr(from, line.rfind(',') - from);
        EXPECT_EQ(counter, std::to_string(n));
        EXPECT_EQ(values, ",1023,90,65");
    }
    EXPECT_FALSE(std::getline(lines, line));
}

TEST(Log, a_board_that_stops_is_an_error) {
    for (bool overrun : {false, true}) {
        Fake_board board;
        board.stop_after_frames = true;
        board.run_frames = 3;
        if (overrun) {
            board.run_end_text = "\r\n\nToo much data.  Please lower your sample frequency\r\n\n";
        }
        Active_run run = start_run(board, {});
        String_sink csv;
        volatile std::sig_atomic_t never = 0;
        try {
            log_run(*test::reading(board, run), {100, 0, {}}, csv, never);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), overrun ? "the board stopped the run: Too much data.  Please "
                                             "lower your sample frequency"
                                           : "the board stopped sending frames on fake");
        }
    }
}

// The rate counts the intervals between frames, not the frames: five frames
// of a 100 Hz stream span four periods, the first read's frames none.
TEST(Log, the_rate_is_of_the_intervals_after_the_first_read) {
    vane::Batch batch;
    for (double t : {1.0, 1.01, 1.02, 1.03, 1.04}) {
        batch.frames.emplace_back();
        batch.host_time.push_back(t);
        batch.frame_time.push_back(t);
    }
    batch.host_time[2] = batch.host_time[3] = 1.04; // the last three came in one read
    Arrivals arrivals;
    arrivals.note(batch);
    Log_summary s;
    s.counts.frames = 5;
    arrivals.fill(s);
    EXPECT_EQ(s.frame_intervals, 4u);
    EXPECT_NE(summary_line(s).find(" 100.0 frames/s"), std::string::npos) << summary_line(s);
}

// --seconds is on the host's clock, as a real board's log counts it.
TEST(Log, the_seconds_limit_ends_the_run) {
    Fake_board board;
    Active_run run = start_run(board, {});
    String_sink csv;
    volatile std::sig_atomic_t never = 0;
    Log_summary s = log_run(*test::reading(board, run), {0, 0.3, {}}, csv, never);
    EXPECT_GT(s.counts.frames, 0u);
    EXPECT_GE(s.elapsed, 0.3);
    EXPECT_EQ(board.keys.back(), ' ') << "the run is stopped";
}

TEST(Log, a_limit_reached_in_the_first_read_keeps_the_rate_sane) {
    // Three one-channel frames arrive together; -n 2 takes two of them.
    Active_run run;
    run.channels[0] = true;
    run.format = Format::binary;
    for (char n = 0; n < 3; ++n) {
        run.first_bytes += std::string{'A', 0, n, 0, 7, 'Z'};
    }
    Fake_board board;
    String_sink csv;
    volatile std::sig_atomic_t never = 0;
    Log_summary s = log_run(*test::reading(board, run), {2, 0, {}}, csv, never);
    EXPECT_EQ(s.counts.frames, 2u);
    EXPECT_EQ(s.frame_intervals, 0u);
    EXPECT_NE(summary_line(s).find("2 frames, too few to time, 0 gaps"), std::string::npos)
        << summary_line(s);
}

TEST(Log, bytes_that_are_not_frames_end_in_an_error) {
    struct Case {
        const char* what;
        bool in_menu;
        const char* error;
    };
    const Case cases[] = {
        {"--channels names fewer channels than the board sends", false,
         "do not decode as binary frames of 1 channels"},
        {"the board sits in its menu", true, "answered with its menu"},
    };
    for (const Case& c : cases) {
        Fake_board board;
        if (c.in_menu) {
            board.write(" ");
            uint8_t screen[1024];
            while (board.read(screen, sizeof screen, Millis(10)) > 0) {}
        }
        Run_options options;
        options.channels = Channel_set{true};
        Active_run run = start_run(board, options);
        String_sink csv;
        volatile std::sig_atomic_t never = 0;
        try {
            log_run(*test::reading(board, run), {0, 30.0, {}}, csv, never);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// A face tells how a run ended by the error's type, never its words: the
// dashboard shows the board idle after an overrun, in its menu after the
// menu came instead of frames, and not answering after silence.
TEST(Read_frames, each_way_a_run_ends_by_itself_throws_its_own_type) {
    enum class Ending { overrun, silence, menu, not_frames };
    for (Ending ending : {Ending::overrun, Ending::silence, Ending::menu, Ending::not_frames}) {
        Fake_board board;
        Run_options options;
        if (ending == Ending::overrun || ending == Ending::silence) {
            board.stop_after_frames = true;
            board.run_frames = 3;
            if (ending == Ending::overrun) {
                board.run_end_text =
                    "\r\n\nToo much data.  Please lower your sample frequency\r\n\n";
            }
        } else {
            if (ending == Ending::menu) {
                board.write(" ");
                uint8_t screen[1024];
                while (board.read(screen, sizeof screen, Millis(10)) > 0) {}
            }
            options.channels = Channel_set{true}; // one channel; the board sends more
        }
        Active_run run = start_run(board, options);
        Decoder decoder(run.format, channel_count(run.channels));
        volatile std::sig_atomic_t never = 0;
        Read_loop loop{board, decoder, never, [](const std::vector<Frame>&) { return true; },
                       nullptr};
        try {
            read_frames(loop, run.first_bytes);
            ADD_FAILURE() << "no error";
        } catch (const vane::Overrun&) {
            EXPECT_EQ(ending, Ending::overrun);
        } catch (const vane::Timeout&) {
            EXPECT_EQ(ending, Ending::silence);
        } catch (const vane::In_menu&) {
            EXPECT_EQ(ending, Ending::menu);
        } catch (const vane::Not_frames& e) {
            EXPECT_EQ(ending, Ending::not_frames);
            EXPECT_EQ(std::string(e.what()).find("--"), std::string::npos)
                << "a library message names no command-line flag: " << e.what();
        }
    }
}

// The CSV's times are "%.6f" to the digit, rounding included, however large.
TEST(Log, a_rows_times_are_printfs_six_places) {
    const double times[] = {0,
                            1.5,
                            1767225600.1234565,
                            0.0000005,
                            2.5e-7,
                            -3.25,
                            1e300,
                            -1.7976931348623157e308,
                            1767225600.999999951,
                            0.1 + 0.2};
    for (double t : times) {
        char want[400];
        std::snprintf(want, sizeof want, "%.6f", t);
        EXPECT_EQ(csv_time(t), want);
    }
    Frame f;
    f.counter = 32767;
    f.count = 9;
    f.values = {1023, 0, 7, 65, 1000, 99, 512, 1, 10};
    char want[1000];
    std::snprintf(want, sizeof want, "32767,%.6f,1023,0,7,65,1000,99,512,1,10,%.6f\n", 1e300,
                  -1.7976931348623157e308);
    EXPECT_EQ(csv_row(f, 1e300, -1.7976931348623157e308), want);
}

TEST(Log, the_summary_says_whether_the_stop_opened_the_menu) {
    for (bool auto_run : {false, true}) {
        Fake_board board;
        board.s.auto_run = auto_run;
        Active_run run = start_run(board, {});
        String_sink csv;
        volatile std::sig_atomic_t never = 0;
        EXPECT_EQ(log_run(*test::reading(board, run), {3, 0, {}}, csv, never).menu_open, auto_run);
    }
}

} // namespace
} // namespace vane::tool
