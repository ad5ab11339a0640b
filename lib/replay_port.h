// A recording's frames as the bytes of a board's binary run (vane/replay.h),
// handed out at the recorded pace: the Port under a Board opened on a
// Replay. Written bytes go nowhere; once every frame is read the line is
// closed, as a board's is when its run has nothing more to send.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/menu.h"
#include "lib/port.h"
#include "vane/replay.h"

namespace vane::detail {

class Replay_port final : public Port {
  public:
    // Bad_argument for a recording with no channels or a speed that is none.
    explicit Replay_port(const Replay& replay);
    // A space stops a board's run: the replay holds, and says nothing more
    // until it is read through a Board started again.
    void write(std::string_view bytes) override;
    std::size_t read(uint8_t* buffer, std::size_t size, Millis timeout) override;
    std::string name() const override { return name_; }

    Channel_set channels() const { return channels_; }
    std::optional<Board_settings> settings() const { return settings_; }
    uint64_t frames() const { return count_; }
    uint64_t frames_read() const { return sent_; }
    // The run stopped: when reading goes on, the next frame is due at once
    // and the rest at the recorded pace from it.
    void hold() { start_.reset(); }
    void resume() { quiet_ = false; }
    Replay_place place() const;
    // The next frame read is the first at or after `at` seconds in, and the
    // rest follow at `speed` times the recorded pace.
    void seek(double at, double speed);
    // Every frame has been read.
    bool ended() const { return sent_ == count_; }

  private:
    std::string name_;
    Channel_set channels_{};
    std::optional<Board_settings> settings_;
    std::string bytes_;       // every frame in order
    std::vector<double> due_; // seconds after the start each frame is due
    std::size_t frame_bytes_ = 0;
    uint64_t count_ = 0, sent_ = 0;
    std::size_t offset_ = 0; // into bytes_
    double speed_ = 1;
    bool fast_ = false;
    bool quiet_ = false; // stopped by a space
    std::optional<Clock::time_point> start_;
};

} // namespace vane::detail
