// What the dashboard's board thread shares with its web server: the board's
// state and settings, the current run, and the recent frames, numbered so
// that every page gets each frame once, in batches of its own pace.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vane/board.h"
#include "vane/frames.h"
#include "vane/motion.h"
#include "vane/replay.h"

namespace vane::tool {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

enum class Board_state { not_answering, idle, streaming, menu, busy };
std::string_view state_name(Board_state state);

struct Run_info {
    uint64_t id = 0;                     // 0: no run yet
    std::vector<std::string> channels{}; // by name, in frame order
    int rate = 0;                        // Hz, as the board's settings give it
    // Units beside the counts (empty: none) and whether the frames carry
    // an orientation.
    std::vector<std::string> unit_names{};
    bool attitude = false;
    std::string units_note{};    // which calibration the units have, or none
    std::string attitude_note{}; // why there is no attitude (empty: there is)
};

struct Recording {
    bool active = false;
    std::string file; // the last recording's, kept once it ends
};

struct Board_status {
    Board_state state = Board_state::not_answering;
    std::string device;
    std::string activity; // what the board thread is doing while busy
    std::string message;  // the last failure or notice, for the page to show
    std::optional<Settings> settings;
    Run_info run;
    Recording recording;
    // Why the page's controls do nothing here (a board watched through a
    // broker); empty when they work.
    std::string read_only;
    // A recording played as the board: where it stood at the last change.
    std::optional<Replay_place> replay;
};

// Counters of the current run, which change with every frame.
struct Run_counts {
    Counts decoder;
    double frame_rate = 0; // frames that arrived in the last second
    uint64_t recorded = 0; // rows written to the recording
    double replay_at = -1; // a replay's seconds into its stretch (else -1)
};

// A decoded frame and its place in the run: the counter unwrapped, with the
// frames lost before it counted in, so the page can put it on a time axis.
struct Run_frame {
    uint64_t index = 0;
    Frame frame;
    // In units (the run's channels in frame order), and the orientation:
    // qw, qx, qy, qz, roll, pitch, yaw; as Run_info says they are there.
    std::array<float, max_channels> units{};
    std::array<float, orientation_fields> attitude{};
};

// One page's view of the feed: where it is, and what it has been sent.
struct Reader {
    uint64_t next = 0;        // sequence number of the next frame to send
    uint64_t status_seen = 0; // the status version last sent
    uint64_t counts_seen = 0; // and the counts'
    uint64_t missed = 0;      // frames that left the feed before this page took them
};

class Feed {
  public:
    // Frames kept for pages that fall behind or join during a run: at the
    // fastest rate the line allows (1,920 frames a second) half a minute.
    static constexpr std::size_t default_capacity = 1 << 16;

    explicit Feed(std::size_t capacity = default_capacity) : capacity_(capacity) {}

    // Board thread.
    template <typename Change> void update(Change&& change) {
        std::lock_guard lock(mutex_);
        change(status_);
        ++version_;
    }
    void add(const Run_info& run, std::span<const Run_frame> frames, const Run_counts& counts);
    void set_counts(const Run_counts& counts);

    // Web server threads.
    Board_status status() const;
    // The status and the counts as one JSON object.
    std::string snapshot() const;
    // A reader that starts with the frames of the current run still kept
    // (or, resuming, after the frame numbered `resume` - 1).
    Reader reader(std::optional<uint64_t> resume = std::nullopt) const;
    // Everything new for `reader` as one JSON object, and moves it on; empty
    // when there is nothing new to say. At most `limit` frames.
    std::string take(Reader& reader, std::size_t limit = 1 << 14);
    // A reader that starts after the frames already kept.
    Reader reader_at_end() const;
    // Each frame new to `reader`, with its run, to `visit`, and moves it on;
    // `reader.missed` counts those that left the feed first. `visit` runs
    // under the feed's lock: it must be quick.
    void visit(Reader& reader, const std::function<void(const Run_info&, const Run_frame&)>& visit);
    // Waits until `until` or until the feed closes; returns false once closed.
    bool wait_until(Clock::time_point until);
    void close();

  private:
    struct Entry {
        uint64_t run;
        Run_frame frame;
    };
    nlohmann::json frames_json(Reader& reader, std::size_t limit) const;

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable closing_;
    bool closed_ = false;
    Board_status status_;
    uint64_t version_ = 1;
    Run_counts counts_;
    uint64_t counts_version_ = 1;
    std::deque<Run_info> runs_; // of the frames kept
    std::deque<Entry> frames_;
    uint64_t first_ = 0; // sequence number of frames_.front()
};

// The status as the page reads it.
nlohmann::json status_value(const Board_status& status);

} // namespace vane::tool
