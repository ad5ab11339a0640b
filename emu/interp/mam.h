// The memory accelerator's timing for flash accesses: how many wait states a
// fetch or a data read of flash adds to the one cycle the manual's S and N
// counts already hold.
//
// Modelled: the three modes of MAMCR (0 off: every access reads the flash;
// 1 partial: sequential code hits the latched line and the prefetch, a
// branch and every data access read the flash; 2 full: the prefetch buffer,
// the branch trail buffer and the data buffer all answer hits), MAMTIM cycles
// per flash read, 128-bit lines (four ARM or eight Thumb instructions), and
// the prefetch of the next line, started when a line is latched and ready
// MAMTIM cycles later, so sequential code stalls only when it outruns it.
// Left out: a data read aborting a prefetch in flight (it only delays it
// here), the chip's one-bank arbitration between a prefetch and a data read
// started in the same cycle, and MAMTIM 0 (reserved; taken as 1).
#pragma once

#include <cstdint>

namespace emu::interp {

class Mam {
  public:
    void configure(unsigned mode, unsigned timing) {
        mode_ = mode > 2 ? 0 : mode; // the reserved mode 3 behaves as off here
        timing_ = timing == 0 ? 1 : timing;
        forget();
    }
    void forget() {
        code_line_ = no_line;
        trail_line_ = no_line;
        next_line_ = no_line;
        data_line_ = no_line;
    }

    // Wait states of an instruction fetch at `address` starting at the cycle
    // `now()` answers, asked only when the fetch leaves the latched line.
    // The common case first: the next instruction in the latched line. No
    // line is latched in mode 0 (code_line_ stays no_line), so this needs no
    // look at the mode.
    template <class Now>
    [[gnu::always_inline]] uint32_t fetch(uint32_t address, unsigned width, Now now) {
        bool sequential = address == last_fetch_ + width;
        last_fetch_ = address;
        uint32_t line = address >> 4;
        if (sequential && line == code_line_) {
            return 0;
        }
        // A branch in full mode, most often back into a loop: to the line
        // latched, or to the one the branch trail buffer holds.
        if (!sequential && mode_ == 2) {
            if (line == code_line_) {
                return 0;
            }
            if (line == trail_line_) {
                latch(line, now());
                return 0;
            }
        }
        return fetch_elsewhere(address, sequential, now());
    }

    // The same for a fetch known to follow the last one and to start a new
    // line, in a run of straight-line code whose fetches in between were
    // hits; the run tells where it ended with `fetched`.
    // Its common case inline: the prefetched line, not the branch trail's.
    template <class Now> [[gnu::always_inline]] uint32_t fetch_next(uint32_t address, Now now) {
        last_fetch_ = address;
        uint32_t line = address >> 4;
        if (line == next_line_ && line != code_line_ && !(mode_ == 2 && line == trail_line_)) {
            return prefetched(line, now());
        }
        return fetch_elsewhere(address, true, now());
    }
    void fetched(uint32_t address) { last_fetch_ = address; }

    // Wait states of a data read of flash; the common case first, a hit
    // in the data buffer.
    template <class Now> [[gnu::always_inline]] uint32_t data(uint32_t address, Now now) {
        uint32_t line = address >> 4;
        if (mode_ == 2 && line == data_line_) {
            return 0;
        }
        return data_elsewhere(line, now());
    }

    unsigned mode() const { return mode_; }
    unsigned timing() const { return timing_; }

  private:
    static constexpr uint32_t no_line = UINT32_MAX;

    uint32_t data_elsewhere(uint32_t line, uint64_t now) {
        data_line_ = line;
        // The flash is busy with this read: a prefetch not yet done waits for it.
        if (next_ready_ < now + timing_ + timing_) {
            next_ready_ = now + timing_ + timing_;
        }
        return timing_ - 1;
    }

    uint32_t fetch_elsewhere(uint32_t address, bool sequential, uint64_t now) {
        uint32_t line = address >> 4;
        if (mode_ == 0) {
            return timing_ - 1;
        }
        if (line == code_line_ && (sequential || mode_ == 2)) {
            return 0;
        }
        if (mode_ == 2 && line == trail_line_) {
            latch(line, now);
            return 0;
        }
        if (line == next_line_ && sequential) {
            return prefetched(line, now);
        }
        uint32_t wait = timing_ - 1;
        if (!sequential) {
            trail_line_ = line;
        }
        latch(line, now + wait + 1);
        return wait;
    }

    // A sequential fetch into the line prefetched: the fetch's own cycle
    // ends at now + 1, the line arrives at next_ready_.
    uint32_t prefetched(uint32_t line, uint64_t now) {
        uint32_t wait = next_ready_ > now + 1 ? static_cast<uint32_t>(next_ready_ - now - 1) : 0;
        latch(line, now + wait + 1);
        return wait;
    }

    void latch(uint32_t line, uint64_t at) {
        code_line_ = line;
        next_line_ = line + 1;
        next_ready_ = at + timing_;
    }

    unsigned mode_ = 0;   // MAMCR after reset
    unsigned timing_ = 7; // MAMTIM after reset
    uint32_t last_fetch_ = UINT32_MAX - 8;
    uint32_t code_line_ = no_line;
    uint32_t trail_line_ = no_line;
    uint32_t next_line_ = no_line;
    uint64_t next_ready_ = 0;
    uint32_t data_line_ = no_line;
};

} // namespace emu::interp
