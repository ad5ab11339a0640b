// The chip's housekeeping registers: the pin connect block, system control
// (memory accelerator, PLL, peripheral-bus divider) and the two registers of
// the vectored interrupt controller that the firmware touches.
//
// PLL: PLLCON and PLLCFG take effect only when a feed (0xAA then 0x55 on
// PLLFEED, no other PLL register access between) commits them. PLLSTAT shows
// the committed configuration and enable/connect bits, and sets bit 10 (lock)
// pll_lock_cycles after the PLL is enabled with a valid configuration. An
// enabled configuration whose oscillator lies outside 156-320 MHz, or a
// connect before lock, is refused as misuse: the chip would not run from it.
// The model has one clock, pclk_hz: connecting the PLL at a multiplier other
// than the board's x4, or a VPBDIV other than 1, is refused as not modelled.
// MAMCR, MAMTIM, VPBDIV and PINSEL0/1 are plain storage. The other registers
// of these windows (PINSEL2, MEMMAP, power control, external interrupts, reset
// source, system controls) are named and refused as not modelled.
//
// Caveat: before the PLL is connected, and with VPBDIV at its reset value 0,
// the real chip's peripheral clock is slower than 58.9824 MHz. This model has
// one clock at 58.9824 MHz from power-up; only the firmware's busy waits
// before the PLL is connected would run faster than on the board.
//
// VIC: VICIntEnClr (write only) and VICVectAddr (storage); every other offset
// in the window is refused as not modelled. No interrupt is ever raised.
#include "sim/devices.h"

namespace sim {
namespace {

enum : uint32_t { pinsel0 = 0x00, pinsel1 = 0x04 };

constexpr Reg_info pinsel_registers[] = {
    {pinsel0, 4, "PINSEL0"},
    {pinsel1, 4, "PINSEL1"},
    {0x14, 4, "PINSEL2", Access::unmodelled},
};

enum : uint32_t {
    mamcr = 0x000,
    mamtim = 0x004,
    pllcon = 0x080,
    pllcfg = 0x084,
    pllstat = 0x088,
    pllfeed = 0x08C,
    vpbdiv = 0x100,
};

constexpr Reg_info system_registers[] = {
    {mamcr, 1, "MAMCR"},
    {mamtim, 1, "MAMTIM"},
    {0x040, 1, "MEMMAP", Access::unmodelled},
    {pllcon, 1, "PLLCON"},
    {pllcfg, 1, "PLLCFG"},
    {pllstat, 2, "PLLSTAT", Access::read_only},
    {pllfeed, 1, "PLLFEED", Access::write_only},
    {0x0C0, 1, "PCON", Access::unmodelled},
    {0x0C4, 4, "PCONP", Access::unmodelled},
    {vpbdiv, 1, "VPBDIV"},
    {0x140, 1, "EXTINT", Access::unmodelled},
    {0x144, 2, "INTWAKE", Access::unmodelled},
    {0x148, 1, "EXTMODE", Access::unmodelled},
    {0x14C, 1, "EXTPOLAR", Access::unmodelled},
    {0x180, 1, "RSID", Access::unmodelled},
    {0x1A0, 4, "SCS", Access::unmodelled},
};

enum : uint32_t { vic_int_en_clr = 0x14, vic_vect_addr = 0x30 };

constexpr Reg_info vic_registers[] = {
    {vic_int_en_clr, 4, "VICIntEnClr", Access::write_only},
    {vic_vect_addr, 4, "VICVectAddr"},
};

constexpr uint64_t pll_lock_cycles = 500;
constexpr uint64_t crystal_hz = 14'745'600;
constexpr uint8_t board_multiplier = 4;
static_assert(crystal_hz * board_multiplier == pclk_hz);
constexpr uint8_t pll_enable = 1u << 0;
constexpr uint8_t pll_connect = 1u << 1;
constexpr uint16_t pllstat_lock = 1u << 10;

// The current-controlled oscillator runs at crystal x M x 2 x P.
constexpr bool valid_pll_config(uint8_t cfg) {
    uint64_t m = (cfg & 0x1Fu) + 1;
    uint64_t p = uint64_t{1} << ((cfg >> 5) & 3u);
    uint64_t cco = crystal_hz * m * 2 * p;
    return cco >= 156'000'000 && cco <= 320'000'000;
}
static_assert(valid_pll_config(0x23)); // x4, divider 2: the board's setting

} // namespace

std::span<const Reg_info> Pin_select::registers() const {
    return pinsel_registers;
}

void Pin_select::reset() {
    pinsel_[0] = 0;
    pinsel_[1] = 0;
}

uint32_t Pin_select::read(uint32_t offset, unsigned) {
    return pinsel_[offset / 4];
}

void Pin_select::write(uint32_t offset, unsigned, uint32_t value) {
    pinsel_[offset / 4] = value;
}

std::span<const Reg_info> System_control::registers() const {
    return system_registers;
}

void System_control::reset() {
    mamcr_ = 0;
    mamtim_ = 7;
    vpbdiv_ = 0;
    pllcon_ = 0;
    pllcfg_ = 0;
    active_con_ = 0;
    active_cfg_ = 0;
    fed_aa_ = false;
    locked_ = false;
    lock_at_ = never;
}

uint32_t System_control::read(uint32_t offset, unsigned) {
    switch (offset) {
    case mamcr:
        return mamcr_;
    case mamtim:
        return mamtim_;
    case vpbdiv:
        return vpbdiv_;
    }
    fed_aa_ = false; // any other PLL access breaks a feed sequence
    switch (offset) {
    case pllcon:
        return pllcon_;
    case pllcfg:
        return pllcfg_;
    case pllstat:
        return active_cfg_ | uint32_t{active_con_} << 8 | (locked_ ? pllstat_lock : 0u);
    }
    refuse("no such register");
}

void System_control::write(uint32_t offset, unsigned, uint32_t value) {
    auto byte = static_cast<uint8_t>(value);
    switch (offset) {
    case mamcr:
        mamcr_ = byte;
        return;
    case mamtim:
        mamtim_ = byte;
        return;
    case vpbdiv:
        if ((byte & 3u) != 1) {
            refuse("a peripheral clock other than the processor clock (VPBDIV " +
                       std::to_string(byte) + ") is not modelled",
                   Fault::Kind::unmodelled);
        }
        vpbdiv_ = byte;
        return;
    case pllfeed:
        feed(byte);
        return;
    }
    fed_aa_ = false;
    switch (offset) {
    case pllcon:
        pllcon_ = byte & (pll_enable | pll_connect);
        return;
    case pllcfg:
        pllcfg_ = byte & 0x7F;
        return;
    }
    refuse("no such register");
}

void System_control::feed(uint8_t value) {
    bool commit = fed_aa_ && value == 0x55;
    fed_aa_ = value == 0xAA;
    if (!commit) {
        return;
    }
    bool was_enabled = active_con_ & pll_enable;
    bool cfg_changed = pllcfg_ != active_cfg_;
    active_con_ = pllcon_;
    active_cfg_ = pllcfg_;
    if (!(active_con_ & pll_enable)) {
        locked_ = false;
        lock_at_ = never;
        return;
    }
    if (!valid_pll_config(active_cfg_)) {
        refuse("PLL enabled with PLLCFG " + std::to_string(active_cfg_) +
               ", whose oscillator frequency is outside 156-320 MHz");
    }
    if (!was_enabled || cfg_changed) {
        locked_ = false;
        lock_at_ = ctx_.now + pll_lock_cycles;
    }
    if ((active_con_ & pll_connect) && !locked_) {
        refuse("PLL connected before it locked (PLLSTAT bit 10)");
    }
    if ((active_con_ & pll_connect) && (active_cfg_ & 0x1Fu) != board_multiplier - 1) {
        refuse("PLL connected at multiplier " + std::to_string((active_cfg_ & 0x1Fu) + 1) +
                   "; only the board's 58.9824 MHz (x4) is modelled",
               Fault::Kind::unmodelled);
    }
}

void System_control::advance_to(uint64_t cycle) {
    if (lock_at_ <= cycle) {
        locked_ = true;
        lock_at_ = never;
    }
}

std::span<const Reg_info> Vic::registers() const {
    return vic_registers;
}

void Vic::reset() {
    vect_addr_ = 0;
}

uint32_t Vic::read(uint32_t, unsigned) {
    return vect_addr_;
}

void Vic::write(uint32_t offset, unsigned, uint32_t value) {
    if (offset == vic_vect_addr) {
        vect_addr_ = value;
    }
    // VICIntEnClr: no interrupt is ever enabled, so there is nothing to clear.
}

} // namespace sim
