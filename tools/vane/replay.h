// A recording played back as a board: a Port whose bytes are the recorded
// frames in the board's binary form, handed out at the recorded pace (or
// K times it, or as fast as they are read), so that `vane log`, `vane
// monitor` and the rest read a replay through the same decoder, frame
// clock, units and orientation as a live board. Written bytes go nowhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/port.h"
#include "lib/stream.h"
#include "tools/vane/library_parts.h"
#include "tools/vane/recording.h"
#include "vane/board.h"

namespace vane::tool {

struct Replay_options {
    std::string file;
    double speed = 1;  // times the recorded pace
    bool fast = false; // every frame at once
    double from = 0;   // seconds from the recording's first frame
    std::optional<double> to;
};

class Replay_port final : public Port {
  public:
    // Throws Error for a recording without counts (a log of units alone).
    explicit Replay_port(const Replay_options& options);
    void write(std::string_view) override {}
    std::size_t read(uint8_t* buffer, std::size_t size, Millis timeout) override;
    std::string name() const override { return "replay:" + file_; }

    // The run the recording was: its channels, binary frames, the settings
    // it recorded (when it did; rate and range are what units need).
    Active_run run() const;
    uint64_t frames() const { return count_; }
    const std::string& damage() const { return damage_; }
    // Every frame has been read: the run ends here as a board's does when
    // stopped (the port said so as a closed line, which ends every reader).
    bool ended() const { return ended_; }

  private:
    std::string file_;
    Channel_set channels_{};
    std::optional<Board_settings> settings_;
    std::string bytes_;       // every frame in order
    std::vector<double> due_; // seconds after the start each frame is due
    std::size_t frame_bytes_ = 0;
    uint64_t count_ = 0, sent_ = 0;
    std::size_t offset_ = 0; // into bytes_
    double speed_ = 1;
    bool fast_ = false;
    std::optional<Clock::time_point> start_;
    std::string damage_;
    bool ended_ = false;
};

// The recording as a vane::Board already streaming its run, `watched` as
// vane::Run_request has it; `port`'s ended() says when it has played out.
std::unique_ptr<vane::Board> board_of(std::unique_ptr<Replay_port> port, bool watched);

// The recording as a board's frames come out of vane::Board: through the
// decoder and the frame clock a board's go through, each with its host and
// frame time; the settings are the recording's.
class Replay_board {
  public:
    explicit Replay_board(const Replay_options& options);
    ~Replay_board();
    vane::Settings settings() const;
    // As vane::Board::read: at most `most` frames appended within `wait`,
    // the rest kept for the next call.
    void read(vane::Batch& out, Millis wait, std::size_t most);
    std::string name() const;
    // Every frame has been read.
    bool ended() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vane::tool
