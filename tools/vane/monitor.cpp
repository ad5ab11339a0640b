// The monitor's screen: a bar and a short history per channel on a terminal,
// a line a second otherwise; keys typed pass through to the board.
#include "tools/vane/monitor.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <limits>
#include <poll.h>
#include <unistd.h>

#include "common/raw_terminal.h"

namespace vane::tool {

namespace {

using Clock = std::chrono::steady_clock;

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
    std::vector<std::string> channels; // the run's, in frame order
    std::vector<std::deque<uint16_t>> values;
    Frame last;
    std::deque<Clock::time_point> recent; // frame arrivals in the last second
    bool colour = false;
    Motion* motion = nullptr;
    std::vector<std::string> units_of; // each channel's unit ("g"), with motion
    // The last frame's, with motion: units, and the orientation's numbers.
    std::array<double, max_channels> units{};
    std::array<double, orientation_fields> orientation{};

    double rate(Clock::time_point now) {
        while (!recent.empty() && now - recent.front() > std::chrono::seconds(1)) {
            recent.pop_front();
        }
        return static_cast<double>(recent.size());
    }

    void take(const Frame& f, Clock::time_point now) {
        last = f;
        if (motion) {
            motion->convert(f, units, orientation);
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

    std::string screen(const Counts& c, double frame_rate, const Text_pane* pane) const {
        std::string out = "\x1b[H";
        for (unsigned row = 0; row < channels.size(); ++row) {
            bool have = row < values.size() && !values[row].empty();
            int value = have ? values[row].back() : 0;
            char head[32];
            std::snprintf(head, sizeof head, "%-6s %5s  ", channels[row].c_str(),
                          have ? std::to_string(value).c_str() : "-");
            out += head;
            int filled = value * bar_width / static_cast<int>(max_count);
            out += colour ? "\x1b[32m" : "";
            out += std::string(static_cast<std::size_t>(filled), '#');
            out += colour ? "\x1b[0m" : "";
            out += std::string(static_cast<std::size_t>(bar_width - filled), '.') + "  ";
            if (have) {
                for (uint16_t v : values[row]) {
                    out += spark[v * 7 / max_count];
                }
            }
            out += in_units(row) + "\x1b[K\r\n";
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

    // " 0.981 g" for the run's `place`-th channel; empty without units.
    std::string in_units(unsigned place) const {
        if (!motion || place >= last.count || place >= units_of.size()) {
            return {};
        }
        char text[32];
        std::snprintf(text, sizeof text, " %9.3f %s", units[place], units_of[place].c_str());
        return text;
    }

    std::string attitude(const char* before) const {
        if (!motion || !motion->orientation()) {
            return {};
        }
        char text[96];
        // roll_deg, pitch_deg and yaw_deg follow the quaternion's four.
        std::snprintf(text, sizeof text, "%sroll %6.1f  pitch %6.1f  yaw %6.1f%s", before,
                      orientation[4], orientation[5], orientation[6], *before ? "\x1b[K\r\n" : "");
        return *before ? text : std::string("  ") + text;
    }

    std::string line(const Counts& c, double frame_rate) const {
        std::string out = "frame " + std::to_string(last.counter);
        for (unsigned row = 0; row < channels.size() && row < last.count; ++row) {
            out += "  " + channels[row] + " " + std::to_string(last.values[row]) + in_units(row);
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

std::vector<std::string> Text_pane::lines() const {
    std::vector<std::string> out(done_.begin(), done_.end());
    if (!current_.empty()) {
        out.push_back(current_);
    }
    return out;
}

// The quick commands' keys: the range ("%" to "(") and rate keys.
void follow_keys(std::string_view keys, Motion& motion) {
    constexpr std::string_view ranges = "%&'(";
    constexpr std::string_view rates = ")*+,-.";
    constexpr int rate_hz[] = {50, 100, 150, 200, 250, 300};
    const std::vector<std::string> range_list = vane::range_names();
    for (char k : keys) {
        if (auto r = ranges.find(k); r != std::string_view::npos) {
            motion.set_range(range_list[r]);
        } else if (auto h = rates.find(k); h != std::string_view::npos) {
            motion.set_rate(rate_hz[h]);
        }
    }
}

bool monitor(Board& board, const volatile std::sig_atomic_t& interrupted, Motion* motion) {
    bool interactive = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    std::optional<Raw_keyboard> keyboard;
    if (interactive) {
        keyboard.emplace();
    }
    View view;
    view.channels = board.channels();
    view.colour = interactive;
    view.motion = motion;
    if (motion) {
        // "accz_g": the unit after the channel's name.
        for (const std::string& column : motion->unit_columns()) {
            view.units_of.push_back(column.substr(column.find('_') + 1));
        }
    }

    const auto start = Clock::now();
    auto next_draw = start;
    Text_pane pane;
    Arrivals arrivals;
    auto last_frame = start;
    Batch batch;
    // Keys are looked at and the screen drawn between reads.
    constexpr Millis read_wait{20};
    auto fail = [&](const Error& e) {
        keyboard.reset();
        Log_summary summary;
        summary.counts = board.counts();
        summary.elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        arrivals.fill(summary);
        throw Run_failed(e.what(), summary);
    };
    while (!interrupted) {
        batch.clear();
        try {
            board.read(batch, read_wait, std::numeric_limits<std::size_t>::max());
        } catch (const Error& e) {
            fail(e);
        }
        auto now = Clock::now();
        if (!batch.empty()) {
            for (const Frame& f : batch.frames) {
                view.take(f, now);
            }
            arrivals.note(batch);
            last_frame = now;
            pane.clear(); // streaming again
        }
        if (std::string text = board.text(); !text.empty()) {
            pane.feed(text);
        }
        if (now >= next_draw) {
            // The board's text shows once it has stopped streaming.
            bool show_pane = !pane.empty() && now - last_frame > pane_after;
            std::string text = interactive ? view.screen(board.counts(), view.rate(now),
                                                         show_pane ? &pane : nullptr)
                                           : view.line(board.counts(), view.rate(now));
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
            next_draw = now + (interactive ? redraw_every : plain_every);
        }
        if (!interactive) {
            continue;
        }
        pollfd p{STDIN_FILENO, POLLIN, 0};
        char keys[64];
        ssize_t n = poll(&p, 1, 0) > 0 ? ::read(STDIN_FILENO, keys, sizeof keys) : 0;
        if (std::find_if(keys, keys + std::max<ssize_t>(n, 0), [](char k) {
                return k == 'q' || k == 3;
            }) != keys + std::max<ssize_t>(n, 0)) {
            break;
        }
        if (n > 0) {
            std::string_view typed(keys, static_cast<std::size_t>(n));
            try {
                board.send_keys(typed);
            } catch (const Error& e) {
                fail(e);
            }
            if (motion) {
                follow_keys(typed, *motion);
            }
        }
    }
    keyboard.reset();
    return board.stop();
}

} // namespace vane::tool
