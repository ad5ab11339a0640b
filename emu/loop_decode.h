// The Thumb instructions the counted-loop analysis (emu/counted_loop.cpp)
// reads, decoded only as far as it tells them apart: which register each
// writes, whether it is a plain copy, an add or subtract, a compare, a load
// or store of which width, a branch or a conditional branch (with its
// target), or something that leaves its result unknown. Decoded from flash,
// so a PC-relative load is its constant. Left out: what a busy wait does not
// hold (multiple loads and stores, pushes and pops, BL, BX, SWI,
// sign-extending loads, high-register operations on the PC): the analysis
// gives up at the first of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "emu/counted_loop.h"

namespace emu::loop_decode {

using Condition = Counted_loop::Condition;
inline constexpr int constant = Counted_loop::constant;

// One decoded instruction.
struct Insn {
    enum class Op {
        set,        // rd = a; flags unknown when `flags`
        compute,    // rd = a + b or a - b, flags as given
        compare,    // flags only
        scramble,   // reads a and b; rd (if any) unknown, flags unknown
        read_flags, // as scramble, reading the carry too (ADC, SBC)
        load,       // rd = [a + b], width
        store,      // [a + b] = rd, width
        branch,     // to target
        conditional,
    } op = Op::scramble;
    bool subtract = false;
    bool flags = false;
    int rd = -1;
    // Operands: a register (0..14), or a constant when reg is constant.
    int ra = constant, rb = constant;
    uint32_t ia = 0, ib = 0;
    unsigned width = 4;
    Condition condition = Condition::eq;
    uint32_t target = 0;
};

// The instruction at `at` (a halfword address in `flash`, which starts at
// address 0), or nothing for one the analysis does not know.
std::optional<Insn> decode(std::span<const uint8_t> flash, uint32_t at);

} // namespace emu::loop_decode
