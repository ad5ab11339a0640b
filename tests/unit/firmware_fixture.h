// The fixture of every firmware test: a fresh simulated chip, and the
// firmware's globals back at their load-time values, as after a reset.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "board/backend_host.h"
#include "settings/settings.h"
#include "sim/chip.h"

enum class Ending { returned, idle, halted, out_of_time };

inline const char* name(Ending ending) {
    switch (ending) {
    case Ending::returned:
        return "returned";
    case Ending::idle:
        return "idle";
    case Ending::halted:
        return "halted";
    case Ending::out_of_time:
        return "out of time";
    }
    return "?";
}

// So that a failed comparison names the ending rather than a number.
inline void PrintTo(Ending ending, std::ostream* os) {
    *os << name(ending);
}

struct Firmware_test : testing::Test {
    sim::Chip chip;

    Firmware_test() { reset_firmware(); }

    // Runs firmware code on the chip until it returns, waits for input that
    // will never come, halts, or uses up `budget` more cycles.
    Ending run(const std::function<void()>& code, uint64_t budget = 10 * sim::pclk_hz) {
        sim::Host_session session(chip, chip.now() + budget);
        try {
            code();
            return Ending::returned;
        } catch (const sim::Idle&) {
            return Ending::idle;
        } catch (const sim::Halted&) {
            return Ending::halted;
        } catch (const sim::Out_of_time&) {
            return Ending::out_of_time;
        }
    }

    // What the board has sent on a UART since the last call.
    std::string out(int uart) { return chip.line(uart).take_received(); }

    // The trace's events of one kind, in order.
    std::vector<sim::Event> events(sim::Event::Kind kind) { return chip.trace().of(kind); }

    // The globals' load-time values; the settings block is not cleared by a
    // reset on the board, but a test starts from a known one.
    static void reset_firmware() {
        using namespace vane;
        port = 1;
        check_BT = 0;
        asc = 0;
        auto_run = 0;
        BT_active = 0;
        freq = 0;
        for (const vane::Channel& c : channels) {
            *c.enabled = 0;
            *c.value = 0;
        }
        iap_entry = nullptr;
        std::memset(command, 0, sizeof command);
        std::memset(result, 0, sizeof result);
        std::memset(settings_block, 0, sizeof settings_block);
    }
};
