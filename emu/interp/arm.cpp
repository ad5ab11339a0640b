// ARM state: one handler per instruction class, chosen once per instruction
// from a table indexed by bits 27-20 and 7-4, the bits that tell the classes
// apart. The handlers are templates on the bits that change what they do
// (opcode, S, addressing form), so the table holds one specialised handler
// per combination and none of them decodes those bits again.
//
// Cycles are the ARM7TDMI-S manual's per class: each handler ticks its own
// S, N and I cycles; a write to the PC adds the refill (1N + 1S).
//
// Where the architecture leaves a result UNPREDICTABLE, the ARM7TDMI's
// behaviour is taken where it is known: r15 read as an operand with a
// register-specified shift, and stored by STR/STM, is the instruction's
// address + 12; STM with the base in the list and writeback stores the
// original base when it is the lowest register, else the written-back one;
// LDM with the base in the list and writeback leaves the loaded value; an
// empty register list transfers r15 and moves the base by 64; a signed
// halfword load at an odd address loads the signed byte; MUL and MULL
// with S leave C and V as they were (the chip sets C to a meaningless value).
#include "emu/interp/core.h"

#include <bit>

namespace emu::interp {

namespace {

// --- operands ----------------------------------------------------------------

enum Operand2 : unsigned { immediate, shift_by_immediate, shift_by_register };

// The shifter operand and its carry out; `type` is bits 6-5 (LSL, LSR, ASR,
// ROR), known from the table for the register forms.
template <Operand2 form, unsigned type = 4>
[[gnu::always_inline]] inline uint32_t operand2(Core& c, uint32_t insn, uint32_t& carry) {
    if constexpr (form == immediate) {
        unsigned rotate = (insn >> 7) & 0x1E;
        uint32_t value = ror(insn & 0xFF, rotate);
        carry = rotate == 0 ? c.carry() : value >> 31;
        return value;
    } else if constexpr (form == shift_by_immediate) {
        uint32_t rm = c.r[insn & 15];
        unsigned amount = (insn >> 7) & 31;
        switch (type < 4 ? type : (insn >> 5) & 3) {
        case 0:
            if (amount == 0) {
                carry = c.carry();
                return rm;
            }
            carry = (rm >> (32 - amount)) & 1;
            return rm << amount;
        case 1:
            if (amount == 0) {
                carry = rm >> 31;
                return 0;
            }
            carry = (rm >> (amount - 1)) & 1;
            return rm >> amount;
        case 2:
            if (amount == 0) {
                carry = rm >> 31;
                return static_cast<uint32_t>(static_cast<int32_t>(rm) >> 31);
            }
            carry = (rm >> (amount - 1)) & 1;
            return static_cast<uint32_t>(static_cast<int32_t>(rm) >> amount);
        default:
            if (amount == 0) { // RRX
                carry = rm & 1;
                return (c.carry() << 31) | (rm >> 1);
            }
            carry = (rm >> (amount - 1)) & 1;
            return ror(rm, amount);
        }
    } else {
        unsigned m = insn & 15;
        uint32_t rm = m == 15 ? c.r[15] + 4 : c.r[m];
        unsigned amount = c.r[(insn >> 8) & 15] & 0xFF;
        return shift_by_amount(type < 4 ? type : (insn >> 5) & 3, rm, amount, c.carry(), carry);
    }
}

// --- data processing -----------------------------------------------------------

// A data-processing result written to r15: with S the mode's SPSR returns to
// the CPSR (an exception return), and the branch goes where the new state says.
inline void write_pc(Core& c, uint32_t value, bool restore) {
    if (restore && c.has_spsr()) {
        c.write_cpsr(c.spsrs[c.bank]);
    }
    c.branch(value & (c.thumb ? ~1u : ~3u));
}

template <unsigned op, bool s, Operand2 form, unsigned type>
void data_processing(Core& c, uint32_t insn) {
    uint32_t carry = 0;
    uint32_t b = operand2<form, type>(c, insn, carry);
    unsigned n = (insn >> 16) & 15;
    uint32_t a = form == shift_by_register && n == 15 ? c.r[15] + 4 : c.r[n];
    unsigned d = (insn >> 12) & 15;
    c.tick(1, 0, form == shift_by_register ? 1 : 0);
    constexpr bool logical = op <= 1 || (op >= 8 && op <= 9) || op >= 12;
    constexpr bool test = op >= 8 && op <= 11;
    // With Rd = r15 and S the flags come from the SPSR, not the result.
    bool set = s && (test || d != 15);
    uint32_t result = 0;
    switch (op) {
    case 0:
    case 8:
        result = a & b;
        break;
    case 1:
    case 9:
        result = a ^ b;
        break;
    case 2:
    case 10:
        result = c.sub(a, b, 1, set);
        break;
    case 3:
        result = c.sub(b, a, 1, set);
        break;
    case 4:
    case 11:
        result = c.add(a, b, 0, set);
        break;
    case 5:
        result = c.add(a, b, c.carry(), set);
        break;
    case 6:
        result = c.sub(a, b, c.carry(), set);
        break;
    case 7:
        result = c.sub(b, a, c.carry(), set);
        break;
    case 12:
        result = a | b;
        break;
    case 13:
        result = b;
        break;
    case 14:
        result = a & ~b;
        break;
    default:
        result = ~b;
        break;
    }
    if (logical && set) {
        c.set_nzc(result, carry);
    }
    if constexpr (test) {
        return;
    }
    if (d == 15) {
        write_pc(c, result, s);
    } else {
        c.r[d] = result;
    }
}

// --- status registers ----------------------------------------------------------

void mrs(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    bool spsr = insn & (1u << 22);
    c.r[(insn >> 12) & 15] = spsr ? (c.has_spsr() ? c.spsrs[c.bank] : 0) : c.cpsr();
}

template <bool immediate_form> void msr(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    uint32_t value = immediate_form ? ror(insn & 0xFF, (insn >> 7) & 0x1E) : c.r[insn & 15];
    uint32_t mask = 0;
    for (unsigned field = 0; field < 4; ++field) {
        if (insn & (1u << (16 + field))) {
            mask |= 0xFFu << (8 * field);
        }
    }
    if (insn & (1u << 22)) {
        if (c.has_spsr()) {
            c.spsrs[c.bank] = (c.spsrs[c.bank] & ~mask) | (value & mask);
        }
        return;
    }
    if (!c.privileged()) {
        mask &= 0xFF000000;
    }
    // The T bit is not MSR's to change.
    mask &= ~cpsr_t;
    c.write_cpsr((c.cpsr() & ~mask) | (value & mask));
}

// --- multiplies ----------------------------------------------------------------

template <bool accumulate, bool s> void multiply(Core& c, uint32_t insn) {
    uint32_t rs = c.r[(insn >> 8) & 15];
    uint32_t result = c.r[insn & 15] * rs;
    if (accumulate) {
        result += c.r[(insn >> 12) & 15];
    }
    c.tick(1, 0, multiply_cycles(rs, true) + (accumulate ? 1 : 0));
    c.r[(insn >> 16) & 15] = result;
    if (s) {
        c.set_nz(result);
    }
}

template <bool is_signed, bool accumulate, bool s> void multiply_long(Core& c, uint32_t insn) {
    uint32_t rs = c.r[(insn >> 8) & 15];
    uint32_t rm = c.r[insn & 15];
    unsigned lo = (insn >> 12) & 15;
    unsigned hi = (insn >> 16) & 15;
    uint64_t result = 0;
    if (is_signed) {
        result = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(rm)) *
                                       static_cast<int32_t>(rs));
    } else {
        result = uint64_t{rm} * rs;
    }
    if (accumulate) {
        result += (uint64_t{c.r[hi]} << 32) | c.r[lo];
    }
    c.tick(1, 0, multiply_cycles(rs, is_signed) + (accumulate ? 2 : 1));
    c.r[lo] = static_cast<uint32_t>(result);
    c.r[hi] = static_cast<uint32_t>(result >> 32);
    if (s) {
        c.flags = (c.flags & (cpsr_c | cpsr_v)) | (c.r[hi] & cpsr_n) | (result == 0 ? cpsr_z : 0);
    }
}

// --- single transfers ------------------------------------------------------------

// A single load or store at base +- offset: pre- or post-indexed, written
// back, r15 stored as its address + 12.
template <Width width, bool pre, bool up, bool writeback, bool load>
[[gnu::always_inline]] inline void transfer(Core& c, uint32_t insn, uint32_t offset) {
    unsigned n = (insn >> 16) & 15;
    unsigned d = (insn >> 12) & 15;
    uint32_t base = c.r[n];
    uint32_t moved = up ? base + offset : base - offset;
    uint32_t address = pre ? moved : base;
    if (load) {
        c.tick(1, 1, 1);
        uint32_t value = load_sized<width>(c, address);
        if (!pre || writeback) {
            c.r[n] = moved;
        }
        if (c.pending.access_aborted) {
            return;
        }
        if (d == 15) {
            c.branch(value & ~3u);
        } else {
            c.r[d] = value;
        }
    } else {
        c.tick(0, 2, 0);
        store_sized<width>(c, address, d == 15 ? c.r[15] + 4 : c.r[d]);
        if (!pre || writeback) {
            c.r[n] = moved;
        }
    }
}

// Loads and stores of words and bytes: I (register offset), P, U, B, W, L.
template <bool register_offset, bool pre, bool up, bool byte, bool writeback, bool load>
void single_transfer(Core& c, uint32_t insn) {
    uint32_t offset = insn & 0xFFF;
    if (register_offset) {
        uint32_t unused = 0;
        offset = operand2<shift_by_immediate>(c, insn, unused);
    }
    transfer<byte ? Width::byte : word, pre, up, writeback, load>(c, insn, offset);
}

// Halfwords and signed bytes: P, U, I (immediate offset), W, L, and S H.
template <bool pre, bool up, bool immediate_offset, bool writeback, bool load, unsigned sh>
void halfword_transfer(Core& c, uint32_t insn) {
    uint32_t offset = immediate_offset ? ((insn >> 4) & 0xF0) | (insn & 0xF) : c.r[insn & 15];
    constexpr Width width = sh == 1 ? half : sh == 2 ? signed_byte : signed_half;
    transfer<width, pre, up, writeback, load>(c, insn, offset);
}

template <bool byte> void swap(Core& c, uint32_t insn) {
    c.tick(1, 2, 1);
    uint32_t address = c.r[(insn >> 16) & 15];
    uint32_t source = c.r[insn & 15];
    uint32_t value = byte ? load_sized<Width::byte>(c, address) : load_sized<word>(c, address);
    if (c.pending.access_aborted) {
        return;
    }
    if (byte) {
        store_sized<Width::byte>(c, address, source);
    } else {
        store_sized<word>(c, address, source);
    }
    if (!c.pending.access_aborted) {
        c.r[(insn >> 12) & 15] = value;
    }
}

// --- block transfers ----------------------------------------------------------------

template <bool pre, bool up, bool user_bank, bool writeback, bool load>
void block_transfer(Core& c, uint32_t insn) {
    uint32_t list = insn & 0xFFFF;
    unsigned n = (insn >> 16) & 15;
    uint32_t base = c.r[n];
    unsigned count = registers_in(list);
    uint32_t size = count * 4;
    if (list == 0) {
        list = 1u << 15;
        count = 1;
        size = 64;
    }
    uint32_t low = up ? base : base - size;
    uint32_t address = low + (pre == up ? 4 : 0);
    uint32_t moved = up ? base + size : base - size;
    // STM and LDM with S: the user bank's registers, unless LDM loads the PC.
    bool user = user_bank && !(load && (list & (1u << 15)));
    if (load) {
        c.tick(count, 1, 1);
        if (writeback) {
            c.r[n] = moved;
        }
        for (unsigned i = 0; i < 16; ++i, list >>= 1) {
            if (!(list & 1)) {
                continue;
            }
            uint32_t value = c.load(address & ~3u, 4);
            address += 4;
            if (c.pending.access_aborted) {
                continue; // the chip writes no register after the abort
            }
            if (i == 15) {
                if (user_bank && c.has_spsr()) {
                    c.write_cpsr(c.spsrs[c.bank]);
                }
                c.branch(value & (c.thumb ? ~1u : ~3u));
            } else if (user) {
                c.set_user_reg(i, value);
            } else {
                c.r[i] = value;
            }
        }
        return;
    }
    c.tick(count - 1, 2, 0);
    bool first = true;
    for (unsigned i = 0; i < 16; ++i, list >>= 1) {
        if (!(list & 1)) {
            continue;
        }
        uint32_t value = i == 15 ? c.r[15] + 4 : user ? c.user_reg(i) : c.r[i];
        c.store(address & ~3u, 4, value);
        address += 4;
        // The base goes out written back once the first register is stored.
        if (first && writeback) {
            c.r[n] = moved;
        }
        first = false;
    }
}

// --- branches and exceptions ------------------------------------------------------------

template <bool link> void branch(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    uint32_t offset = static_cast<uint32_t>(static_cast<int32_t>(insn << 8) >> 6);
    if (link) {
        c.r[14] = c.r[15] - 4;
    }
    c.branch(c.r[15] + offset);
}

void branch_exchange(Core& c, uint32_t insn) {
    c.tick(1, 0, 0);
    c.branch_exchange(c.r[insn & 15]);
}

void software_interrupt(Core& c, uint32_t) {
    c.tick(1, 0, 0);
    c.enter(Exception::swi, c.r[15] - 4);
    c.refill();
}

void undefined(Core& c, uint32_t) {
    c.undefined();
}

// --- the table --------------------------------------------------------------------------

constexpr bool bit(uint32_t v, unsigned b) {
    return (v >> b) & 1;
}

// Handlers by bits 24-20 (opcode and S) and, for the register forms, the
// shift type (bits 6-5): index opcode S type.
template <Operand2 form, size_t... i>
constexpr std::array<Handler, sizeof...(i)> data_processing_table(std::index_sequence<i...>) {
    if constexpr (form == immediate) {
        return {&data_processing<(i >> 1), (i & 1) != 0, form, 0>...};
    } else {
        return {&data_processing<(i >> 3), ((i >> 2) & 1) != 0, form, (i & 3)>...};
    }
}

// Single transfers by bits 25-20 (I P U B W L).
template <size_t... i> constexpr std::array<Handler, 64> single_table(std::index_sequence<i...>) {
    return {&single_transfer<bit(i, 5), bit(i, 4), bit(i, 3), bit(i, 2), bit(i, 1), bit(i, 0)>...};
}

// Halfword transfers by bits 24-20 (P U I W L) and 6-5 (S H): index PUIWLSH.
template <size_t... i>
constexpr std::array<Handler, 128> halfword_table(std::index_sequence<i...>) {
    return {&halfword_transfer<bit(i, 6), bit(i, 5), bit(i, 4), bit(i, 3), bit(i, 2),
                               static_cast<unsigned>(i & 3)>...};
}

// Block transfers by bits 24-20 (P U S W L).
template <size_t... i> constexpr std::array<Handler, 32> block_table(std::index_sequence<i...>) {
    return {&block_transfer<bit(i, 4), bit(i, 3), bit(i, 2), bit(i, 1), bit(i, 0)>...};
}

constexpr auto dp_immediate = data_processing_table<immediate>(std::make_index_sequence<32>());
constexpr auto dp_shift_immediate =
    data_processing_table<shift_by_immediate>(std::make_index_sequence<128>());
constexpr auto dp_shift_register =
    data_processing_table<shift_by_register>(std::make_index_sequence<128>());
constexpr auto singles = single_table(std::make_index_sequence<64>());
constexpr auto halfwords = halfword_table(std::make_index_sequence<128>());
constexpr auto blocks = block_table(std::make_index_sequence<32>());
constexpr std::array<Handler, 8> multiplies = {
    &multiply<false, false>,
    &multiply<false, true>,
    &multiply<true, false>,
    &multiply<true, true>,
    &multiply_long<false, false, false>,
    &multiply_long<false, false, true>,
    &multiply_long<false, true, false>,
    &multiply_long<false, true, true>,
};
constexpr std::array<Handler, 4> signed_long_multiplies = {
    &multiply_long<true, false, false>,
    &multiply_long<true, false, true>,
    &multiply_long<true, true, false>,
    &multiply_long<true, true, true>,
};

// The class of an instruction with bits 27-20 and 7-4 as `index` holds them.
constexpr Handler classify(uint32_t index) {
    uint32_t high = index >> 4; // bits 27-20
    uint32_t low = index & 15;  // bits 7-4
    uint32_t op = (high >> 1) & 15;
    bool s = high & 1;
    switch (high >> 5) {
    case 0:
        if (low == 9) {
            switch ((high >> 3) & 3) {
            case 0: // MUL, MLA
                return bit(high, 2) ? &undefined : multiplies[(high >> 0) & 3];
            case 1: // UMULL, UMLAL, SMULL, SMLAL
                return bit(high, 2) ? signed_long_multiplies[high & 3] : multiplies[4 + (high & 3)];
            case 2: // SWP, SWPB
                return (high & 0x1B) == 0x10 ? (bit(high, 2) ? &swap<true> : &swap<false>)
                                             : &undefined;
            default:
                return &undefined;
            }
        }
        if ((low & 9) == 9) {
            unsigned sh = (low >> 1) & 3;
            bool load = s;
            if (!load && sh != 1) {
                return &undefined; // the doubleword forms of later architectures
            }
            return halfwords[((high & 0x1F) << 2) | sh];
        }
        if (!s && op >= 8 && op <= 11) {
            if (high == 0x12 && low == 1) {
                return &branch_exchange;
            }
            if (low == 0 && (op == 8 || op == 10)) {
                return &mrs;
            }
            if (low == 0 && (op == 9 || op == 11)) {
                return &msr<false>;
            }
            return &undefined;
        }
        return (low & 1) ? dp_shift_register[(high & 0x1F) << 2 | ((low >> 1) & 3)]
                         : dp_shift_immediate[(high & 0x1F) << 2 | ((low >> 1) & 3)];
    case 1:
        if (!s && op >= 8 && op <= 11) {
            return (op == 9 || op == 11) ? &msr<true> : &undefined;
        }
        return dp_immediate[high & 0x1F];
    case 2:
        return singles[high & 0x3F];
    case 3:
        return (low & 1) ? &undefined : singles[high & 0x3F];
    case 4:
        return blocks[high & 0x1F];
    case 5:
        return bit(high, 4) ? &branch<true> : &branch<false>;
    case 6:
        return &undefined; // LDC, STC: no coprocessor
    default:
        return bit(high, 4) ? &software_interrupt : &undefined; // CDP, MCR, MRC: none
    }
}

template <size_t... i> constexpr std::array<Handler, 4096> arm_table(std::index_sequence<i...>) {
    return {classify(static_cast<uint32_t>(i))...};
}

constexpr auto table = arm_table(std::make_index_sequence<4096>());

constexpr uint32_t class_of(uint32_t insn) {
    return ((insn >> 16) & 0xFF0) | ((insn >> 4) & 0xF);
}

// An instruction that does not always run: its condition is asked here, so
// that the run loop asks none for the many that always run. A failed one
// costs its fetch, 1S.
template <unsigned cond> void conditional(Core& c, uint32_t insn) {
    if ((condition_table[cond] >> (c.flags >> 28)) & 1) {
        table[class_of(insn)](c, insn);
    } else {
        c.tick(1, 0, 0);
    }
}

template <size_t... i>
constexpr std::array<Handler, sizeof...(i)> conditional_table(std::index_sequence<i...>) {
    return {&conditional<i>...};
}

constexpr auto conditionals = conditional_table(std::make_index_sequence<16>());

} // namespace

Handler arm_handler(uint32_t insn) {
    return insn >> 28 == 14 ? table[class_of(insn)] : conditionals[insn >> 28];
}

} // namespace emu::interp
