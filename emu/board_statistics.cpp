// The board's byte counts and stack use (emu/board_statistics.h).
#include "emu/board_statistics.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace emu {

Line_counts::Counting::Counting(Line_counts& counts, sim::Trace& trace)
    : counts_(counts), trace_(trace), user_(std::move(trace.on_event)) {
    trace_.on_event = [this](const sim::Event& e) {
        counts_.count(e);
        if (user_) {
            user_(e);
        }
    };
}

Line_counts::Counting::~Counting() {
    trace_.on_event = std::move(user_);
}

void Line_counts::count(const sim::Event& e) {
    if (e.a > 1) {
        return;
    }
    if (e.kind == sim::Event::Kind::tx) {
        ++sent_[e.a];
    } else if (e.kind == sim::Event::Kind::rx) {
        ++received_[e.a];
    }
}

void Line_counts::fill(Stats& stats) const {
    std::copy(std::begin(sent_), std::end(sent_), stats.bytes_sent);
    std::copy(std::begin(received_), std::end(received_), stats.bytes_received);
}

uint32_t stack_high_water(const std::array<uint8_t, sim::ram_size>& ram, uint32_t pattern) {
    uint32_t lowest = stack_top;
    for (uint32_t a = stack_bottom; a < stack_top; a += 4) {
        uint32_t word = 0;
        std::memcpy(&word, &ram[a - sim::ram_base], 4);
        if (word != pattern) {
            lowest = a;
            break;
        }
    }
    return stack_top - lowest;
}

} // namespace emu
