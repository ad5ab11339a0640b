// A recording as a board: vane::Board opened on a Replay hands out the
// recorded frames at the recorded pace (or K times it, or as fast as they
// are read) through the same decoder and frame clock as a live board's, so
// that whatever a face computes from a board it computes again from a
// recording of it. A replay's settings are the recording's: it has no
// menu, and a request that needs one (apply) throws No_menu.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vane/board.h"
#include "vane/frames.h"

namespace vane {

// The frames of one run as they were recorded.
struct Recording {
    std::string name;                  // what Board::name() gives, after "replay:"
    std::vector<std::string> channels; // the run's, in frame order
    // The settings the run had, when the recording says (their rate and
    // range are what the counts mean); none: settings() throws.
    std::optional<Settings> settings;
    std::vector<Frame> frames; // counters and counts as recorded
    // When each frame was taken, in seconds from any origin (a log's
    // frame_time); empty: one period of the settings' rate apart.
    std::vector<double> times;
    // What cut the recording short, when something did (its frames are
    // those before the damage).
    std::string damage;
};

struct Replay {
    Recording recording;
    double speed = 1;  // times the recorded pace, more than 0
    bool fast = false; // every frame as soon as it is read
    // The stretch played, in seconds from the first frame.
    double from = 0;
    std::optional<double> to;
};

// Where a replay stands (Board::replay_place).
struct Replay_place {
    double at = 0;     // seconds into the stretch played, of the next frame
    double length = 0; // the stretch's seconds, from its first frame to its last
    double speed = 1;
    bool fast = false;
    std::size_t frames = 0; // in the stretch, played or not
};

} // namespace vane
