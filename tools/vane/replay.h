// A recording file (CSV or MCAP, recording.h) as a replay that vane::Board
// plays as the board (vane/replay.h): its counts, counters and frame times,
// and the settings it recorded.
#pragma once

#include <optional>
#include <string>

#include "vane/replay.h"

namespace vane::tool {

struct Replay_options {
    std::string file;
    double speed = 1;  // times the recorded pace
    bool fast = false; // every frame at once
    double from = 0;   // seconds from the recording's first frame
    std::optional<double> to;
};

// Error for a file that is no recording or keeps no counts (a log of units
// alone); a recording cut short is the frames before the damage, which
// `Recording::damage` names.
vane::Replay read_replay(const Replay_options& options);

} // namespace vane::tool
