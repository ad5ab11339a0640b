// What a board's frames look like on a broker: a batch of consecutive frames
// in one message, binary by default (docs/mqtt.md gives the layout byte by
// byte) or JSON when asked. A batch carries its own channel names and the
// board time of its first frame, so a subscriber needs nothing else to read
// it, and its run and sequence, so a subscriber can tell a lost batch
// (order.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vane::mqtt {

inline constexpr unsigned batch_max_channels = 9;
// A publisher puts at most this many frames in one batch (0.1 s at the
// highest rate is 205), splitting what a stall left waiting into several;
// a subscriber refuses a batch of more.
inline constexpr unsigned batch_frames_most = 256;

struct Batch_frame {
    uint16_t counter = 0;
    double time_s = 0;    // when the board took the frame, on the publisher's clock
    double arrival_s = 0; // when its bytes reached the publisher, on the same clock
    std::array<uint16_t, batch_max_channels> values{};
};

struct Batch {
    // Which of the board's nine channels the values are, in the board's
    // order (bit 0 magx ... bit 8 yaw); the values come in that order.
    uint16_t channel_mask = 0;
    uint32_t run = 0;      // drawn afresh each time a publisher starts
    uint64_t sequence = 0; // batches published in this run, from 0
    // The first batch of a run of the board's (its counter starts afresh),
    // so a subscriber tells a restart from lost frames.
    bool board_run_start = false;
    std::vector<Batch_frame> frames;

    unsigned channels() const;
};

std::vector<uint8_t> encode_binary(const Batch& batch);
std::string encode_json(const Batch& batch);
// Either form, told apart by the first byte. A malformed payload gives
// nothing and `error` says what is wrong with it.
std::optional<Batch> decode(const std::vector<uint8_t>& payload, std::string& error);

} // namespace vane::mqtt
