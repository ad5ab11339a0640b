// The dashboard's calibration panel on a Feed filled by hand: when it
// refuses to start, and that it stops taking frames when the run ends or
// is stopped, or when frames left the feed before it took them, keeping
// what it had.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tools/vane/dashboard/calibration.h"

namespace vane::tool {
namespace {

// A board lying flat and still: every channel at mid-scale but accz, 1 g up.
std::vector<Run_frame> still_frames(uint64_t from, std::size_t count) {
    std::vector<Run_frame> out;
    for (uint64_t i = from; i < from + count; ++i) {
        Run_frame f{i, {}};
        f.frame.counter = static_cast<uint16_t>(i % counter_modulus);
        f.frame.count = 9;
        f.frame.values = {512, 512, 512, 512, 512, 760, 512, 512, 512};
        out.push_back(f);
    }
    return out;
}

void show_run(Feed& feed, const Run_info& run) {
    Settings settings;
    settings.channels = run.channels;
    settings.rate = run.rate;
    feed.update([&](Board_status& s) {
        s.state = Board_state::streaming;
        s.settings = settings;
        s.run = run;
    });
}

nlohmann::json wait_for_state(const Calibration_panel& panel, const std::string& state) {
    nlohmann::json j;
    for (int i = 0; i < 500; ++i) {
        j = nlohmann::json::parse(panel.status());
        if (j["state"] == state) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return j;
}

std::string refusal(Calibration_panel& panel, int poses) {
    try {
        panel.start(poses);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(Dashboard_calibration, refuses_to_start_without_a_run_of_all_nine_channels_and_says_why) {
    Feed feed;
    Calibration_panel panel(feed, {}, "/dev/ttyUSB0", nullptr);
    EXPECT_NE(refusal(panel, 6).find("start a run first"), std::string::npos);
    show_run(feed, {1, {"magx", "accx", "accy", "accz", "yaw"}, 100});
    EXPECT_NE(refusal(panel, 6).find("no magy,magz,pitch,roll"), std::string::npos)
        << refusal(panel, 6);
    EXPECT_EQ(nlohmann::json::parse(panel.status())["available"], refusal(panel, 6));
    show_run(feed, {2, channel_names(), 100});
    for (int poses : {5, 101}) {
        EXPECT_NE(refusal(panel, poses).find("6 to 100"), std::string::npos) << poses;
    }
    EXPECT_EQ(nlohmann::json::parse(panel.status())["state"], "none");
    EXPECT_THROW(panel.save(), Error);
}

TEST(Dashboard_calibration, stops_at_the_runs_end_or_a_gap_and_keeps_what_it_took) {
    Feed feed(256);
    Run_info run{1, channel_names(), 100};
    show_run(feed, run);
    Calibration_panel panel(feed, {}, "/dev/ttyUSB0", nullptr);
    feed.add(run, still_frames(0, 50), {}); // before the start: not taken
    panel.start(6);
    EXPECT_EQ(nlohmann::json::parse(panel.status())["board"], "ttyUSB0");
    feed.add(run, still_frames(50, 150), {});
    Run_info next{2, channel_names(), 100};
    show_run(feed, next);
    feed.add(next, still_frames(0, 100), {});
    nlohmann::json j = wait_for_state(panel, "ended");
    ASSERT_EQ(j["state"], "ended") << j;
    EXPECT_NE(j["message"].get<std::string>().find("the run ended"), std::string::npos) << j;
    EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 1.5);
    // What there is cannot support a fit, and Save says why.
    try {
        panel.save();
        ADD_FAILURE() << "saved a calibration of one still second";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("no calibration made: "), std::string::npos)
            << e.what();
    }

    // More frames at once than the feed keeps: some left before it took them.
    panel.start(6);
    feed.add(next, still_frames(100, 1000), {});
    j = wait_for_state(panel, "ended");
    ASSERT_EQ(j["state"], "ended") << j;
    EXPECT_NE(j["message"].get<std::string>().find("frames left the dashboard"), std::string::npos)
        << j;

    // A run stopped: no frame of another comes to say so.
    panel.start(6);
    feed.add(next, still_frames(1100, 20), {});
    feed.update([](Board_status& s) { s.state = Board_state::idle; });
    j = wait_for_state(panel, "ended");
    ASSERT_EQ(j["state"], "ended") << j;
    EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), 0.2);
    panel.cancel();
    EXPECT_EQ(nlohmann::json::parse(panel.status())["state"], "none");
}

} // namespace
} // namespace vane::tool
