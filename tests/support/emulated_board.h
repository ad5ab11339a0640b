// A test fixture that powers up the real board image on the emulated board:
// chosen settings in flash, a distinct level on every sensor input, the
// Bluetooth status line, and helpers that run virtual time until a line has
// carried what a test waits for.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/board.h"

namespace support {

// A constant level per sensor input, distinct in both bytes and in frame order,
// so a wiring slip shows in the frames.
inline constexpr std::array<uint16_t, 9> sensor_levels = {100, 201, 302, 403, 504,
                                                          605, 706, 807, 908};

// The CPU engine the emulator's tests run on: the interpreter when the
// environment has VANE_CPU=interp (CTest runs them once per engine), else
// Unicorn.
emu::Engine engine_under_test();

class Emulated_board_test : public ::testing::Test {
  protected:
    std::unique_ptr<emu::Board> board;
    emu::Board::Result last;
    std::string seen[2];         // everything each line has carried, banner removed
    size_t banner_bytes[2] = {}; // where the start-up banner went

    // The board image of the arm build, loaded once; null (and said on
    // stderr) when it is not built.
    static const emu::Image* image();

    // Powers up a board whose settings sector holds `word` (erased if none),
    // with the Bluetooth status input at `bluetooth`.
    void boot(std::optional<uint32_t> word, bool bluetooth = true, emu::Config config = {});

    sim::Chip& chip() { return board->chip(); }
    void key(int uart, std::string_view bytes) { chip().line(uart).send(bytes); }

    // Takes what the lines received into `seen`, the banner aside.
    void collect();

    // Runs in small slices until `done` holds, the board stops or goes idle
    // (nothing will change until the test acts), or `limit` seconds have
    // passed; true when `done` held.
    template <typename Done> bool run_while_not(Done done, double limit) {
        const uint64_t deadline = board->now() + cycles(limit);
        for (;;) {
            collect();
            if (done()) {
                return true;
            }
            if (board->now() >= deadline) {
                return false;
            }
            last = board->run_until(std::min(deadline, board->now() + cycles(slice)));
            if (last.why != emu::Board::Stop::time) {
                collect();
                return done();
            }
        }
    }
    // Until `text` has arrived on `uart` at or after offset `from` of what it carried.
    bool await(int uart, std::string_view text, double limit = 1.0, size_t from = 0);
    void run_for(double seconds);
    // Past start-up: the second Timer 0 period written (by the settings) and
    // the boot window closed.
    void start_up();
    // Sends `keys` on `uart` and waits for `reply`, taking it off what was seen.
    void dialogue(int uart, std::string_view keys, const std::string& reply);
    // The last sample period written to Timer 0 (0 if none).
    uint32_t last_period();
    // When each frame's first byte left, for a line that carried only frames.
    std::vector<uint64_t> frame_starts(int uart, size_t frame_length);

    static uint64_t cycles(double seconds);

  private:
    static constexpr double slice = 0.0002; // seconds between looks at the lines
};

} // namespace support
