// vane::Board opened on a recording, read as a board is read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vane/vane.h"

namespace {

using namespace std::chrono_literals;

// 100 Hz of two channels whose counters start at 7, with frames 50..52
// missing: a run as a log of a board that lost three frames holds it.
vane::Replay two_seconds() {
    vane::Replay r;
    vane::Recording& rec = r.recording;
    rec.name = "fixture";
    rec.channels = {"accx", "yaw"};
    vane::Settings s;
    s.channels = rec.channels;
    s.rate = 100;
    s.range = "4g";
    rec.settings = s;
    for (uint16_t i = 0; i < 200; ++i) {
        if (i >= 50 && i < 53) {
            continue;
        }
        vane::Frame f;
        f.counter = static_cast<uint16_t>(7 + i);
        f.count = 2;
        f.values[0] = static_cast<uint16_t>(i);
        f.values[1] = static_cast<uint16_t>(1023 - i);
        rec.frames.push_back(f);
        rec.times.push_back(1000.0 + i * 0.01);
    }
    return r;
}

// Reads in calls of at most `most` until the run ends (bounded, so that a
// run that never ends fails rather than hangs).
vane::Batch read_to_end(vane::Board& board, std::size_t most) {
    vane::Batch all;
    for (int calls = 0; board.streaming() && calls < 2000; ++calls) {
        board.read(all, 100ms, most);
    }
    EXPECT_FALSE(board.streaming());
    return all;
}

TEST(Replay, hands_out_every_recorded_frame_with_its_gaps_and_ends_the_run) {
    vane::Replay r = two_seconds();
    r.fast = true;
    vane::Board board(r);
    EXPECT_TRUE(board.replay());
    EXPECT_EQ(board.name(), "replay:fixture");
    EXPECT_EQ(vane::describe(board.settings()), vane::describe(*r.recording.settings));
    board.start();
    EXPECT_EQ(board.channels(), r.recording.channels);
    ASSERT_TRUE(board.run_settings());
    EXPECT_EQ(board.run_settings()->range, "4g");
    // Calls capped below what is waiting: the rest comes in later calls.
    vane::Batch all = read_to_end(board, 13);
    ASSERT_EQ(all.size(), r.recording.frames.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const vane::Frame& want = r.recording.frames[i];
        EXPECT_EQ(all.frames[i].counter, want.counter - 7) << i;
        EXPECT_EQ(all.frames[i].values[0], want.values[0]) << i;
        EXPECT_EQ(all.frames[i].values[1], want.values[1]) << i;
    }
    EXPECT_EQ(all.frame_time.size(), all.size());
    EXPECT_EQ(all.host_time.size(), all.size());
    vane::Counts counts = board.counts();
    EXPECT_EQ(counts.frames, 197u);
    EXPECT_EQ(counts.gaps, 1u);
    EXPECT_EQ(counts.lost, 3u);
    EXPECT_EQ(counts.bytes_skipped, 0u);
    EXPECT_THROW(board.start(), vane::Error);
}

TEST(Replay, keeps_the_recorded_pace_and_a_stop_holds_it_where_it_was) {
    vane::Replay r = two_seconds();
    r.speed = 2; // a second of frames: 100 ms of reading is about 20 of them
    vane::Board board(r);
    board.start();
    vane::Batch first;
    board.read(first, 100ms, 1000);
    EXPECT_GT(first.size(), 5u);
    EXPECT_LT(first.size(), 60u);
    board.stop();
    EXPECT_FALSE(board.streaming());
    // Held: nothing was due while stopped, and the run goes on at the next frame.
    std::this_thread::sleep_for(300ms);
    board.start();
    vane::Batch second;
    board.read(second, 100ms, 1000);
    ASSERT_FALSE(second.empty());
    EXPECT_LT(second.size(), 60u);
    EXPECT_EQ(second.frames[0].values[0], first.frames.back().values[0] + 1);
}

TEST(Replay, from_and_to_take_a_stretch_and_its_counters_start_at_zero) {
    vane::Replay r = two_seconds();
    r.fast = true;
    r.from = 1.0;
    r.to = 1.5;
    vane::Board board(r);
    board.start();
    vane::Batch all = read_to_end(board, 1000);
    ASSERT_EQ(all.size(), 51u);
    EXPECT_EQ(all.frames[0].values[0], 100);
    EXPECT_EQ(all.frames[0].counter, 0);
    EXPECT_EQ(all.frames.back().values[0], 150);
    EXPECT_EQ(board.counts().gaps, 0u);
}

TEST(Replay, seeks_between_runs_back_over_what_was_played_and_at_a_new_speed) {
    vane::Replay r = two_seconds();
    r.fast = true;
    vane::Board board(r);
    vane::Replay_place start = board.replay_place();
    EXPECT_EQ(start.at, 0);
    EXPECT_NEAR(start.length, 1.99, 1e-9);
    board.start();
    read_to_end(board, 1000);
    EXPECT_EQ(board.replay_place().at, board.replay_place().length);
    board.replay_seek(1.0, 4);
    EXPECT_EQ(board.replay_place().at, 1.0);
    EXPECT_EQ(board.replay_place().speed, 4);
    board.start();
    EXPECT_THROW(board.replay_seek(0, 1), vane::Busy);
    vane::Batch again = read_to_end(board, 1000);
    ASSERT_EQ(again.size(), 100u);
    EXPECT_EQ(again.frames[0].values[0], 100);
    // Between the seconds of two frames: the later one.
    board.replay_seek(0.505, 1);
    EXPECT_NEAR(board.replay_place().at, 0.53, 1e-9); // 0.50 to 0.52 were lost
    EXPECT_THROW(board.replay_seek(0, 0), vane::Bad_argument);
}

TEST(Replay, refuses_the_menu_by_type_and_a_recording_that_is_none) {
    vane::Board board(two_seconds());
    vane::Change change;
    change.rate = 200;
    EXPECT_THROW(board.apply(change), vane::No_menu);
    vane::Replay unsaid = two_seconds();
    unsaid.recording.settings.reset();
    EXPECT_THROW(vane::Board(unsaid).settings(), vane::Error);

    struct Case {
        const char* what;
        void (*spoil)(vane::Replay&);
    };
    const Case cases[] = {
        {"no speed", [](vane::Replay& r) { r.speed = 0; }},
        {"a channel the board lacks", [](vane::Replay& r) { r.recording.channels = {"temp"}; }},
        {"a channel twice",
         [](vane::Replay& r) {
             r.recording.channels = {"yaw", "yaw"};
         }},
        {"no channel", [](vane::Replay& r) { r.recording.channels.clear(); }},
        {"times for some frames", [](vane::Replay& r) { r.recording.times.pop_back(); }},
        {"a frame of other channels", [](vane::Replay& r) { r.recording.frames[9].count = 3; }},
        {"a stretch past its end", [](vane::Replay& r) { r.from = 2.5; }},
        {"no frames",
         [](vane::Replay& r) {
             r.recording.frames.clear();
             r.recording.times.clear();
         }},
    };
    for (const Case& c : cases) {
        vane::Replay r = two_seconds();
        c.spoil(r);
        EXPECT_THROW(vane::Board{r}, vane::Bad_argument) << c.what;
    }
}

} // namespace
