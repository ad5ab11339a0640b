// A recording played as a board's run (replay_port.h).
#include "lib/replay_port.h"

#include <algorithm>
#include <thread>

#include "lib/public_settings.h"

namespace vane::detail {

Replay_port::Replay_port(const Replay& replay)
    : name_("replay:" + replay.recording.name), speed_(replay.speed), fast_(replay.fast) {
    const Recording& r = replay.recording;
    if (!(replay.speed > 0)) {
        throw Bad_argument("the replay's speed must be more than 0");
    }
    for (const std::string& name : r.channels) {
        auto at = std::find_if(channel_table.begin(), channel_table.end(),
                               [&](const Channel_info& c) { return c.name == name; });
        if (at == channel_table.end()) {
            throw Bad_argument("the recording's channel " + name + " is none of the board's");
        }
        channels_[static_cast<std::size_t>(at - channel_table.begin())] = true;
    }
    const auto width = static_cast<uint8_t>(channel_count(channels_));
    if (width == 0 || width != r.channels.size()) {
        throw Bad_argument("the recording names no channel, or one twice");
    }
    if (!r.times.empty() && r.times.size() != r.frames.size()) {
        throw Bad_argument("the recording has a time for some of its frames only");
    }
    if (r.settings) {
        settings_ = board_settings(*r.settings);
        settings_->channels = channels_;
    }
    const double period = settings_ && settings_->rate > 0 ? 1.0 / settings_->rate : 0.01;
    auto time = [&](std::size_t i) {
        return r.times.empty() ? static_cast<double>(i) * period : r.times[i] - r.times[0];
    };
    frame_bytes_ = 4 + 2 * std::size_t{width};
    uint16_t first_counter = 0;
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
        const double t = time(i);
        if (t < replay.from || (replay.to && t > *replay.to)) {
            continue;
        }
        const Frame& f = r.frames[i];
        if (f.count != width) {
            throw Bad_argument("the recording's frame " + std::to_string(i) + " has " +
                               std::to_string(f.count) + " values for " + std::to_string(width) +
                               " channels");
        }
        // Counters from 0 as a run that starts begins, so the decoder
        // finds the gaps the recording had and no others.
        if (count_ == 0) {
            first_counter = f.counter;
        }
        const auto c = static_cast<uint16_t>(counter_step(first_counter, f.counter));
        bytes_ += 'A';
        bytes_ += static_cast<char>(c >> 8);
        bytes_ += static_cast<char>(c & 0xFF);
        for (uint8_t v = 0; v < width; ++v) {
            bytes_ += static_cast<char>(f.values[v] >> 8);
            bytes_ += static_cast<char>(f.values[v] & 0xFF);
        }
        bytes_ += 'Z';
        due_.push_back(t - replay.from);
        ++count_;
    }
    if (count_ == 0) {
        const double length = r.frames.empty() ? 0 : time(r.frames.size() - 1);
        throw Bad_argument("the recording has no frames " +
                           (r.frames.empty() ? std::string("at all")
                                             : "in the stretch asked (it lasts " +
                                                   std::to_string(length) + " s)"));
    }
}

void Replay_port::write(std::string_view bytes) {
    if (bytes.find(' ') != std::string_view::npos) {
        hold();
        quiet_ = true;
    }
}

Replay_place Replay_port::place() const {
    Replay_place p;
    p.length = due_.empty() ? 0 : due_.back();
    p.at = sent_ < count_ ? due_[sent_] : p.length;
    p.speed = speed_;
    p.fast = fast_;
    p.frames = count_;
    return p;
}

void Replay_port::seek(double at, double speed) {
    if (!(speed > 0)) {
        throw Bad_argument("the replay's speed must be more than 0");
    }
    speed_ = speed;
    sent_ = static_cast<uint64_t>(std::lower_bound(due_.begin(), due_.end(), at) - due_.begin());
    offset_ = sent_ * frame_bytes_;
    hold();
}

std::size_t Replay_port::read(uint8_t* buffer, std::size_t size, Millis timeout) {
    if (quiet_) {
        std::this_thread::sleep_for(timeout);
        return 0;
    }
    if (sent_ == count_) {
        throw Line_closed("the recording " + name_ + " has ended (" + std::to_string(count_) +
                          " frames replayed)");
    }
    auto after_start = [&](uint64_t i) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(due_[i] / speed_));
    };
    if (!start_) {
        start_ = Clock::now() - after_start(sent_);
    }
    auto due = [&](uint64_t i) { return *start_ + after_start(i); };
    if (!fast_ && due(sent_) > Clock::now()) {
        std::this_thread::sleep_until(std::min(due(sent_), Clock::now() + timeout));
    }
    std::size_t n = 0;
    while (sent_ < count_ && n + frame_bytes_ <= size && (fast_ || due(sent_) <= Clock::now())) {
        std::copy_n(bytes_.data() + offset_, frame_bytes_, buffer + n);
        offset_ += frame_bytes_;
        n += frame_bytes_;
        ++sent_;
    }
    return n;
}

} // namespace vane::detail
