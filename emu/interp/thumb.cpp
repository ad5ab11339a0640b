// Thumb state: one handler per format, chosen once per instruction from a
// table indexed by bits 15-6, templates on the opcode bits each format has.
// Cycles are the manual's, as in ARM state: a taken branch, a write to the PC
// and BX add the refill (1N + 1S) to their own 1S.
//
// UNPREDICTABLE cases take the ARM7TDMI's behaviour as in ARM state (see
// arm.cpp); POP {pc} and a hi-register ADD or MOV to the PC stay in Thumb
// state, as ARMv4T has them (only BX changes state).
#include "emu/interp/core.h"

#include <bit>

namespace emu::interp {

namespace {

constexpr bool bit(uint32_t v, unsigned b) {
    return (v >> b) & 1;
}

// Returns a reference, so callers both read and write through it; `at` is the lowest bit of a
// 3-bit register field, which limits it to r0-r7. For 0x1888 (ADD r0, r1, r2), `at` 3 gives r1, 6
// gives r2 and 0 gives r0.
uint32_t& low_reg(Core& c, uint32_t insn, unsigned at) {
    return c.r[(insn >> at) & 7];
}

// LSL, LSR, ASR by an immediate.
template <unsigned op> void shift_immediate(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    // Copied before anything is written, because the destination may be the same register.
    uint32_t rm = low_reg(c, insn, 3);
    unsigned amount = (insn >> 6) & 31;
    uint32_t result = rm;
    uint32_t carry = c.carry();
    if (op == 0) {
        // LSL by 0 is a plain move that keeps C; without the test, `32 - amount` would shift by
        // 32, which C++ leaves undefined. With rm 0x18000001 and amount 4, bit 28 goes to the
        // carry and the result is 0x80000010.
        if (amount != 0) {
            carry = (rm >> (32 - amount)) & 1;
            result = rm << amount;
        }
    } else if (op == 1) {
        // An encoded 0 means a shift by 32 for LSR and ASR: the carry is bit 31, and the result is
        // 0 for LSR or 32 copies of the sign for ASR. Other amounts carry out the last bit shifted
        // off, bit `amount - 1`.
        carry = amount == 0 ? rm >> 31 : (rm >> (amount - 1)) & 1;
        result = amount == 0 ? 0 : rm >> amount;
    } else if (amount == 0) {
        carry = rm >> 31;
        result = static_cast<uint32_t>(static_cast<int32_t>(rm) >> 31);
    } else {
        carry = (rm >> (amount - 1)) & 1;
        result = static_cast<uint32_t>(static_cast<int32_t>(rm) >> amount);
    }
    low_reg(c, insn, 0) = result;
    c.set_nzc(result, carry);
}

// ADD and SUB, a register or a 3-bit immediate.
template <bool immediate, bool subtract> void add_subtract(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    uint32_t a = low_reg(c, insn, 3);
    uint32_t b = immediate ? (insn >> 6) & 7 : low_reg(c, insn, 6);
    // The third argument is the carry in. A subtraction takes 1, which on ARM means no borrow; an
    // addition takes 0.
    low_reg(c, insn, 0) = subtract ? c.sub(a, b, 1, true) : c.add(a, b, 0, true);
}

// MOV, CMP, ADD, SUB with an 8-bit immediate.
template <unsigned op> void immediate_op(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    uint32_t& d = low_reg(c, insn, 8);
    uint32_t imm = insn & 0xFF;
    switch (op) {
    case 0:
        d = imm;
        c.set_nz(imm);
        break;
    case 1:
        // CMP: the difference is dropped and only the flags remain.
        c.sub(d, imm, 1, true);
        break;
    case 2:
        d = c.add(d, imm, 0, true);
        break;
    default:
        d = c.sub(d, imm, 1, true);
        break;
    }
}

// Register shifts for the ALU format: the amount is the bottom byte of Rs.
uint32_t shift_register(Core& c, unsigned type, uint32_t v, uint32_t amount, uint32_t& carry) {
    // The current C goes in as well, since an ARM register shift by 0 leaves that flag as it was.
    return shift_by_amount(type, v, amount, c.carry(), carry);
}

template <unsigned op> void alu(Core& c, uint32_t insn) {
    uint32_t& d = low_reg(c, insn, 0);
    // `s` is a copy while `d` is a reference, so an operation on one register twice still sees the
    // old value in `s`.
    uint32_t s = low_reg(c, insn, 3);
    uint32_t carry = 0;
    c.tick(1, 0, 0);
    switch (op) {
    case 0:
        d &= s;
        c.set_nz(d);
        break;
    case 1:
        d ^= s;
        c.set_nz(d);
        break;
    case 2:
        d = shift_register(c, 0, d, s & 0xFF, carry);
        c.set_nzc(d, carry);
        // A shift by a register costs one internal cycle more than a shift by an immediate.
        c.tick(0, 0, 1);
        break;
    case 3:
        d = shift_register(c, 1, d, s & 0xFF, carry);
        c.set_nzc(d, carry);
        c.tick(0, 0, 1);
        break;
    case 4:
        d = shift_register(c, 2, d, s & 0xFF, carry);
        c.set_nzc(d, carry);
        c.tick(0, 0, 1);
        break;
    case 5:
        d = c.add(d, s, c.carry(), true);
        break;
    case 6:
        // SBC passes the live carry where SUB passes 1, so a clear C takes off one more: 5 - 3
        // gives 2 with C set and 1 with C clear.
        d = c.sub(d, s, c.carry(), true);
        break;
    case 7:
        d = shift_register(c, 3, d, s & 0xFF, carry);
        c.set_nzc(d, carry);
        c.tick(0, 0, 1);
        break;
    case 8:
        c.set_nz(d & s);
        break;
    case 9:
        d = c.sub(0, s, 1, true);
        break;
    case 10:
        c.sub(d, s, 1, true);
        break;
    case 11:
        c.add(d, s, 0, true);
        break;
    case 12:
        d |= s;
        c.set_nz(d);
        break;
    case 13:
        // Counted before the product overwrites `d`, because the multiplier's time depends on the
        // old value of that register.
        c.tick(0, 0, multiply_cycles(d, true));
        d *= s;
        c.set_nz(d);
        break;
    case 14:
        d &= ~s;
        c.set_nz(d);
        break;
    default:
        d = ~s;
        c.set_nz(d);
        break;
    }
}

// ADD, CMP, MOV on any registers, and BX.
template <unsigned op> void high_register(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    // The destination's top bit is apart from the other three: bit 7 is moved down to bit 3. In
    // 0x4687 (MOV pc, r0) the low bits give 7 and bit 7 adds 8, hence r15. The source is a whole
    // 4-bit field, bits 6-3.
    unsigned d = (insn & 7) | ((insn >> 4) & 8);
    uint32_t s = c.r[(insn >> 3) & 15];
    switch (op) {
    case 0:
        if (d == 15) {
            // `r[15]` reads as this instruction's address + 4. Bit 0 is cleared because this
            // branch stays in Thumb state, where it selects nothing. Unlike the low-register ADD,
            // this one sets no flags.
            c.branch((c.r[15] + s) & ~1u);
        } else {
            c.r[d] += s;
        }
        break;
    case 1:
        c.sub(c.r[d], s, 1, true);
        break;
    case 2:
        if (d == 15) {
            c.branch(s & ~1u);
        } else {
            c.r[d] = s;
        }
        break;
    default:
        // Passed with bit 0 intact, since that bit picks the state to go on in: 1 for Thumb, 0 for
        // ARM.
        c.branch_exchange(s);
        break;
    }
}

void load_pc_relative(Core& c, uint32_t insn) {
    c.tick(1, 1, 1);
    // The PC is rounded down to a word first, as Thumb code may sit at a halfword address. At
    // 0x102 the PC reads 0x106, the base is 0x104, and an immediate of 2 loads from 0x10C.
    low_reg(c, insn, 8) = c.load(((c.r[15] & ~3u) + (insn & 0xFF) * 4), 4);
}

template <Width width, bool load> void transfer(Core& c, uint32_t address, uint32_t& d) {
    if (!load) {
        // A store costs 2N; a load costs 1S + 1N + 1I, the last to move the data into the
        // register.
        c.tick(0, 2, 0);
        store_sized<width>(c, address, d);
        return;
    }
    c.tick(1, 1, 1);
    uint32_t value = load_sized<width>(c, address);
    // The bus may have called `abort_access` during the load; the register then keeps its old
    // value, and the abort itself is taken after the instruction.
    if (!c.pending.access_aborted) {
        d = value;
    }
}

// Register offset: bits 11-9 say which (L B 0 or H S 1).
template <Width width, bool load> void transfer_register(Core& c, uint32_t insn) {
    uint32_t address = low_reg(c, insn, 3) + low_reg(c, insn, 6);
    transfer<width, load>(c, address, low_reg(c, insn, 0));
}

// Immediate offset, scaled by the width.
template <Width width, bool load> void transfer_immediate(Core& c, uint32_t insn) {
    // Scaling stretches the 5-bit field: it reaches 124 bytes for words, 62 for halfwords and 31
    // for bytes.
    uint32_t scale = width == word ? 4 : width == byte ? 1 : 2;
    uint32_t address = low_reg(c, insn, 3) + ((insn >> 6) & 31) * scale;
    transfer<width, load>(c, address, low_reg(c, insn, 0));
}

template <bool load> void transfer_sp(Core& c, uint32_t insn) {
    transfer<word, load>(c, c.r[13] + (insn & 0xFF) * 4, low_reg(c, insn, 8));
}

template <bool sp> void load_address(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    // Only the PC is rounded down to a word; SP is used as it stands. No flags change.
    low_reg(c, insn, 8) = (sp ? c.r[13] : c.r[15] & ~3u) + (insn & 0xFF) * 4;
}

void adjust_sp(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    uint32_t offset = (insn & 0x7F) * 4;
    // The offset is a sign and a magnitude, not two's complement: 0xB082 has bit 7 set and 2 below
    // it, so SP drops by 8.
    c.r[13] = bit(insn, 7) ? c.r[13] - offset : c.r[13] + offset;
}

// Ascending block transfers from `address` of the registers in `list` (bit 15
// the PC, bit 14 the LR); `base` is written back with `moved` after the first.
template <bool load>
void block(Core& c, uint32_t list, uint32_t address, unsigned base, uint32_t moved) {
    unsigned count = registers_in(list);
    if (load) {
        c.tick(count, 1, 1);
        // Written before the loads so that a base register in the list ends with its loaded value,
        // not the moved address.
        c.r[base] = moved;
        for (unsigned i = 0; i < 16; ++i) {
            if (!(list & (1u << i))) {
                continue;
            }
            uint32_t value = c.load(address, 4);
            address += 4;
            // Once an access has aborted, the remaining words are still read but reach no
            // register, and a PC in the list causes no branch.
            if (c.pending.access_aborted) {
                continue;
            }
            if (i == 15) {
                c.branch(value & ~1u);
            } else {
                c.r[i] = value;
            }
        }
        return;
    }
    c.tick(count - 1, 2, 0);
    bool first = true;
    for (unsigned i = 0; i < 16; ++i) {
        if (!(list & (1u << i))) {
            continue;
        }
        // Bit 15 is set here only for the empty list of `multiple`; the value stored is then the
        // instruction's address + 6.
        c.store(address, 4, i == 15 ? c.r[15] + 2 : c.r[i]);
        address += 4;
        // Writing back after the first store decides what a listed base stores: its old value if
        // it is the lowest register, else the moved one. With r1 = 0x100, STMIA r1!, {r0, r1}
        // stores 0x108 for r1.
        if (first) {
            c.r[base] = moved;
        }
        first = false;
    }
}

// `extra` adds LR to a push and the PC to a pop. A push starts at the bottom of its new area and
// ascends: PUSH {r4, lr} with SP 0x40001000 puts r4 at 0x40000FF8, LR at 0x40000FFC, and leaves SP
// at 0x40000FF8.
template <bool pop, bool extra> void push_pop(Core& c, uint32_t insn) {
    uint32_t list = (insn & 0xFF) | (extra ? (pop ? 1u << 15 : 1u << 14) : 0);
    uint32_t size = registers_in(list) * 4;
    uint32_t sp = c.r[13] & ~3u;
    if (pop) {
        block<true>(c, list, sp, 13, c.r[13] + size);
    } else {
        block<false>(c, list, sp - size, 13, c.r[13] - size);
    }
}

template <bool load> void multiple(Core& c, uint32_t insn) {
    unsigned base = (insn >> 8) & 7;
    uint32_t list = insn & 0xFF;
    uint32_t size = registers_in(list) * 4;
    // An empty list behaves as on the ARM7TDMI: the PC alone is transferred, yet the base moves by
    // 64, as if all sixteen registers had been.
    if (list == 0) {
        list = 1u << 15;
        size = 64;
    }
    // The accesses use a word-aligned address, while the written-back base keeps its low two bits.
    block<load>(c, list, c.r[base] & ~3u, base, c.r[base] + size);
}

template <unsigned cond> void conditional_branch(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    if (c.condition(cond)) {
        // Shifting left by 24 and arithmetically right by 23 sign-extends the 8-bit offset and
        // doubles it. An offset of 0xFE becomes -4, which cancels the PC's + 4: a branch to
        // itself.
        c.branch(c.r[15] + static_cast<uint32_t>(static_cast<int32_t>(insn << 24) >> 23));
    }
}

void software_interrupt(Core& c, uint32_t) {
    c.tick(1, 0, 0);
    // `r[15] - 2` is the address of the next instruction, where the handler returns to. The refill
    // is charged separately here, whereas `branch` includes it.
    c.enter(Exception::swi, c.r[15] - 2);
    c.refill();
}

void branch(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    c.branch(c.r[15] + static_cast<uint32_t>(static_cast<int32_t>(insn << 21) >> 20));
}

void branch_link_high(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    // First half of BL: LR holds the PC plus the sign-extended upper offset, in units of 4096,
    // until the second half uses it. An interrupt may come between the two, so nothing else
    // carries the state.
    c.r[14] = c.r[15] + static_cast<uint32_t>(static_cast<int32_t>(insn << 21) >> 9);
}

void branch_link_low(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    // Read before LR is replaced by the return address. For a BL at 0x1000 made of 0xF000 and
    // 0xF87E, LR holds 0x1004, the target is 0x1100, and the new LR is 0x1005; its bit 0 makes a
    // later BX return to Thumb state.
    uint32_t target = c.r[14] + (insn & 0x7FF) * 2;
    c.r[14] = (c.r[15] - 2) | 1;
    c.branch(target & ~1u);
}

void undefined(Core& c, uint32_t) {
    c.undefined();
}

// --- the table --------------------------------------------------------------------

template <template <unsigned> class T, size_t... i>
constexpr std::array<Handler, sizeof...(i)> by_op(std::index_sequence<i...>) {
    return {&T<i>::run...};
}
// A function template can't be a template template argument, so this struct wraps the handler for
// `by_op`.
template <unsigned op> struct Alu {
    static void run(Core& c, uint32_t insn) { alu<op>(c, insn); }
};
template <unsigned cond> struct Conditional_branch {
    static void run(Core& c, uint32_t insn) { conditional_branch<cond>(c, insn); }
};
constexpr auto alus = by_op<Alu>(std::make_index_sequence<16>());
// Fourteen entries, for conditions 0 to 13; `classify` must sort out 14 and 15 before it indexes
// this array.
constexpr auto conditional_branches = by_op<Conditional_branch>(std::make_index_sequence<14>());

// Register-offset transfers by bits 11-9.
constexpr std::array<Handler, 8> register_transfers = {
    &transfer_register<word, false>, &transfer_register<half, false>,
    &transfer_register<byte, false>, &transfer_register<signed_byte, true>,
    &transfer_register<word, true>,  &transfer_register<half, true>,
    &transfer_register<byte, true>,  &transfer_register<signed_half, true>,
};

// The format of an instruction whose bits 15-6 are `index`.
constexpr Handler classify(uint32_t index) {
    // Bit k of `index` is bit k + 6 of the instruction, which is how the shifts below are to be
    // read.
    uint32_t top5 = index >> 5; // bits 15-11
    switch (top5) {
    case 0:
        return &shift_immediate<0>;
    case 1:
        return &shift_immediate<1>;
    case 2:
        return &shift_immediate<2>;
    case 3: {
        unsigned form = (index >> 3) & 3; // I and op
        return form == 0   ? &add_subtract<false, false>
               : form == 1 ? &add_subtract<false, true>
               : form == 2 ? &add_subtract<true, false>
                           : &add_subtract<true, true>;
    }
    case 4:
        return &immediate_op<0>;
    case 5:
        return &immediate_op<1>;
    case 6:
        return &immediate_op<2>;
    case 7:
        return &immediate_op<3>;
    case 8:
        // Bit 10 of the instruction: clear for the ALU format, whose operation is bits 9-6; set
        // for the high-register format, whose operation is bits 9-8.
        if (!bit(index, 4)) {
            return alus[index & 15];
        }
        switch ((index >> 2) & 3) {
        case 0:
            return &high_register<0>;
        case 1:
            return &high_register<1>;
        case 2:
            return &high_register<2>;
        default:
            return &high_register<3>;
        }
    case 9:
        return &load_pc_relative;
    case 10:
    case 11:
        return register_transfers[(index >> 3) & 7];
    case 12:
        return &transfer_immediate<word, false>;
    case 13:
        return &transfer_immediate<word, true>;
    case 14:
        return &transfer_immediate<byte, false>;
    case 15:
        return &transfer_immediate<byte, true>;
    case 16:
        return &transfer_immediate<half, false>;
    case 17:
        return &transfer_immediate<half, true>;
    case 18:
        return &transfer_sp<false>;
    case 19:
        return &transfer_sp<true>;
    case 20:
        return &load_address<false>;
    case 21:
        return &load_address<true>;
    case 22:
    case 23: {
        // 0xB510 (PUSH {r4, lr}) has index 0x2D4 and gives 5 here. The values not listed are
        // undefined instructions in ARMv4T.
        uint32_t bits11_8 = (index >> 2) & 15;
        if (bits11_8 == 0) {
            return &adjust_sp;
        }
        switch (bits11_8) {
        case 4:
            return &push_pop<false, false>;
        case 5:
            return &push_pop<false, true>;
        case 12:
            return &push_pop<true, false>;
        case 13:
            return &push_pop<true, true>;
        default:
            return &undefined;
        }
    }
    case 24:
        return &multiple<false>;
    case 25:
        return &multiple<true>;
    case 26:
    case 27: {
        // Conditional branches share their encoding with SWI, which takes condition 15; condition
        // 14 is undefined.
        uint32_t cond = (index >> 2) & 15;
        return cond == 15   ? &software_interrupt
               : cond == 14 ? &undefined
                            : conditional_branches[cond];
    }
    case 28:
        return &branch;
    case 30:
        return &branch_link_high;
    case 31:
        return &branch_link_low;
    default:
        return &undefined; // BLX's second half: not in ARMv4T
    }
}

// Ten index bits make 1024 entries. The six bits left out hold only register numbers and
// immediates, which the handlers extract themselves.
template <size_t... i> constexpr std::array<Handler, 1024> thumb_table(std::index_sequence<i...>) {
    return {classify(static_cast<uint32_t>(i))...};
}

constexpr auto table = thumb_table(std::make_index_sequence<1024>());

} // namespace

Handler thumb_handler(uint32_t insn) {
    // The mask keeps the index inside the table even if bits above 15 are set in `insn`.
    return table[(insn >> 6) & 0x3FF];
}

} // namespace emu::interp
