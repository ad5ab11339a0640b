// What the board thread publishes (tools/vane/dashboard/feed.h): the recent
// frames, numbered so that each page takes them once at its own pace, and
// the board's status in the JSON the page reads.
#include "tools/vane/dashboard/feed.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vane::tool {

namespace {

constexpr std::string_view state_names[] = {"not answering", "idle", "streaming", "menu", "busy"};

// Units and angles to five significant places, plenty for a plot or a view
// (a float as it is would print with nine).
double significant5(float value) {
    double v = value;
    if (v == 0 || !std::isfinite(v)) {
        return std::isfinite(v) ? 0.0 : v;
    }
    double scale = std::pow(10.0, 4 - std::floor(std::log10(std::fabs(v))));
    return std::round(v * scale) / scale;
}

nlohmann::json counts_json(const Run_counts& c) {
    return {{"frames", c.decoder.frames},
            {"lost", c.decoder.lost},
            {"gaps", c.decoder.gaps},
            {"resyncs", c.decoder.resyncs},
            {"bytes_skipped", c.decoder.bytes_skipped},
            {"frame_rate", static_cast<uint64_t>(c.frame_rate + 0.5)},
            {"recorded", c.recorded},
            {"replay_at", c.replay_at >= 0 ? nlohmann::json(c.replay_at) : nlohmann::json()}};
}

} // namespace

std::string_view state_name(Board_state state) {
    return state_names[static_cast<std::size_t>(state)];
}

void Feed::add(const Run_info& run, std::span<const Run_frame> frames, const Run_counts& counts) {
    std::lock_guard lock(mutex_);
    if (runs_.empty() || runs_.back().id != run.id) {
        runs_.push_back(run);
    }
    for (const Run_frame& f : frames) {
        frames_.push_back({run.id, f});
    }
    while (frames_.size() > capacity_) {
        frames_.pop_front();
        ++first_;
    }
    while (!frames_.empty() && runs_.front().id != frames_.front().run) {
        runs_.pop_front();
    }
    counts_ = counts;
    ++counts_version_;
}

void Feed::set_counts(const Run_counts& counts) {
    std::lock_guard lock(mutex_);
    counts_ = counts;
    ++counts_version_;
}

Board_status Feed::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::string Feed::snapshot() const {
    std::lock_guard lock(mutex_);
    return nlohmann::json{{"counts", counts_json(counts_)}, {"status", status_value(status_)}}
        .dump();
}

Reader Feed::reader(std::optional<uint64_t> resume) const {
    std::lock_guard lock(mutex_);
    uint64_t end = first_ + frames_.size();
    Reader r;
    if (resume && *resume <= end) {
        r.next = *resume;
        return r;
    }
    // The first kept frame of the current run.
    r.next = end;
    while (r.next > first_ && frames_[r.next - 1 - first_].run == status_.run.id) {
        --r.next;
    }
    return r;
}

nlohmann::json Feed::frames_json(Reader& r, std::size_t limit) const {
    uint64_t end = std::min<uint64_t>(first_ + frames_.size(), r.next + limit);
    nlohmann::json chunks = nlohmann::json::array();
    while (r.next < end) {
        std::size_t from = r.next - first_;
        uint64_t run = frames_[from].run;
        std::size_t to = from;
        while (to < end - first_ && frames_[to].run == run) {
            ++to;
        }
        auto info = std::find_if(runs_.begin(), runs_.end(),
                                 [&](const Run_info& i) { return i.id == run; });
        std::size_t count = to - from;
        // Each field a list over the chunk's frames; values, units and
        // attitude a list per channel (or number).
        auto column = [&](auto get) {
            nlohmann::json list = nlohmann::json::array();
            for (std::size_t i = from; i < to; ++i) {
                list.push_back(get(frames_[i].frame));
            }
            return list;
        };
        std::size_t channels = info->channels.size();
        nlohmann::json values = nlohmann::json::array();
        for (std::size_t c = 0; c < channels; ++c) {
            values.push_back(column([c](const Run_frame& f) {
                return c < f.frame.count ? f.frame.values[c] : uint16_t{0};
            }));
        }
        nlohmann::json chunk = {
            {"run", run},
            {"rate", info->rate},
            {"channels", info->channels},
            {"seq", r.next},
            {"index", column([](const Run_frame& f) { return f.index; })},
            {"counter", column([](const Run_frame& f) { return f.frame.counter; })},
            {"values", std::move(values)}};
        if (!info->unit_names.empty()) {
            nlohmann::json units = nlohmann::json::array();
            for (std::size_t c = 0; c < channels; ++c) {
                units.push_back(
                    column([c](const Run_frame& f) { return significant5(f.units[c]); }));
            }
            chunk["unit_names"] = info->unit_names;
            chunk["units"] = std::move(units);
        }
        if (info->attitude) {
            nlohmann::json attitude = nlohmann::json::array();
            for (std::size_t k = 0; k < orientation_fields; ++k) {
                attitude.push_back(
                    column([k](const Run_frame& f) { return significant5(f.attitude[k]); }));
            }
            chunk["attitude"] = std::move(attitude);
        }
        chunks.push_back(std::move(chunk));
        r.next += count;
    }
    return chunks;
}

std::string Feed::take(Reader& r, std::size_t limit) {
    std::lock_guard lock(mutex_);
    if (r.next < first_) {
        r.missed += first_ - r.next;
        r.next = first_;
    }
    bool frames = r.next < first_ + frames_.size();
    bool status = r.status_seen != version_;
    bool counts = r.counts_seen != counts_version_;
    if (!frames && !status && !counts) {
        return {};
    }
    nlohmann::json out = {{"missed", r.missed}, {"counts", counts_json(counts_)}};
    r.counts_seen = counts_version_;
    if (status) {
        out["status"] = status_value(status_);
        r.status_seen = version_;
    }
    if (frames) {
        out["frames"] = frames_json(r, limit);
    }
    return out.dump();
}

Reader Feed::reader_at_end() const {
    std::lock_guard lock(mutex_);
    Reader r;
    r.next = first_ + frames_.size();
    return r;
}

void Feed::visit(Reader& r, const std::function<void(const Run_info&, const Run_frame&)>& visit) {
    std::lock_guard lock(mutex_);
    if (r.next < first_) {
        r.missed += first_ - r.next;
        r.next = first_;
    }
    auto info = runs_.begin();
    for (; r.next < first_ + frames_.size(); ++r.next) {
        const Entry& e = frames_[r.next - first_];
        while (info->id != e.run) {
            ++info;
        }
        visit(*info, e.frame);
    }
}

bool Feed::wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    closing_.wait_until(lock, until, [&] { return closed_; });
    return !closed_;
}

void Feed::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closing_.notify_all();
}

nlohmann::json status_value(const Board_status& s) {
    nlohmann::json j;
    j["state"] = state_name(s.state);
    j["device"] = s.device;
    j["activity"] = s.activity;
    j["message"] = s.message;
    j["settings"] = s.settings ? nlohmann::json::parse(to_json(*s.settings)) : nlohmann::json();
    j["run"] = {{"id", s.run.id},
                {"channels", s.run.channels},
                {"rate", s.run.rate},
                {"units", s.run.units_note},
                {"attitude", s.run.attitude_note}};
    j["recording"] = {{"active", s.recording.active}, {"file", s.recording.file}};
    j["read_only"] = s.read_only;
    j["replay"] = s.replay ? nlohmann::json{{"at", s.replay->at},
                                            {"length", s.replay->length},
                                            {"speed", s.replay->speed},
                                            {"fast", s.replay->fast}}
                           : nlohmann::json();
    return j;
}

} // namespace vane::tool
