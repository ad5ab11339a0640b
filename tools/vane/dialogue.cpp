// The menu dialogue: reading each screen through to its last line before the
// next key, backing out of a screen left open, and the keys of a change.
#include "dialogue.h"

#include <utility>

namespace vane::tool {

namespace {

// Leaving the menu rewrites a flash sector: allow for it on top of the usual wait.
constexpr Millis save_time{3000};
constexpr Millis quiet_time{200};
// More than any screen, less than a few seconds of the fastest stream.
constexpr std::size_t screen_limit = 64 * 1024;
// Rate editor keys in flight: the board echoes each, and this many fit its
// 16-byte receive FIFO with room to spare.
constexpr std::size_t rate_window = 8;

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, 80)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

[[noreturn]] void unexpected(std::string_view text) {
    throw Error("unexpected text from the board's menu: \"" + printable(text) + "\"");
}

// Text ahead of the main screen must be its opening line break, after
// `notice` when one is due.
void check_before(std::string_view before, std::string_view notice) {
    std::vector<std::string_view> lines = screen_lines(before);
    std::size_t n = lines.size();
    bool ok = n >= 2 && lines[n - 1].empty() && lines[n - 2].empty() &&
              (notice.empty() ? n == 2 : n == 3 && lines[0] == notice);
    if (!ok) {
        unexpected(before);
    }
}

// The channel list or the rate editor, which "x" leaves.
bool in_sub_screen(std::string_view text) {
    std::vector<std::string_view> lines = screen_lines(text);
    if (lines.size() >= 2 && lines.back().empty() &&
        lines[lines.size() - 2] == text::channel_prompt2) {
        return true;
    }
    std::size_t step = text.rfind(text::rate_step);
    if (step == std::string_view::npos) {
        return false;
    }
    std::string_view rate = text.substr(step + text::rate_step.size());
    return !rate.empty() && rate.find_first_not_of("0123456789") == std::string_view::npos;
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        throw Error("the board's menu did not take the change: " + what);
    }
}

} // namespace

void Dialogue::check_interrupted() const {
    if (interrupted_ && *interrupted_) {
        throw Error("interrupted; the board may be left in its menu, with nothing saved");
    }
}

void Dialogue::send(char key) {
    port_.write(std::string_view(&key, 1));
}

std::string Dialogue::take_leftover() {
    return std::exchange(leftover_, {});
}

std::string Dialogue::read_through(std::string_view line, Millis timeout) {
    std::string text = take_leftover();
    auto deadline = port_.now() + timeout;
    uint8_t buffer[512];
    for (;;) {
        std::size_t end = line_end(text, line);
        if (end != std::string::npos) {
            leftover_ = text.substr(end);
            text.resize(end);
            return text;
        }
        if (text.size() > screen_limit) {
            throw Error("the board's answer is not its menu: \"" + printable(text) + "\"");
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - port_.now());
        std::size_t n = left.count() > 0 ? port_.read(buffer, sizeof buffer, left) : 0;
        check_interrupted();
        if (n == 0) {
            leftover_ = text; // for enter() to see where the board is
            if (text.empty()) {
                throw Error("no answer from the board on " + port_.name());
            }
            throw Error("the board's menu stopped before \"" + std::string(line) + "\"; got \"" +
                        printable(text.substr(text.size() > 80 ? text.size() - 80 : 0)) + "\"");
        }
        text.append(reinterpret_cast<const char*>(buffer), n);
    }
}

std::string Dialogue::read_exactly(std::size_t count, Millis timeout) {
    std::string text = take_leftover();
    auto deadline = port_.now() + timeout;
    uint8_t buffer[64];
    while (text.size() < count) {
        auto left = std::chrono::duration_cast<Millis>(deadline - port_.now());
        std::size_t want = std::min(sizeof buffer, count - text.size());
        std::size_t n = left.count() > 0 ? port_.read(buffer, want, left) : 0;
        check_interrupted();
        if (n == 0) {
            throw Error("the board's rate editor stopped answering; got \"" + printable(text) +
                        "\"");
        }
        text.append(reinterpret_cast<const char*>(buffer), n);
    }
    leftover_ = text.substr(count);
    text.resize(count);
    return text;
}

Main_screen Dialogue::main_screen(std::string_view notice) {
    std::string text = read_through(text::item9, timeout_);
    std::string before, error;
    auto screen = parse_main_screen(text, before, error);
    if (!screen) {
        throw Error(error);
    }
    check_before(before, notice);
    return *screen;
}

Channel_set Dialogue::channel_list() {
    std::string text = read_through(text::channel_prompt2, timeout_);
    std::string before, error;
    auto set = parse_channel_list(text, before, error);
    if (!set) {
        throw Error(error);
    }
    if (!before.empty()) {
        unexpected(before);
    }
    return *set;
}

Main_screen Dialogue::enter() {
    // A run left going (or the tail of one) is not an answer: let it pass.
    uint8_t buffer[512];
    bool heard = false;
    auto drain = [&] {
        leftover_.clear();
        auto until = port_.now() + timeout_;
        while (port_.now() < until && port_.read(buffer, sizeof buffer, quiet_time) > 0) {
            heard = true;
        }
        check_interrupted();
    };
    drain();
    char key = ' ';
    for (int attempt = 0;; ++attempt) {
        send(key);
        try {
            std::string text = read_through(text::item9, timeout_);
            std::string before, error;
            auto screen = parse_main_screen(text, before, error);
            if (!screen) {
                throw Error(error);
            }
            return *screen; // `before` may hold the end of a run
        } catch (const Error& e) {
            check_interrupted();
            bool silent = std::string_view(e.what()).starts_with("no answer");
            heard = heard || !silent;
            if (!heard) {
                throw Error(std::string(e.what()) +
                            " (is it powered, idle in its command loop, on this port?)");
            }
            if (attempt == 2) {
                throw;
            }
            key = in_sub_screen(leftover_) ? 'x' : ' ';
            // Otherwise the space has stopped a run started with "#": once
            // the line is quiet the board, back in its command loop, takes
            // another.
            if (key == ' ') {
                drain();
            }
            leftover_.clear();
        }
    }
}

Channel_set Dialogue::read_channels() {
    send('1');
    Channel_set set = channel_list();
    send('x');
    main_screen("");
    return set;
}

Board_settings Dialogue::read() {
    Main_screen screen = enter();
    Board_settings s;
    s.channels = read_channels();
    s.ascii = screen.ascii;
    s.auto_run = screen.auto_run;
    s.range = screen.range;
    s.rate = screen.rate;
    s.bluetooth = screen.bluetooth;
    return s;
}

void Dialogue::change(const Board_settings& from, const Board_settings& to) {
    if (from.channels != to.channels) {
        send('1');
        Channel_set shown = channel_list();
        check(shown == from.channels, "the channel list changed under us");
        for (unsigned i = 0; i < channel_total; ++i) {
            if (shown[i] == to.channels[i]) {
                continue;
            }
            send(static_cast<char>('1' + i));
            Channel_set now = channel_list();
            shown[i] = !shown[i];
            check(now == shown, std::string(channel_table[i].name) + " did not toggle");
        }
        send('x');
        main_screen("");
    }
    if (from.ascii != to.ascii) {
        send('2');
        check(main_screen("").ascii == to.ascii, "output mode");
    }
    if (from.auto_run != to.auto_run) {
        send('3');
        check(main_screen("").auto_run == to.auto_run, "auto run");
    }
    if (from.range != to.range) {
        send('4');
        std::string before, error;
        if (!parse_range_screen(read_through(text::range_last, timeout_), before, error)) {
            throw Error(error);
        }
        if (!before.empty()) {
            unexpected(before);
        }
        send(static_cast<char>('1' + to.range));
        check(main_screen("").range == to.range, "range");
    }
    if (from.rate != to.rate) {
        send('5');
        std::vector<std::string_view> lines =
            screen_lines(read_through(text::rate_prompt, timeout_));
        check(lines.size() == 3 && lines[0].empty() && lines[2].empty(), "rate editor prompt");
        std::string shown = std::to_string(from.rate);
        check(read_exactly(shown.size(), timeout_) == shown, "rate editor start");
        std::string keys = rate_keys(from.rate, to.rate);
        int rate = from.rate;
        std::size_t sent = 0;
        for (std::size_t echoed = 0; echoed < keys.size(); ++echoed) {
            while (sent < keys.size() && sent < echoed + rate_window) {
                send(keys[sent++]);
            }
            rate = rate_after(rate, keys[echoed]);
            std::string want = std::string(text::rate_step) + std::to_string(rate);
            std::string got = read_exactly(want.size(), timeout_);
            check(got == want,
                  "rate editor showed \"" + printable(got) + "\" for \"" + printable(want) + "\"");
        }
        send('x');
        check(main_screen("").rate == to.rate, "rate");
    }
    if (from.bluetooth != to.bluetooth) {
        send('6');
        check(main_screen(text::port_notice).bluetooth == to.bluetooth, "port");
    }
}

void Dialogue::leave() {
    send('9');
    std::string text = read_through(text::exiting, timeout_ + save_time);
    std::vector<std::string_view> lines = screen_lines(text);
    if (lines.size() != 2 || lines[0] != text::exiting) {
        unexpected(text);
    }
}

} // namespace vane::tool
