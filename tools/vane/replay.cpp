// Playing a recording back as a board (replay.h).
#include "tools/vane/replay.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "lib/board_access.h"
#include "lib/decoder.h"
#include "lib/menu.h"
#include "lib/timing/frame_clock.h"

namespace vane::tool {

Replay_port::Replay_port(const Replay_options& o) : file_(o.file), speed_(o.speed), fast_(o.fast) {
    Recorded_log r = read_recording(o.file);
    damage_ = r.damage;
    std::vector<std::size_t> columns;
    for (std::size_t c = 0; c < channel_total; ++c) {
        int at = r.find(channel_table[c].name);
        channels_[c] = at >= 0;
        if (at >= 0) {
            columns.push_back(static_cast<std::size_t>(at));
        }
    }
    if (columns.empty()) {
        throw Error(o.file + ": no channel's counts to replay (a log in units alone keeps none)");
    }
    int counter = r.find("counter");
    int time = r.find("frame_time");
    double period = r.rate > 0 ? 1.0 / r.rate : 0;
    if (r.rate > 0 && r.range >= 0) {
        Board_settings s;
        s.channels = channels_;
        s.rate = r.rate;
        s.range = r.range;
        settings_ = s;
    }
    frame_bytes_ = 4 + 2 * columns.size();
    double first = r.rows() ? r.columns[static_cast<std::size_t>(time)][0] : 0;
    uint16_t next_counter = 0;
    for (std::size_t i = 0; i < r.rows(); ++i) {
        double t = time >= 0 ? r.columns[static_cast<std::size_t>(time)][i] - first
                             : static_cast<double>(i) * period;
        if (t < o.from || (o.to && t > *o.to)) {
            continue;
        }
        // Counters from 0 as a run that starts begins, so the decoder
        // finds the gaps the recording had and no others.
        auto recorded = static_cast<uint16_t>(r.columns[static_cast<std::size_t>(counter)][i]);
        if (count_ == 0) {
            next_counter = recorded;
        }
        auto c =
            static_cast<uint16_t>((recorded - next_counter + counter_modulus) % counter_modulus);
        bytes_ += 'A';
        bytes_ += static_cast<char>(c >> 8);
        bytes_ += static_cast<char>(c & 0xFF);
        for (std::size_t col : columns) {
            auto v = static_cast<uint16_t>(r.columns[col][i]);
            bytes_ += static_cast<char>(v >> 8);
            bytes_ += static_cast<char>(v & 0xFF);
        }
        bytes_ += 'Z';
        due_.push_back(t - o.from);
        ++count_;
    }
}

Active_run Replay_port::run() const {
    Active_run run;
    run.channels = channels_;
    run.format = Format::binary;
    run.settings = settings_;
    run.rate = settings_ ? settings_->rate : 0;
    return run;
}

std::size_t Replay_port::read(uint8_t* buffer, std::size_t size, Millis timeout) {
    // The decoder takes a frame once the byte after it is in, so the end of
    // the recording must be seen as the end of the line for its last frame.
    if (sent_ == count_) {
        ended_ = true;
        throw Line_closed("the recording " + file_ + " has ended (" + std::to_string(count_) +
                          " frames replayed)");
    }
    if (!start_) {
        start_ = Clock::now();
    }
    auto due = [&](uint64_t i) {
        return *start_ + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(due_[i] / speed_));
    };
    if (!fast_ && due(sent_) > Clock::now()) {
        auto until = std::min(due(sent_), Clock::now() + timeout);
        std::this_thread::sleep_until(until);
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

struct Replay_board::State {
    explicit State(const Replay_options& options)
        : port(options), run(port.run()),
          decoder(Format::binary, static_cast<unsigned>(
                                      std::count(run.channels.begin(), run.channels.end(), true))),
          clock(clock_for_rate(run.rate)) {}
    Replay_port port;
    Active_run run;
    Decoder decoder;
    Counter_clock clock;
    vane::Batch pending; // decoded, beyond the last read's `most`
    bool ended = false;
};

Replay_board::Replay_board(const Replay_options& options)
    : state_(std::make_unique<State>(options)) {}

Replay_board::~Replay_board() = default;

vane::Settings Replay_board::settings() const {
    vane::Settings s;
    for (unsigned i = 0; i < channel_total; ++i) {
        if (state_->run.channels[i]) {
            s.channels.emplace_back(channel_table[i].name);
        }
    }
    if (state_->run.settings) {
        s.range =
            std::string(detail::range_names[static_cast<std::size_t>(state_->run.settings->range)]);
        s.rate = state_->run.settings->rate;
    }
    return s;
}

void Replay_board::read(vane::Batch& out, Millis wait, std::size_t most) {
    State& st = *state_;
    auto until = Clock::now() + wait;
    std::vector<Frame> frames;
    uint8_t buffer[4096];
    while (st.pending.size() < most && !st.ended) {
        auto left = std::chrono::duration_cast<Millis>(until - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        std::size_t n = 0;
        try {
            n = st.port.read(buffer, sizeof buffer, left);
        } catch (const vane::Line_closed&) {
            st.decoder.finish(frames);
            st.ended = true;
        }
        st.decoder.feed({buffer, n}, frames);
        double now = unix_time();
        for (const Frame& f : frames) {
            st.pending.frames.push_back(f);
            st.pending.host_time.push_back(now);
            st.pending.frame_time.push_back(st.clock.add(f.counter, now));
        }
        frames.clear();
    }
    std::size_t take = std::min(most, st.pending.size());
    auto move = [take](auto& from, auto& to) {
        to.insert(to.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(take));
        from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(take));
    };
    move(st.pending.frames, out.frames);
    move(st.pending.host_time, out.host_time);
    move(st.pending.frame_time, out.frame_time);
}

std::string Replay_board::name() const {
    return state_->port.name();
}

bool Replay_board::ended() const {
    return state_->ended && state_->pending.empty();
}

std::unique_ptr<vane::Board> board_of(std::unique_ptr<Replay_port> port, bool watched) {
    Active_run run = port->run();
    return Board_access::streaming(std::move(port), std::move(run), watched);
}

} // namespace vane::tool
