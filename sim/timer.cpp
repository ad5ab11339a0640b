// Timer 0: a 32-bit counter of peripheral-clock cycles (prescaler at 0) with
// one match register.
//
// Modelled: IR bit 0 (match-0 flag, write 1 to clear), TCR bits 0 (run) and 1
// (hold at zero), MCR bits 0 (flag on match) and 1 (restart on match), MR0.
// Left out: TC, the prescaler, MR1-MR3, captures, external match outputs and
// the interrupt; MCR's stop-on-match and other match bits are refused as not
// modelled.
//
// Caveat: on the chip the counter passes through MR0 and restarts on the next
// tick, so the period is MR0 + 1 ticks; here a restart makes matches come every
// MR0 cycles, the period the firmware asks for. MR0 = 0 with restart matches
// at once and for ever: the flag cannot stay clear.
//
// TC itself cannot be read, so once the flag is up further matches change
// nothing the firmware sees and are not events; the counter's phase is still
// carried so that the next match after a flag clear comes on time.
#include "sim/devices.h"

namespace sim {
namespace {

enum : uint32_t { ir = 0x00, tcr = 0x04, mcr = 0x14, mr0 = 0x18 };

constexpr Reg_info timer_registers[] = {
    {ir, 4, "T0IR"},
    {tcr, 4, "T0TCR"},
    {0x08, 4, "T0TC", Access::unmodelled},
    {0x0C, 4, "T0PR", Access::unmodelled},
    {0x10, 4, "T0PC", Access::unmodelled},
    {mcr, 4, "T0MCR"},
    {mr0, 4, "T0MR0"},
    {0x1C, 4, "T0MR1", Access::unmodelled},
    {0x20, 4, "T0MR2", Access::unmodelled},
    {0x24, 4, "T0MR3", Access::unmodelled},
    {0x28, 4, "T0CCR", Access::unmodelled},
    {0x2C, 4, "T0CR0", Access::unmodelled},
    {0x30, 4, "T0CR1", Access::unmodelled},
    {0x34, 4, "T0CR2", Access::unmodelled},
    {0x38, 4, "T0CR3", Access::unmodelled},
    {0x3C, 4, "T0EMR", Access::unmodelled},
    {0x70, 4, "T0CTCR", Access::unmodelled},
};

constexpr uint32_t mcr_flag = 1u << 0;
constexpr uint32_t mcr_restart = 1u << 1;
constexpr uint64_t wrap = uint64_t{1} << 32;

} // namespace

std::span<const Reg_info> Timer::registers() const {
    return timer_registers;
}

void Timer::reset() {
    ir_ = 0;
    tcr_ = 0;
    mcr_ = 0;
    mr0_ = 0;
    tc_ = 0;
    base_ = ctx_.now;
    matched_ = false;
}

uint32_t Timer::read(uint32_t offset, unsigned) {
    switch (offset) {
    case ir:
        return ir_;
    case tcr:
        return tcr_;
    case mcr:
        return mcr_;
    case mr0:
        return mr0_;
    }
    refuse("no such register");
}

void Timer::write(uint32_t offset, unsigned, uint32_t value) {
    settle();
    switch (offset) {
    case ir:
        ir_ &= ~(value & 1u);
        break;
    case tcr:
        tcr_ = value & 3;
        if (tcr_ & 2) {
            tc_ = 0;
            matched_ = false;
        }
        break;
    case mcr:
        if (value & ~(mcr_flag | mcr_restart)) {
            refuse("only MCR bits 0 and 1 (flag and restart on match 0) are modelled",
                   Fault::Kind::unmodelled);
        }
        mcr_ = value;
        break;
    case mr0:
        mr0_ = value;
        matched_ = false;
        ctx_.record(ctx_.now, Event::Kind::t0mr0, value);
        break;
    }
    // A match due this very cycle (MR0 = 0, or MR0 moved onto TC) shows at once.
    advance_to(ctx_.now);
}

void Timer::settle() {
    if (counting() && ctx_.now > base_) {
        tc_ = static_cast<uint32_t>(tc_ + (ctx_.now - base_));
        matched_ = false;
    }
    base_ = ctx_.now;
}

uint64_t Timer::next_match() const {
    if (!counting()) {
        return never;
    }
    if (tc_ < mr0_) {
        return base_ + (mr0_ - tc_);
    }
    if (tc_ == mr0_) {
        return matched_ ? base_ + wrap : base_;
    }
    return base_ + (wrap - tc_) + mr0_;
}

void Timer::advance_to(uint64_t cycle) {
    for (uint64_t match = next_match(); match <= cycle; match = next_match()) {
        if (mcr_ & mcr_flag) {
            ir_ |= 1;
        }
        base_ = match;
        if (!(mcr_ & mcr_restart)) {
            tc_ = mr0_;
            matched_ = true;
            continue;
        }
        tc_ = 0;
        matched_ = false;
        if (mr0_ == 0) {
            base_ = cycle; // matching on every tick: nothing more to follow
            return;
        }
        // Whole periods up to `cycle` change nothing more than the first did.
        base_ += (cycle - base_) / mr0_ * mr0_;
    }
}

uint64_t Timer::next_event() const {
    if ((ir_ & 1) || !(mcr_ & mcr_flag)) {
        return never;
    }
    return next_match();
}

} // namespace sim
