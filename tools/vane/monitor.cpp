// The monitor's screen: a bar and a short history per channel on a terminal,
// a line a second otherwise; keys typed pass through to the board.
#include "tools/vane/monitor.h"

#include <cstdio>
#include <deque>
#include <poll.h>
#include <unistd.h>

#include "common/raw_terminal.h"

namespace vane::tool {

namespace {

constexpr Millis redraw_every{100};
constexpr Millis plain_every{1000};
constexpr Millis pane_after{300}; // no frames for this long: the board is not streaming
constexpr std::size_t history = 32;
constexpr int bar_width = 32;
constexpr const char* spark[] = {"\u2581", "\u2582", "\u2583", "\u2584",
                                 "\u2585", "\u2586", "\u2587", "\u2588"};

// The keyboard in raw mode, Ctrl-C arriving as a key, and the cursor hidden
// on a clear screen, for as long as it lives.
class Raw_keyboard {
  public:
    Raw_keyboard() {
        std::fputs("\x1b[?25l\x1b[2J", stdout); // hide the cursor, clear
    }
    ~Raw_keyboard() {
        std::fputs("\x1b[?25h\n", stdout);
        std::fflush(stdout);
    }
    Raw_keyboard(const Raw_keyboard&) = delete;
    Raw_keyboard& operator=(const Raw_keyboard&) = delete;

  private:
    Raw_terminal terminal_{STDIN_FILENO, false};
};

struct View {
    Channel_set channels{};
    std::vector<std::deque<uint16_t>> values;
    Frame last;
    std::deque<Clock::time_point> recent; // frame arrivals in the last second
    bool colour = false;
    motion::Frame_motion* motion = nullptr;
    motion::Motion_row shown; // the last frame's, with motion

    double rate(Clock::time_point now) {
        while (!recent.empty() && now - recent.front() > std::chrono::seconds(1)) {
            recent.pop_front();
        }
        return static_cast<double>(recent.size());
    }

    void take(const Frame& f, Clock::time_point now) {
        last = f;
        if (motion) {
            shown = motion->take(f.values.data(), f.count);
        }
        recent.push_back(now);
        values.resize(f.count);
        for (unsigned i = 0; i < f.count; ++i) {
            values[i].push_back(f.values[i]);
            if (values[i].size() > history) {
                values[i].pop_front();
            }
        }
    }

    std::string screen(const Decoder_counts& c, double frame_rate, const Text_pane* pane) const {
        std::string out = "\x1b[H";
        unsigned row = 0;
        for (unsigned i = 0; i < channel_total; ++i) {
            if (!channels[i]) {
                continue;
            }
            bool have = row < values.size() && !values[row].empty();
            int value = have ? values[row].back() : 0;
            char head[32];
            std::snprintf(head, sizeof head, "%-6s %5s  ", channel_table[i].name,
                          have ? std::to_string(value).c_str() : "-");
            out += head;
            int filled = value * bar_width / static_cast<int>(max_value);
            out += colour ? "\x1b[32m" : "";
            out += std::string(static_cast<std::size_t>(filled), '#');
            out += colour ? "\x1b[0m" : "";
            out += std::string(static_cast<std::size_t>(bar_width - filled), '.') + "  ";
            if (have) {
                for (uint16_t v : values[row]) {
                    out += spark[v * 7 / max_value];
                }
            }
            out += in_units(i, row) + "\x1b[K\r\n";
            ++row;
        }
        out += attitude("\r\n");
        char foot[160];
        std::snprintf(foot, sizeof foot,
                      "\r\nframe %5u  %6.1f frames/s  %llu lost (%llu gaps)  %llu resyncs\x1b[K\r\n"
                      "q or Ctrl-C quits; other keys go to the board\x1b[K\r\n",
                      last.counter, frame_rate, static_cast<unsigned long long>(c.lost),
                      static_cast<unsigned long long>(c.gaps),
                      static_cast<unsigned long long>(c.resyncs));
        out += foot;
        if (pane) {
            out += "\r\n";
            for (const std::string& text : pane->lines()) {
                out += (colour ? "\x1b[36m" : "") + text + (colour ? "\x1b[0m" : "") + "\x1b[K\r\n";
            }
        }
        return out + "\x1b[J"; // whatever a longer pane left below
    }

    // " 0.981 g" for channel `channel`, the run's `place`-th; empty without units.
    std::string in_units(unsigned channel, unsigned place) const {
        if (!motion || place >= shown.count) {
            return {};
        }
        char text[32];
        std::snprintf(text, sizeof text, " %9.3f %s", shown.values[place],
                      unit_of(channel).c_str());
        return text;
    }

    std::string attitude(const char* before) const {
        if (!motion || !motion->orientation()) {
            return {};
        }
        char text[96];
        std::snprintf(text, sizeof text, "%sroll %6.1f  pitch %6.1f  yaw %6.1f%s", before,
                      shown.euler.roll_deg, shown.euler.pitch_deg, shown.euler.yaw_deg,
                      *before ? "\x1b[K\r\n" : "");
        return *before ? text : std::string("  ") + text;
    }

    std::string line(const Decoder_counts& c, double frame_rate) const {
        std::string out = "frame " + std::to_string(last.counter);
        unsigned row = 0;
        for (unsigned i = 0; i < channel_total; ++i) {
            if (channels[i] && row < last.count) {
                out += std::string("  ") + channel_table[i].name + " " +
                       std::to_string(last.values[row]) + in_units(i, row);
                ++row;
            }
        }
        out += attitude("");
        char foot[96];
        std::snprintf(foot, sizeof foot, "  %.1f frames/s  %llu lost\n", frame_rate,
                      static_cast<unsigned long long>(c.lost));
        return out + foot;
    }
};

} // namespace

void Text_pane::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (c == '\n') {
            done_.push_back(std::exchange(current_, {}));
            if (done_.size() > height_) {
                done_.pop_front();
            }
            carriage_return_ = false;
            continue;
        }
        if (c == '\r') {
            carriage_return_ = true; // CRs before an LF change nothing
            continue;
        }
        if (carriage_return_) {
            current_.clear();
            carriage_return_ = false;
        }
        if (c >= 0x20 && c < 0x7F) {
            current_ += c;
        }
    }
}

void Text_pane::clear() {
    done_.clear();
    current_.clear();
    carriage_return_ = false;
}

namespace {

// How the board's own texts end: a screen of its menu, the rate editor, or
// one of its messages on a line of its own.
bool board_text(std::string_view text) {
    if (screen_at_end(text) != Screen::unknown) {
        return true;
    }
    std::vector<std::string_view> lines = screen_lines(text);
    if (lines.size() < 2 || !lines.back().empty()) {
        return false;
    }
    std::string_view last = lines[lines.size() - 2];
    return last == text::exiting || last == text::overrun || last == text::port_notice;
}

constexpr std::size_t text_kept = 1024; // more than any screen's last lines need

} // namespace

void Shown_counts::frames() {
    text_.clear();
    // Skipped bytes after this read's last frame are a stretch of their own.
    excused_ = false;
    excused_bytes_ = 0;
}

void Shown_counts::text(const Decoder& decoder, std::string_view bytes) {
    text_.append(bytes);
    if (text_.size() > text_kept) {
        text_.erase(0, text_.size() - text_kept);
    }
    uint64_t skipped = decoder.skipped_since_frame();
    if (skipped == 0 || !board_text(text_)) {
        return;
    }
    if (!excused_) {
        ++off_.resyncs;
        excused_ = true;
    }
    off_.bytes_skipped += skipped - excused_bytes_;
    excused_bytes_ = skipped;
}

Decoder_counts Shown_counts::counts(const Decoder& decoder) const {
    Decoder_counts c = decoder.counts();
    c.resyncs -= off_.resyncs;
    c.bytes_skipped -= off_.bytes_skipped;
    return c;
}

std::vector<std::string> Text_pane::lines() const {
    std::vector<std::string> out(done_.begin(), done_.end());
    if (!current_.empty()) {
        out.push_back(current_);
    }
    return out;
}

// The quick commands' keys: the range ("%" to "(") and rate keys.
void follow_keys(std::string_view keys, motion::Frame_motion& motion) {
    constexpr std::string_view ranges = "%&'(";
    constexpr std::string_view rates = ")*+,-.";
    constexpr int rate_hz[] = {50, 100, 150, 200, 250, 300};
    for (char k : keys) {
        if (auto r = ranges.find(k); r != std::string_view::npos) {
            motion.set_range(static_cast<int>(r));
        } else if (auto h = rates.find(k); h != std::string_view::npos) {
            motion.set_rate(rate_hz[h]);
        }
    }
}

bool monitor(Port& port, const Active_run& run, const volatile std::sig_atomic_t& interrupted,
             motion::Frame_motion* motion) {
    bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    std::optional<Raw_keyboard> keyboard;
    if (interactive) {
        keyboard.emplace();
    }
    View view;
    view.channels = run.channels;
    view.colour = interactive;
    view.motion = motion;
    Decoder decoder(run.format, channel_count(run.channels));
    if (!run.auto_run) {
        decoder.expect(0);
    }

    auto next_draw = port.now();
    Read_loop loop{port, decoder, interrupted, nullptr, nullptr};
    // A key passed through may stop the run; the one watching decides.
    if (interactive) {
        loop.silence_timeout.reset();
    }
    Text_pane pane;
    Shown_counts shown;
    Arrivals arrivals;
    auto last_frame = port.now();
    loop.on_frames = [&](const std::vector<Frame>& frames) {
        auto now = port.now();
        for (const Frame& f : frames) {
            view.take(f, now);
        }
        arrivals.note(frames.size(), now);
        last_frame = now;
        pane.clear(); // streaming again
        shown.frames();
        return true;
    };
    loop.on_other_bytes = [&](std::string_view bytes) {
        pane.feed(bytes);
        shown.text(decoder, bytes);
    };
    loop.on_idle = [&] {
        auto now = port.now();
        if (now >= next_draw) {
            // The board's text shows once it has stopped streaming.
            bool show_pane = !pane.empty() && now - last_frame > pane_after;
            std::string text = interactive ? view.screen(shown.counts(decoder), view.rate(now),
                                                         show_pane ? &pane : nullptr)
                                           : view.line(shown.counts(decoder), view.rate(now));
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
            next_draw = now + (interactive ? redraw_every : plain_every);
        }
        if (!interactive) {
            return true;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        char keys[64];
        ssize_t n = poll(&p, 1, 0) > 0 ? ::read(STDIN_FILENO, keys, sizeof keys) : 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (keys[i] == 'q' || keys[i] == 3) {
                return false;
            }
        }
        if (n > 0) {
            port.write({keys, static_cast<std::size_t>(n)});
            if (motion) {
                follow_keys({keys, static_cast<std::size_t>(n)}, *motion);
            }
        }
        if (std::string_view(keys, static_cast<std::size_t>(std::max<ssize_t>(n, 0))).find('#') !=
            std::string_view::npos) {
            decoder.allow_restart();
        }
        return true;
    };
    const auto start = port.now();
    Run_end end = read_run(loop, run.first_bytes);
    keyboard.reset();
    if (!end.failure.empty()) {
        Log_summary summary;
        summary.counts = shown.counts(decoder);
        summary.elapsed = std::chrono::duration<double>(end.ended - start).count();
        arrivals.fill(summary);
        throw Run_failed(end.failure, summary);
    }
    return end.menu_open;
}

} // namespace vane::tool
