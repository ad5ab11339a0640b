// A recording file read as a replay (replay.h).
#include "tools/vane/replay.h"

#include "tools/vane/recording.h"

namespace vane::tool {

vane::Replay read_replay(const Replay_options& o) {
    Recorded_log r = read_recording(o.file);
    vane::Replay replay;
    replay.speed = o.speed;
    replay.fast = o.fast;
    replay.from = o.from;
    replay.to = o.to;
    vane::Recording& out = replay.recording;
    out.name = o.file;
    out.damage = r.damage;
    std::vector<const std::vector<double>*> columns;
    for (const std::string& name : vane::channel_names()) {
        if (int at = r.find(name); at >= 0) {
            out.channels.push_back(name);
            columns.push_back(&r.columns[static_cast<std::size_t>(at)]);
        }
    }
    int counter = r.find("counter");
    if (columns.empty() || counter < 0) {
        throw Error(o.file + ": no channel's counts to replay (a log in units alone keeps none)");
    }
    if (r.rate > 0 && r.range >= 0) {
        vane::Settings s;
        s.channels = out.channels;
        s.rate = r.rate;
        s.range = vane::range_names().at(static_cast<std::size_t>(r.range));
        out.settings = s;
    }
    if (int time = r.find("frame_time"); time >= 0) {
        out.times = r.columns[static_cast<std::size_t>(time)];
    }
    out.frames.resize(r.rows());
    for (std::size_t i = 0; i < r.rows(); ++i) {
        vane::Frame& f = out.frames[i];
        f.counter = static_cast<uint16_t>(r.columns[static_cast<std::size_t>(counter)][i]);
        f.count = static_cast<uint8_t>(columns.size());
        for (std::size_t c = 0; c < columns.size(); ++c) {
            f.values[c] = static_cast<uint16_t>((*columns[c])[i]);
        }
    }
    return replay;
}

} // namespace vane::tool
