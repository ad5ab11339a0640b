// Helpers for scenario tests of the streaming loop, the menu and main: a
// scripted host at the far end of a serial line, and the board's texts and
// frames from tests/support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip.h"
#include "support/stored_settings.h"

namespace test {

// Brings up what main brings up before it prints anything worth reading:
// Initialize, the formatter, both UARTs; then `word` is decoded and applied.
void board_up(uint32_t word);

using Ready = std::function<bool(const std::string& since_last_step)>;

// The output since the previous step ends with `text`.
inline Ready after(std::string text) {
    return [text = std::move(text)](const std::string& seen) { return seen.ends_with(text); };
}
// At least `count` bytes came since the previous step (0: at once).
inline Ready after_bytes(size_t count) {
    return [count](const std::string& seen) { return seen.size() >= count; };
}

struct Step {
    Ready ready;
    std::string keys;
    uint64_t delay = 0; // cycles between the step becoming ready and sending
};

// A host at the far end of one UART that answers what the board sends: each
// step waits until the board's output since the previous step satisfies its
// condition, then sends its keys. Reacting to output rather than sending at
// fixed times keeps keys clear of the receive flushes the firmware does before
// it waits for them.
class Host_script {
  public:
    Host_script(sim::Chip& chip, int uart, std::vector<Step> steps)
        : chip_(chip), line_(chip.line(uart)), steps_(std::move(steps)) {
        line_.on_byte = [this](uint8_t byte) {
            seen_ += static_cast<char>(byte);
            advance();
        };
        advance();
    }
    ~Host_script() { line_.on_byte = nullptr; }
    Host_script(const Host_script&) = delete;
    Host_script& operator=(const Host_script&) = delete;

    // How many steps have sent their keys.
    size_t done() const { return next_; }

  private:
    void advance() {
        while (next_ < steps_.size() && steps_[next_].ready(seen_)) {
            line_.send(steps_[next_].keys, chip_.now() + steps_[next_].delay);
            ++next_;
            seen_.clear();
        }
    }

    sim::Chip& chip_;
    sim::Line& line_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    std::string seen_;
};

// Lets the bytes still in the transmitters finish leaving, once the firmware
// has stopped: what the far end sees when the board falls silent.
inline void drain(sim::Chip& chip) {
    chip.advance_to(chip.now() + 20 * 5120);
}

// The first word of the settings sector.
inline uint32_t stored_word(sim::Chip& chip) {
    return support::stored_word(chip.flash());
}
inline void store_word(sim::Chip& chip, uint32_t word) {
    support::store_word(chip.flash(), word);
}

} // namespace test
