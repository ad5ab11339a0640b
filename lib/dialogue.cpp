// The menu dialogue: reading each screen through to its last line before the
// next key, backing out of a screen left open, and the keys of a change.
#include "lib/dialogue.h"

#include <utility>

namespace vane::detail {

namespace {

// Leaving the menu rewrites a flash sector: allow for it on top of the usual wait.
constexpr Millis save_time{3000};
// More than any screen, less than a few seconds of the fastest stream.
constexpr std::size_t screen_limit = 64 * 1024;
// Rate editor keys in flight: the board echoes each, and this many fit its
// 16-byte receive FIFO with room to spare.
constexpr std::size_t rate_window = 8;
// Enough of the board's last words to hold any screen but the channel list's
// repeats.
constexpr std::size_t tail_limit = 4096;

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

Board_settings settings_of(const Main_screen& screen, const Channel_set& channels) {
    Board_settings s;
    s.channels = channels;
    s.ascii = screen.ascii;
    s.auto_run = screen.auto_run;
    s.range = screen.range;
    s.rate = screen.rate;
    s.bluetooth = screen.bluetooth;
    return s;
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        throw Error("the board's menu did not take the change: " + what);
    }
}

} // namespace

void Dialogue::check_interrupted() const {
    if (interrupted_ && *interrupted_ && !putting_back_) {
        throw Error("interrupted; the board may be left in its menu, with nothing saved");
    }
}

void Dialogue::remember(std::string_view bytes) {
    tail_.append(bytes);
    if (tail_.size() > tail_limit) {
        tail_.erase(0, tail_.size() - tail_limit);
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
        remember({reinterpret_cast<const char*>(buffer), n});
        check_interrupted();
        if (n == 0) {
            leftover_ = text; // for enter() to see where the board is
            if (text.empty()) {
                throw vane::Timeout("no answer from the board on " + port_.name());
            }
            throw Error("the board's menu stopped before \"" + std::string(line) + "\"; got \"" +
                        printable_end(text) + "\"");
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
        remember({reinterpret_cast<const char*>(buffer), n});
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
    bool range_tried = false;
    bool space_again = false;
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
            bool silent = dynamic_cast<const vane::Timeout*>(&e) != nullptr;
            heard = heard || !silent;
            if (!heard && range_exit_ && !range_tried) {
                // Only the range screen answers no space but takes a range.
                range_tried = true;
                key = static_cast<char>('1' + *range_exit_);
                continue;
            }
            // The firmware answers a space with text of its own, never the
            // space alone: what echoes it may be the boot loader.
            bool echoed = attempt == 0 && leftover_ == std::string(1, key);
            if ((!heard || echoed) && boot_loader_answers(echoed)) {
                throw vane::In_boot_loader(
                    "the board on " + port_.name() +
                    " is in its boot loader, not running its firmware (" +
                    (echoed ? "it echoes each key and answers \"?\" with return code 1"
                            : "it answers \"?\" with \"Synchronized\"") +
                    "): reset it, or power it up, without the boot pin (P0.14) held "
                    "low; or program it");
            }
            // A space that came as a run began ("#" just before, a board
            // running late) is flushed with the run's input when it stops:
            // a board that said nothing at all gets one more.
            if (!heard && !space_again) {
                space_again = true;
                key = ' ';
                continue;
            }
            if (!heard) {
                throw vane::Timeout(
                    std::string(e.what()) +
                    " (is it powered, idle in its command loop, on this port? Its range "
                    "screen answers only 1 to 4 and does not show the range in force: "
                    "a change of the range leaves it with that range)");
            }
            if (attempt == 2) {
                throw;
            }
            Screen at = screen_at_end(leftover_);
            key = at == Screen::channels || at == Screen::rate ? 'x' : ' ';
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
    return settings_of(screen, read_channels());
}

void Dialogue::change(const Board_settings& from, const Board_settings& to) {
    try {
        apply(from, to);
    } catch (const Error&) {
        if (!interrupted_ || !*interrupted_) {
            throw;
        }
        put_back(from);
        throw Error("interrupted; what had been changed was put back before leaving the menu: "
                    "the board's settings are as they were");
    }
}

// The chip's serial boot loader, waiting for its handshake, ignores every
// byte but "?", which it answers with "Synchronized"; a line other than the
// handshake's next (an empty one here) sends it back to waiting, as it was.
// Once synchronized it echoes every byte and answers each line with a
// return code: after an empty line (ending the one our space began, which
// it takes as no command), "?" is an invalid command, code 1.
bool Dialogue::boot_loader_answers(bool synchronized) {
    port_.write(synchronized ? "\r\n?\r\n" : "?");
    try {
        read_through(synchronized ? "1" : text::boot_loader_sync, timeout_);
    } catch (const Error&) {
        check_interrupted();
        leftover_.clear();
        return false;
    }
    if (!synchronized) {
        port_.write("\r\n");
    }
    read_until_quiet();
    return true;
}

std::string Dialogue::read_until_quiet() {
    std::string text = take_leftover();
    uint8_t buffer[512];
    auto until = port_.now() + timeout_;
    for (std::size_t n;
         port_.now() < until && (n = port_.read(buffer, sizeof buffer, quiet_time));) {
        text.append(reinterpret_cast<const char*>(buffer), n);
        remember({reinterpret_cast<const char*>(buffer), n});
    }
    return text;
}

// Where the board was left is read from what it said last: the keys in
// flight have all been answered once the line is quiet.
void Dialogue::put_back(const Board_settings& from) {
    putting_back_ = true;
    read_until_quiet();
    Screen at = screen_at_end(tail_);
    if (at == Screen::unknown) {
        throw Error("interrupted, and the board's menu is in a state vane cannot read: \"" +
                    printable_end(tail_) + "\"; check its settings with vane settings");
    }
    Main_screen screen;
    if (at == Screen::main) {
        std::string before, error;
        auto parsed = parse_main_screen(tail_, before, error);
        if (!parsed) {
            throw Error(error);
        }
        screen = *parsed;
    } else {
        // The range screen cannot be left without a range: the one it had.
        send(at == Screen::range ? static_cast<char>('1' + from.range) : 'x');
        screen = main_screen("");
    }
    apply(settings_of(screen, read_channels()), from);
    leave();
}

void Dialogue::apply(const Board_settings& from, const Board_settings& to) {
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

} // namespace vane::detail
