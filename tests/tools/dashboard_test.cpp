// The dashboard's pieces that need no board or browser: who may use it (the
// listen address, Host, Origin and token checks) and the feed that hands
// each page every frame once, in batches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "lib/board_access.h"
#include "lib/options.h"
#include "tools/fake_board.h"
#include "tools/vane/dashboard/access.h"
#include "tools/vane/dashboard/board.h"
#include "tools/vane/dashboard/dashboard.h"
#include "tools/vane/dashboard/feed.h"
#include "tools/vane/dashboard/motion.h"

namespace vane::tool {
namespace {

TEST(Dashboard_listen, parses_host_and_port_or_says_what_is_wrong) {
    struct Case {
        std::string text, host;
        int port;
        std::string error; // empty: parses
    };
    const Case cases[] = {
        {"127.0.0.1:8000", "127.0.0.1", 8000, ""},
        {"localhost:0", "localhost", 0, ""},
        {"[::1]:65535", "[::1]", 65535, ""},
        {"0.0.0.0:80", "0.0.0.0", 80, ""},
        {"8000", "", 0, "needs HOST:PORT"},
        {":8000", "", 0, "needs HOST:PORT"},
        {"127.0.0.1:", "", 0, "from 0 to 65535 (not '')"},
        {"127.0.0.1:65536", "", 0, "from 0 to 65535 (not '65536')"},
        {"127.0.0.1:-1", "", 0, "from 0 to 65535"},
        {"127.0.0.1:80x", "", 0, "from 0 to 65535"},
        {"::1:80", "", 0, "IPv6 address in brackets"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto a = parse_listen(c.text, error);
        if (c.error.empty()) {
            ASSERT_TRUE(a) << c.text << ": " << error;
            EXPECT_EQ(a->host, c.host);
            EXPECT_EQ(a->port, c.port);
        } else {
            EXPECT_FALSE(a) << c.text;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
        }
    }
}

TEST(Dashboard_access, only_its_own_address_its_own_pages_and_the_token) {
    const std::string token = random_token();
    ASSERT_EQ(token.size(), 48u);
    EXPECT_NE(random_token(), token);
    Access access(token, {"127.0.0.1", 8123});
    EXPECT_EQ(access.url(), "http://127.0.0.1:8123/?token=" + token);
    const std::string other(token.size(), '0');
    struct Case {
        std::string host, origin, token;
        bool page_file;
        std::string refusal; // empty: allowed
    };
    const Case cases[] = {
        {"127.0.0.1:8123", "", token, false, ""},
        {"localhost:8123", "", token, false, ""},
        {"LocalHost:8123", "", token, false, ""},
        {"[::1]:8123", "", token, false, ""},
        {"127.0.0.1:8123", "http://127.0.0.1:8123", token, false, ""},
        {"localhost:8123", "http://localhost:8123", token, false, ""},
        {"127.0.0.1:8123", "", "", true, ""}, // the page's files need no token
        // DNS rebinding: another name, or this name at another port.
        {"attacker.example:8123", "", token, false, "Host header"},
        {"127.0.0.1:8124", "", token, false, "Host header"},
        {"127.0.0.1", "", token, false, "Host header"},
        {"", "", token, false, "Host header"},
        {"attacker.example:8123", "", "", true, "Host header"},
        // Another page in the same browser.
        {"127.0.0.1:8123", "http://attacker.example", token, false, "other web pages"},
        {"127.0.0.1:8123", "http://localhost:8123", token, false, "other web pages"},
        {"127.0.0.1:8123", "null", token, false, "other web pages"},
        {"127.0.0.1:8123", "", "", false, "token"},
        {"127.0.0.1:8123", "", other, false, "token"},
        {"127.0.0.1:8123", "", token.substr(1), false, "token"},
        {"127.0.0.1:8123", "", token + "0", false, "token"},
    };
    for (const Case& c : cases) {
        auto refusal = access.check(c.host, c.origin, c.token, !c.page_file);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refusal) << c.host << " " << c.origin << ": " << refusal->text;
        } else {
            ASSERT_TRUE(refusal) << c.host << " " << c.origin << " " << c.token;
            EXPECT_EQ(refusal->status, 403);
            EXPECT_NE(refusal->text.find(c.refusal), std::string::npos) << refusal->text;
            EXPECT_EQ(refusal->text.find(token), std::string::npos) << "a refusal shows the token";
        }
    }
}

TEST(Dashboard_access, on_every_interface_any_host_but_still_the_token_and_the_origin) {
    Access access("abc", {"0.0.0.0", 9000});
    EXPECT_TRUE(access.any_host());
    EXPECT_EQ(access.url(), "http://127.0.0.1:9000/?token=abc");
    EXPECT_FALSE(access.check("192.0.2.7:9000", "http://192.0.2.7:9000", "abc", true));
    EXPECT_TRUE(access.check("192.0.2.7:9000", "", "abd", true));
    EXPECT_TRUE(access.check("192.0.2.7:9000", "http://attacker.example", "abc", true));
}

// The page's numbers are checked by `vane set`'s rules: none is cut to an
// int first (4294967396 would be 100 Hz), and the refusal is `vane set`'s own.
TEST(Dashboard_settings, the_form_is_checked_as_vane_set_checks_it) {
    struct Case {
        std::string body;
        std::string error; // empty: taken
        std::optional<int> rate;
    };
    const Case cases[] = {
        {R"({"rate": 100})", "", 100},
        {R"({"rate": 2047, "range": "6g"})", "", 2047},
        {R"({"rate": 4294967396})",
         "rate must be a whole number from 10 to 2047 Hz (not '4294967396')",
         {}},
        {R"({"rate": 18446744073709551716})", "from 10 to 2047 Hz", {}},
        {R"({"rate": -4294967196})", "(not '-4294967196')", {}},
        {R"({"rate": 100.5})", "(not '100.5')", {}},
        {R"({"rate": 100.0})", "(not '100.0')", {}},
        {R"({"rate": 9})", "(not '9')", {}},
        {R"({"rate": "100"})", "the setting 'rate' has the wrong type", {}},
        {R"({"rate": true})", "wrong type", {}},
        {R"({"range": 2})", "the setting 'range' has the wrong type", {}},
        {R"({"gain": 3})", "there is no setting 'gain'", {}},
        {R"([100])", "not a JSON object", {}},
        {R"({"rate": )", "not a JSON object", {}},
    };
    for (const Case& c : cases) {
        std::string error;
        auto change = settings_change(c.body, error);
        if (c.error.empty()) {
            ASSERT_TRUE(change) << c.body << ": " << error;
            EXPECT_EQ(change->rate, c.rate) << c.body;
        } else {
            EXPECT_FALSE(change) << c.body;
            EXPECT_NE(error.find(c.error), std::string::npos) << c.body << ": " << error;
        }
    }
    // Word for word what `vane set --rate 4294967396` says, naming the field
    // as the JSON does.
    std::string from_page, from_set;
    settings_change(R"({"rate": 4294967396})", from_page);
    Set_options o;
    o.rate = "4294967396";
    parse_set_options(o, from_set);
    EXPECT_EQ("--" + from_page, from_set);
}

Run_frame frame(uint64_t index, std::initializer_list<uint16_t> values) {
    Run_frame f{index, {}};
    f.frame.counter = static_cast<uint16_t>(index % counter_modulus);
    for (uint16_t v : values) {
        f.frame.values[f.frame.count++] = v;
    }
    return f;
}

TEST(Dashboard_feed, each_reader_gets_every_frame_of_the_current_run_once_grouped_by_run) {
    Feed feed(8);
    Run_info first{1, {"magx", "yaw"}, 100};
    feed.update([&](Board_status& s) { s.run = first; });
    std::vector<Run_frame> frames{frame(0, {10, 20}), frame(1, {11, 21})};
    feed.add(first, frames, {});

    Reader early = feed.reader();
    auto tick = nlohmann::json::parse(feed.take(early));
    EXPECT_EQ(tick["status"]["run"]["id"], 1);
    ASSERT_EQ(tick["frames"].size(), 1u);
    EXPECT_EQ(tick["frames"][0]["channels"], nlohmann::json({"magx", "yaw"}));
    EXPECT_EQ(tick["frames"][0]["rate"], 100);
    EXPECT_EQ(tick["frames"][0]["index"], nlohmann::json({0, 1}));
    EXPECT_EQ(tick["frames"][0]["values"], nlohmann::json({{10, 11}, {20, 21}}));
    EXPECT_EQ(feed.take(early), "") << "nothing new, nothing sent";

    // A lost frame keeps its place in the index; a new run comes as its own chunk.
    Run_info second{2, {"accz"}, 523};
    std::vector<Run_frame> more{frame(3, {12, 22})};
    feed.add(first, more, {});
    feed.update([&](Board_status& s) { s.run = second; });
    std::vector<Run_frame> next{frame(0, {7}), frame(1, {8})};
    feed.add(second, next, {});
    tick = nlohmann::json::parse(feed.take(early));
    ASSERT_EQ(tick["frames"].size(), 2u);
    EXPECT_EQ(tick["frames"][0]["run"], 1);
    EXPECT_EQ(tick["frames"][0]["index"], nlohmann::json({3}));
    EXPECT_EQ(tick["frames"][1]["run"], 2);
    EXPECT_EQ(tick["frames"][1]["seq"], 3);
    EXPECT_EQ(tick["frames"][1]["values"], nlohmann::json({{7, 8}}));
    EXPECT_EQ(tick["status"]["run"]["id"], 2);

    // A page that opens now starts at the current run; one that resumes, where it was.
    Reader late = feed.reader();
    tick = nlohmann::json::parse(feed.take(late));
    ASSERT_EQ(tick["frames"].size(), 1u);
    EXPECT_EQ(tick["frames"][0]["run"], 2);
    EXPECT_EQ(tick["frames"][0]["counter"], nlohmann::json({0, 1}));
    Reader resumed = feed.reader(4);
    tick = nlohmann::json::parse(feed.take(resumed));
    EXPECT_EQ(tick["frames"][0]["counter"], nlohmann::json({1}));
}

TEST(Dashboard_feed, a_reader_that_falls_behind_is_told_how_many_frames_it_missed) {
    Feed feed(4);
    Run_info run{1, {"magx"}, 1920};
    feed.update([&](Board_status& s) { s.run = run; });
    Reader r = feed.reader();
    std::vector<Run_frame> frames;
    for (uint64_t i = 0; i < 10; ++i) {
        frames.push_back(frame(i, {static_cast<uint16_t>(i)}));
    }
    feed.add(run, frames, {});
    auto tick = nlohmann::json::parse(feed.take(r));
    EXPECT_EQ(tick["missed"], 6);
    EXPECT_EQ(tick["frames"][0]["index"], nlohmann::json({6, 7, 8, 9}));
    // A batch has a size limit; the rest follows in the next.
    std::vector<Run_frame> three{frame(10, {0}), frame(11, {0}), frame(12, {0})};
    feed.add(run, three, {});
    tick = nlohmann::json::parse(feed.take(r, 2));
    EXPECT_EQ(tick["frames"][0]["index"], nlohmann::json({10, 11}));
    tick = nlohmann::json::parse(feed.take(r, 2));
    EXPECT_EQ(tick["frames"][0]["index"], nlohmann::json({12}));
    EXPECT_EQ(tick["missed"], 6);
}

// The fake board behind a line that can be held: once the board thread has
// written with `hold_on_write` set (only a command it carries out writes
// during a run), reads wait while `hold` is, so that the command stays under
// way for as long as the test needs.
struct Held_port final : Port {
    test::Fake_board board;
    std::atomic<bool> hold_on_write{false}, hold{false}, waiting{false};
    void write(std::string_view bytes) override {
        hold = hold || hold_on_write;
        board.write(bytes);
    }
    std::size_t read(uint8_t* buffer, std::size_t size, Millis timeout) override {
        while (hold) {
            waiting = true;
            std::this_thread::sleep_for(Millis(1)); // until the test lets go
        }
        waiting = false;
        return board.read(buffer, size, timeout);
    }
    Clock::time_point now() const override { return board.now(); }
    std::string name() const override { return "fake"; }
};

TEST(Dashboard_board, a_command_while_another_is_under_way_is_told_what_that_one_does) {
    auto held = std::make_unique<Held_port>();
    Held_port& port = *held;
    Feed feed;
    auto board = Board_access::on(std::move(held), Millis(2000));
    Board_session session(*board, feed, testing::TempDir());
    session.start();
    for (int i = 0; i < 5000 && feed.status().state != Board_state::streaming; ++i) {
        std::this_thread::sleep_for(Millis(1)); // the board thread's first run
    }
    ASSERT_EQ(feed.status().state, Board_state::streaming);
    port.hold_on_write = true;
    Command_result first;
    std::thread reading([&] { first = session.request({Command::Kind::read_settings, {}}); });
    for (int i = 0; i < 5000 && !port.waiting; ++i) {
        std::this_thread::sleep_for(Millis(1)); // the read under way
    }
    ASSERT_TRUE(port.waiting);
    Command_result second = session.request({Command::Kind::stop, {}});
    EXPECT_EQ(second.outcome, Command_result::Outcome::refused);
    EXPECT_EQ(second.message, "the board is busy reading the settings; try again when it is done");
    port.hold_on_write = false;
    port.hold = false;
    reading.join();
    EXPECT_EQ(first.outcome, Command_result::Outcome::done) << first.message;
    session.stop();
}

TEST(Dashboard_board, a_recording_that_cannot_be_written_is_refused_and_the_run_goes_on) {
    Feed feed;
    auto board = Board_access::on(std::make_unique<test::Fake_board>(), Millis(2000));
    Board_session session(*board, feed, "/nonexistent/vane-records");
    session.start();
    for (int i = 0; i < 5000 && feed.status().state != Board_state::streaming; ++i) {
        std::this_thread::sleep_for(Millis(1)); // the board thread's first run
    }
    Command_result r = session.request({Command::Kind::record_start, {}});
    EXPECT_EQ(r.outcome, Command_result::Outcome::refused);
    EXPECT_TRUE(r.message.starts_with("cannot write /nonexistent/vane-records/vane-")) << r.message;
    EXPECT_NE(r.message.find(".csv.json: No such file or directory"), std::string::npos)
        << r.message;
    EXPECT_EQ(feed.status().state, Board_state::streaming);
    EXPECT_FALSE(feed.status().recording.active);
    session.stop();
}

// The attitude panel either has an orientation or says why not; the units
// go on without one.
TEST(Dashboard_motion, a_run_has_an_attitude_or_says_why_not) {
    Settings all;
    all.channels = channel_names();
    Settings no_rates = all;
    no_rates.channels.resize(6); // the rate channels come last
    struct Case {
        const char* what;
        std::optional<Settings> settings;
        bool units, attitude;
        const char* note; // in the attitude's note; empty: none
    };
    const Case cases[] = {
        {"every channel", all, true, true, ""},
        {"no rate channels", no_rates, true, false, "no attitude: orientation needs"},
        {"settings not known (a broker's run before its settings)", std::nullopt, false, false,
         "no attitude: the board's settings (its range and rate) are not known"},
    };
    Motion_cli cli;
    cli.board = "no-such-board";
    cli.no_calibration = true;
    for (const Case& c : cases) {
        Run_info run;
        auto motion = run_motion(cli, "", c.settings, run);
        EXPECT_EQ(motion != nullptr, c.units) << c.what;
        EXPECT_EQ(!run.unit_names.empty(), c.units) << c.what;
        EXPECT_EQ(run.attitude, c.attitude) << c.what;
        EXPECT_TRUE(run.attitude_note.starts_with(c.note)) << c.what << ": " << run.attitude_note;
        EXPECT_EQ(run.attitude_note.empty(), std::string_view(c.note).empty()) << c.what;
        if (motion) {
            Run_frame frame;
            frame.frame.count = static_cast<uint8_t>(c.settings->channels.size());
            frame.frame.values.fill(512);
            fill_motion(*motion, frame);
            EXPECT_EQ(frame.attitude[0] != 0 || frame.attitude[1] != 0 || frame.attitude[2] != 0 ||
                          frame.attitude[3] != 0,
                      c.attitude)
                << c.what << ": a quaternion only with an attitude";
        }
    }
}

} // namespace
} // namespace vane::tool
