// What a subscriber makes of a board's batches (Broker_frames), on a clock of
// the test's own: the bound on the frames batches claim, copies that differ,
// and the publisher's retained word on its window.
#include <gtest/gtest.h>

#include "tools/mqtt/order.h"
#include "tools/vane/broker.h"

namespace {

using vane::tool::Broker_frames;
using Clock = Broker_frames::Clock;
using namespace std::chrono_literals;

constexpr uint32_t run = 7;

// Batch `sequence` of `frames` frames, its counters going on from `first`, at
// 100 Hz of the board's time.
vane::mqtt::Batch batch(uint64_t sequence, unsigned frames, uint64_t first) {
    vane::mqtt::Batch b;
    b.channel_mask = 0x3;
    b.run = run;
    b.sequence = sequence;
    for (unsigned i = 0; i < frames; ++i) {
        vane::mqtt::Batch_frame f;
        f.counter = static_cast<uint16_t>((first + i) % 32768);
        f.time_s = 0.01 * static_cast<double>(first + i);
        f.arrival_s = f.time_s + 0.002;
        f.values = {static_cast<uint16_t>(i % 1024), 5};
        b.frames.push_back(f);
    }
    return b;
}

// The subscriber and what it asked for again.
struct Subscriber {
    Clock::time_point now{};
    std::vector<std::string> asked;
    Broker_frames frames;
    std::vector<uint64_t> sequences; // of the batches let out, in order

    explicit Subscriber(uint64_t window)
        : frames([this](const std::string& r) { asked.push_back(r); }, window, now) {
        frames.set_rate(100);
    }
    void out(const std::vector<Broker_frames::Ready>& ready) {
        for (const Broker_frames::Ready& r : ready) {
            sequences.push_back(r.batch.sequence);
        }
    }
    void take(const vane::mqtt::Batch& b) { out(frames.take(b, now)); }
    void window(uint64_t from, uint64_t to, bool backfill, uint32_t of = run) {
        std::string text = vane::mqtt::encode_span({of, from, to});
        out(frames.take_window({text.begin(), text.end()}, backfill, now));
    }
};

TEST(Broker_frames,
     a_stalled_publisher_s_bunched_batches_pass_and_a_forger_gets_no_more_than_the_rate) {
    // A window of 100 batches at 100 Hz: 1000 frames in the bucket at most.
    Subscriber s(100);
    uint64_t counter = 0, sequence = 0;
    for (int i = 0; i < 50; ++i, s.now += 100ms) {
        s.take(batch(sequence++, 10, counter));
        counter += 10;
    }
    // The publisher stalls 6 s, then sends what waited in batches at once
    // of the most a batch holds: each far more than the board makes between
    // two arrivals.
    s.now += 6s;
    for (unsigned frames : {256, 256, 88}) {
        s.take(batch(sequence++, frames, counter));
        counter += frames;
    }
    EXPECT_EQ(s.frames.counts().refused, 0u);
    EXPECT_EQ(s.frames.counts().frames, 1100u);
    EXPECT_EQ(s.frames.counts().jumps, 0u);

    // A batch of more than a publisher puts in one is refused whatever the
    // bucket holds.
    s.now += 10s;
    s.take(batch(sequence, 257, counter));
    EXPECT_EQ(s.frames.counts().refused, 1u);
    // Forged batches as fast as they come: over the next second no more than
    // the bucket's depth and a second of the board's rate gets through.
    for (int i = 0; i < 100; ++i, s.now += 10ms) {
        s.take(batch(sequence++, 256, counter));
        counter += 256;
    }
    EXPECT_LE(s.frames.counts().frames - 1100, 1000u + 100u);
    EXPECT_GT(s.frames.counts().refused, 90u);
}

TEST(Broker_frames, a_second_copy_unlike_the_first_is_dropped_and_counted) {
    Subscriber s(3000);
    for (uint64_t i = 0; i < 3; ++i, s.now += 100ms) {
        s.take(batch(i, 10, 10 * i));
    }
    s.take(batch(1, 10, 10)); // the broker's repeat
    vane::mqtt::Batch other = batch(1, 10, 10);
    other.frames[4].values[1] = 6; // one value off: not the batch taken
    s.take(other);
    s.take(batch(3, 10, 30));
    EXPECT_EQ(s.sequences, (std::vector<uint64_t>{0, 1, 2, 3}));
    EXPECT_EQ(s.frames.counts().repeats, 1u);
    EXPECT_EQ(s.frames.counts().conflicts, 1u);
    EXPECT_EQ(s.frames.counts().frames, 40u);
}

TEST(Broker_frames,
     the_publisher_s_window_shows_what_did_not_come_and_a_late_start_may_ask_for_it) {
    struct Case {
        const char* what;
        bool started; // batches 0..4 came before the window's word
        uint64_t from, to;
        uint32_t of;
        bool backfill;
        const char* asked;          // the first request
        std::vector<uint64_t> sent; // then come, in this order
        std::vector<uint64_t> out;
    };
    const Case cases[] = {
        {"the last batches, published while this side was away",
         true,
         0,
         8,
         run,
         false,
         R"({"from":5,"run":7,"to":8})",
         {5, 6, 7},
         {0, 1, 2, 3, 4, 5, 6, 7}},
        {"nothing new", true, 0, 5, run, false, "", {5}, {0, 1, 2, 3, 4, 5}},
        {"another run's word", true, 0, 9, run + 1, false, "", {5}, {0, 1, 2, 3, 4, 5}},
        {"a late start, asking",
         false,
         10,
         14,
         run,
         true,
         R"({"from":10,"run":7,"to":14})",
         {14, 12, 10, 11, 13},
         {10, 11, 12, 13, 14}},
        {"a late start from now on", false, 10, 14, run, false, "", {14, 15}, {14, 15}},
    };
    for (const Case& c : cases) {
        Subscriber s(3000);
        if (c.started) {
            for (uint64_t i = 0; i < 5; ++i, s.now += 100ms) {
                s.take(batch(i, 10, 10 * i));
            }
        }
        s.window(c.from, c.to, c.backfill, c.of);
        EXPECT_EQ(s.asked.empty() ? "" : s.asked.front(), c.asked) << c.what;
        for (uint64_t seq : c.sent) {
            s.take(batch(seq, 10, 10 * seq));
        }
        EXPECT_EQ(s.sequences, c.out) << c.what;
        EXPECT_EQ(s.frames.counts().jumps, 0u) << c.what;
        EXPECT_EQ(s.frames.counts().batches_lost, 0u) << c.what;
    }
    // Nobody answers (the publisher is gone): lost, after a while.
    Subscriber s(3000);
    s.take(batch(0, 10, 0));
    s.window(0, 4, false);
    s.now += 30s;
    s.frames.poll(s.now);
    EXPECT_EQ(s.frames.counts().batches_lost, 3u);
}

} // namespace
