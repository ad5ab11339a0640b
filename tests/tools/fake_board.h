// A stand-in for the board behind a Port, on virtual time: its menu answers
// keys with the board's texts (every LF going out as CR LF, as the board's
// formatter sends it), "#" starts a run of binary frames and a space stops
// it. Faults can be switched on to see the tool fail cleanly.
#pragma once

#include <array>
#include <cstring>
#include <string>

#include <memory>

#include "lib/board_access.h"
#include "lib/menu.h"
#include "lib/port.h"
#include "lib/stream.h"
#include "support/board_texts.h"
#include "tools/vane/log_run.h"

// The tests reach the library's inside, which the tools do not.
namespace vane::tool {
using namespace vane::detail;
} // namespace vane::tool

namespace vane::tool::test {

// A log output that keeps the CSV in memory.
struct String_sink final : Csv_sink {
    std::string text;
    void write(std::string_view bytes) override { text += bytes; }
    std::string name() const override { return "memory"; }
};

class Fake_board final : public Port {
  public:
    struct Settings {
        std::array<bool, 9> channels{true, true, true, true, true, true, true, true, true};
        bool ascii = false, auto_run = false, bluetooth = true;
        int range = 0, rate = 100;
    } s;
    std::array<uint16_t, 9> values{}; // what each channel reads during a run
    std::string keys;                 // every byte the tool sent, in order
    int saves = 0;

    // Faults
    bool mute = false;              // never answers
    bool junk = false;              // answers everything with an endless stream of noise
    std::string typo_from, typo_to; // replaces text in everything the board says
    bool stop_after_frames = false; // the run ends by itself after `run_frames`
    int run_frames = -1;
    std::string run_end_text; // sent when such a run ends

    void write(std::string_view bytes) override {
        for (char c : bytes) {
            keys += c;
            if (!mute && !junk) {
                key(c);
            }
        }
    }

    std::size_t read(uint8_t* buffer, std::size_t size, Millis timeout) override {
        if (junk) {
            now_ += Millis(1);
            for (std::size_t i = 0; i < size; ++i) {
                buffer[i] = static_cast<uint8_t>('a' + i % 26);
            }
            return size;
        }
        if (rx_.empty() && state_ == State::streaming) {
            frame();
        }
        if (rx_.empty()) {
            now_ += timeout;
            return 0;
        }
        std::size_t n = std::min(size, rx_.size());
        std::memcpy(buffer, rx_.data(), n);
        rx_.erase(0, n);
        return n;
    }

    Clock::time_point now() const override { return now_; }
    std::string name() const override { return "fake"; }

  private:
    enum class State { idle, main, channels, range, rate, streaming };

    void say(std::string_view text) {
        std::string out;
        for (char c : text) {
            if (c == '\n') {
                out += '\r';
            }
            out += c;
        }
        if (!typo_from.empty()) {
            for (auto at = out.find(typo_from); at != std::string::npos;
                 at = out.find(typo_from, at + typo_to.size())) {
                out.replace(at, typo_from.size(), typo_to);
            }
        }
        rx_ += out;
    }

    void main_screen() {
        say(support::main_screen_text({.ascii = s.ascii,
                                       .auto_run = s.auto_run,
                                       .range = support::range_names[s.range],
                                       .freq = s.rate,
                                       .bluetooth = s.bluetooth}));
        state_ = State::main;
    }

    void channel_list() {
        say(support::channel_list_text(s.channels));
        state_ = State::channels;
    }

    void start_run() {
        state_ = State::streaming;
        counter_ = 0;
        sent_ = 0;
    }

    void frame() {
        if (stop_after_frames && sent_ == run_frames) {
            say(run_end_text);
            state_ = State::idle;
            return;
        }
        rx_ += 'A';
        rx_ += static_cast<char>(counter_ >> 8);
        rx_ += static_cast<char>(counter_ & 0xFF);
        for (int i = 0; i < 9; ++i) {
            if (!s.channels[i]) {
                continue;
            }
            rx_ += static_cast<char>(values[i] >> 8);
            rx_ += static_cast<char>(values[i] & 0xFF);
        }
        rx_ += 'Z';
        counter_ = (counter_ + 1) % 32768;
        ++sent_;
        now_ += Millis(1000 / s.rate);
    }

    void key(char c) {
        switch (state_) {
        case State::idle:
            if (c == ' ') {
                main_screen();
            } else if (c == '#') {
                start_run();
            }
            break;
        case State::streaming:
            if (c == ' ') {
                rx_.clear();
                state_ = State::idle;
                if (s.auto_run) {
                    main_screen();
                }
            }
            break;
        case State::main:
            // The board flushes its receivers before reading this key: a key
            // sent before the screen has been read in full is lost.
            if (!rx_.empty()) {
                break;
            }
            if (c == '1') {
                channel_list();
            } else if (c == '2') {
                s.ascii = !s.ascii;
                main_screen();
            } else if (c == '3') {
                s.auto_run = !s.auto_run;
                main_screen();
            } else if (c == '4') {
                say("\r\nSet to:\r\n1) 1.5g\r\n2) 2g\r\n3) 4g\r\n4) 6g\r\n");
                state_ = State::range;
            } else if (c == '5') {
                say("\r\nPress [i] to increase, [d] to decrease, [x] to exit\r\n");
                say(std::to_string(s.rate));
                state_ = State::rate;
            } else if (c == '6') {
                s.bluetooth = !s.bluetooth;
                say("Please exit the config menu and restart your Vane for this setting to take "
                    "effect.\r\n");
                main_screen();
            } else if (c == '9') {
                ++saves;
                say("Exiting...\r\n");
                state_ = State::idle;
                if (s.auto_run) {
                    start_run();
                }
            } else {
                main_screen();
            }
            break;
        case State::channels:
            if (c >= '1' && c <= '9') {
                s.channels[c - '1'] = !s.channels[c - '1'];
                channel_list();
            } else if (c == 'x') {
                main_screen();
            } else {
                channel_list();
            }
            break;
        case State::range:
            if (c >= '1' && c <= '4') {
                s.range = c - '1';
                main_screen();
            }
            break;
        case State::rate:
            if (c == 'x') {
                main_screen();
                break;
            }
            if (c == 'i') {
                ++s.rate;
            }
            if (c == 'd') {
                --s.rate;
            }
            s.rate = std::max(10, std::min(2047, s.rate));
            say("     \r" + std::to_string(s.rate));
            break;
        }
    }

    State state_ = State::idle;
    std::string rx_;
    Clock::time_point now_{};
    int counter_ = 0;
    int sent_ = 0;
};

// A Port that is another one the test keeps, for a vane::Board on it.
struct Port_ref final : Port {
    explicit Port_ref(Port& port) : to(port) {}
    Port& to;
    void write(std::string_view bytes) override { to.write(bytes); }
    std::size_t read(uint8_t* buffer, std::size_t size, Millis timeout) override {
        return to.read(buffer, size, timeout);
    }
    Clock::time_point now() const override { return to.now(); }
    int fd() const override { return to.fd(); }
    std::string name() const override { return to.name(); }
};

// A vane::Board reading `run`, started on `port`.
inline std::unique_ptr<Board> reading(Port& port, Active_run run) {
    return Board_access::streaming(std::make_unique<Port_ref>(port), std::move(run), false);
}

} // namespace vane::tool::test
