// vane::Board read as the loops people write read it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "tests/api/this_build.h"
#include "vane/vane.h"

namespace {

using namespace std::chrono_literals;

TEST(Board_read, most_caps_the_frames_of_one_call_so_the_natural_loop_ends) {
    if (!std::filesystem::exists(VANE_IMAGE)) {
        GTEST_SKIP() << "no board image built";
    }
    vane::Emulator emu(this_build());
    vane::Board board(emu.path());
    vane::Change change;
    change.channels = {"accz"};
    change.rate = 500;
    board.apply(change);
    board.start();
    vane::Batch batch;
    // Calls that took nothing would mean the cap counted the frames already
    // in the batch: bounded here, so that such a fault fails, not hangs.
    int calls = 0;
    while (batch.size() < 100 && calls++ < 100) {
        board.read(batch, 100ms, 100 - batch.size());
    }
    ASSERT_EQ(batch.size(), 100u) << "after " << calls << " calls";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch.frames[i].counter, i);
    }
    // Frames beyond the cap are kept for the next call, not dropped.
    vane::Batch more;
    board.read(more, 100ms, 10);
    ASSERT_EQ(more.size(), 10u);
    EXPECT_EQ(more.frames[0].counter, 100);
    board.stop();
}

// What `vane monitor` does with a person's keys: the run stopped and the
// menu opened by them ends nothing, the menu's text comes out as text and
// counts as no framing error, and "#" starts a run whose first frame is no
// gap.
TEST(Board_read, a_watched_run_goes_through_the_menu_keys_open_and_on_to_the_next_run) {
    if (!std::filesystem::exists(VANE_IMAGE)) {
        GTEST_SKIP() << "no board image built";
    }
    vane::Emulator emu(this_build());
    vane::Board board(emu.path());
    vane::Change change;
    change.channels = {"accz"};
    change.rate = 200;
    board.apply(change);
    vane::Run_request request;
    request.watched = true;
    board.start(request);
    vane::Batch batch;
    auto read_for = [&](std::chrono::milliseconds how_long) {
        for (auto until = std::chrono::steady_clock::now() + how_long;
             std::chrono::steady_clock::now() < until;) {
            board.read(batch, 50ms, 1000);
        }
    };
    // A loaded machine may run the paced board late: wait for what is due
    // rather than for a time that a quiet machine would take.
    auto read_until_frames = [&](std::size_t frames) {
        for (auto until = std::chrono::steady_clock::now() + 10s;
             batch.size() <= frames && std::chrono::steady_clock::now() < until;) {
            board.read(batch, 50ms, 1000);
        }
    };
    read_until_frames(50);
    read_for(100ms);
    const std::size_t first_run = batch.size();
    ASSERT_GT(first_run, 50u);
    board.send_keys(" "); // the run ends
    read_for(300ms);
    board.send_keys(" "); // the menu opens
    read_for(3000ms);     // longer than a run's silence may last unwatched
    std::string text = board.text();
    EXPECT_NE(text.find("Vane V4 setup"), std::string::npos) << text;
    EXPECT_EQ(board.counts().resyncs, 0u) << "the menu's text is no framing error";
    board.send_keys("9"); // leaves the menu, saving
    read_for(500ms);
    board.text();
    board.send_keys("#");
    read_until_frames(first_run + 50);
    ASSERT_GT(batch.size(), first_run + 50) << "the new run's frames come";
    EXPECT_EQ(batch.frames[first_run].counter, 0) << "the new run starts at 0";
    EXPECT_EQ(board.counts().gaps, 0u);
    EXPECT_EQ(board.counts().resyncs, 0u);
    board.stop();
    EXPECT_GE(board.counts().frames, batch.size()) << "the last run's counts stay";
}

TEST(Board_settings, enable_and_disable_change_only_their_channels_and_a_flag_ends_the_dialogue) {
    if (!std::filesystem::exists(VANE_IMAGE)) {
        GTEST_SKIP() << "no board image built";
    }
    vane::Emulator emu(this_build());
    vane::Board board(emu.path());
    vane::Change first;
    first.channels = {"magx", "accz"};
    board.apply(first);
    vane::Change change;
    change.enable = {"yaw"};
    change.disable = {"magx"};
    vane::Settings now = board.apply(change);
    EXPECT_EQ(now.channels, (std::vector<std::string>{"accz", "yaw"}));
    EXPECT_EQ(vane::describe(now), vane::describe(board.settings()));
    EXPECT_NE(vane::describe(now).find("yaw"), std::string::npos) << vane::describe(now);

    volatile std::sig_atomic_t interrupted = 1;
    board.interrupt_on(&interrupted);
    try {
        board.settings();
        ADD_FAILURE() << "a raised flag did not end the dialogue";
    } catch (const vane::Error& e) {
        EXPECT_NE(std::string(e.what()).find("interrupted"), std::string::npos) << e.what();
    }
    board.interrupt_on(nullptr);
    EXPECT_EQ(board.settings().channels, now.channels);
}

} // namespace
