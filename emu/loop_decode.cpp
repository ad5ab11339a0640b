// The counted-loop analysis's Thumb decoder (emu/loop_decode.h): one
// decoder per instruction format, and the table that tells the formats apart.
#include "emu/loop_decode.h"

#include "emu/internal.h"

namespace emu::loop_decode {

namespace {

using internal::load_le;

constexpr int sp = 13;
constexpr int pc = 15;

int32_t sign_extend(uint32_t value, unsigned bits) {
    uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

// The decoders of the Thumb formats the analysis knows, one per format: each
// gets the halfword `h` at `at` and may refuse it.
using Flash = std::span<const uint8_t>;

int low_register(uint32_t h, unsigned shift) {
    return static_cast<int>((h >> shift) & 7);
}

uint32_t pc_value(uint32_t at) {
    return at + 4;
}

std::optional<Insn> add_subtract(uint32_t h, uint32_t, Flash) { // ADDS/SUBS rd, rn, rm|#imm3
    Insn i;
    i.op = Insn::Op::compute;
    i.flags = true;
    i.subtract = h & 0x0200;
    i.rd = low_register(h, 0);
    i.ra = low_register(h, 3);
    if (h & 0x0400) {
        i.ib = (h >> 6) & 7;
    } else {
        i.rb = low_register(h, 6);
    }
    return i;
}

// Shifts by an immediate; LSLS #0 is MOVS rd, rm.
std::optional<Insn> shift_immediate(uint32_t h, uint32_t, Flash) {
    Insn i;
    i.op = (h & 0xFFC0) == 0 ? Insn::Op::set : Insn::Op::scramble;
    i.rd = low_register(h, 0);
    i.ra = low_register(h, 3);
    i.flags = true;
    return i;
}

std::optional<Insn> immediate8(uint32_t h, uint32_t, Flash) { // MOVS/CMP/ADDS/SUBS with imm8
    Insn i;
    int rd = low_register(h, 8);
    uint32_t imm = h & 0xFF;
    switch ((h >> 11) & 3) {
    case 0: // N and Z of a constant: nothing a counter could be tested by
        i.op = Insn::Op::set;
        i.rd = rd;
        i.ia = imm;
        i.flags = true;
        return i;
    case 1:
        i.op = Insn::Op::compare;
        i.subtract = true;
        break;
    case 2:
        i.op = Insn::Op::compute;
        break;
    case 3:
        i.op = Insn::Op::compute;
        i.subtract = true;
        break;
    }
    i.flags = true;
    i.rd = i.op == Insn::Op::compute ? rd : -1;
    i.ra = rd;
    i.ib = imm;
    return i;
}

std::optional<Insn> alu(uint32_t h, uint32_t, Flash) { // ALU operations
    Insn i;
    unsigned op = (h >> 6) & 0xF;
    int rdn = low_register(h, 0);
    int rm = low_register(h, 3);
    i.flags = true;
    if (op == 0xA || op == 0xB) { // CMP, CMN
        i.op = Insn::Op::compare;
        i.subtract = op == 0xA;
        i.ra = rdn;
        i.rb = rm;
        return i;
    }
    if (op == 0x5 || op == 0x6) {
        i.op = Insn::Op::read_flags;
    }
    i.rd = op == 0x8 ? -1 : rdn; // TST writes no register
    i.ra = rdn;
    i.rb = rm;
    return i;
}

// ADD, CMP, MOV with high registers; BX.
std::optional<Insn> high_registers(uint32_t h, uint32_t, Flash) {
    Insn i;
    unsigned op = (h >> 8) & 3;
    int rdn = static_cast<int>((h & 7) | ((h >> 4) & 8));
    int rm = static_cast<int>((h >> 3) & 0xF);
    if (op == 3 || rdn == pc || rm == pc) {
        return std::nullopt;
    }
    i.ra = rdn;
    i.rb = rm;
    if (op == 0) {
        i.op = Insn::Op::compute;
        i.rd = rdn;
    } else if (op == 1) {
        i.op = Insn::Op::compare;
        i.subtract = true;
        i.flags = true;
    } else {
        i.op = Insn::Op::set;
        i.rd = rdn;
        i.ra = rm;
        i.rb = constant;
    }
    return i;
}

// LDR rd, [pc, #imm8 * 4]: a constant in flash.
std::optional<Insn> pc_relative_load(uint32_t h, uint32_t at, Flash flash) {
    uint32_t address = (pc_value(at) & ~3u) + (h & 0xFF) * 4;
    if (address + 4 > flash.size()) {
        return std::nullopt;
    }
    Insn i;
    i.op = Insn::Op::set;
    i.rd = low_register(h, 8);
    i.ia = load_le(&flash[address], 4);
    return i;
}

// Loads and stores with a register offset.
std::optional<Insn> register_offset(uint32_t h, uint32_t, Flash) {
    static constexpr unsigned widths[8] = {4, 2, 1, 0, 4, 2, 1, 0};
    unsigned op = (h >> 9) & 7;
    if (widths[op] == 0) {
        return std::nullopt; // sign-extending loads
    }
    Insn i;
    i.op = op < 4 ? Insn::Op::store : Insn::Op::load;
    i.width = widths[op];
    i.rd = low_register(h, 0);
    i.ra = low_register(h, 3);
    i.rb = low_register(h, 6);
    return i;
}

// Loads and stores of words, bytes and halfwords with an immediate offset.
std::optional<Insn> immediate_offset(uint32_t h, uint32_t, Flash) {
    bool byte = (h & 0xF000) == 0x7000;
    bool half = (h & 0xF000) == 0x8000;
    Insn i;
    i.width = byte ? 1 : half ? 2 : 4;
    i.op = (h & 0x0800) ? Insn::Op::load : Insn::Op::store;
    i.rd = low_register(h, 0);
    i.ra = low_register(h, 3);
    i.ib = ((h >> 6) & 0x1F) * i.width;
    return i;
}

std::optional<Insn> sp_relative(uint32_t h, uint32_t, Flash) {
    Insn i;
    i.op = (h & 0x0800) ? Insn::Op::load : Insn::Op::store;
    i.rd = low_register(h, 8);
    i.ra = sp;
    i.ib = (h & 0xFF) * 4;
    return i;
}

// ADD rd, pc|sp, #imm8 * 4.
std::optional<Insn> address_of(uint32_t h, uint32_t at, Flash) {
    Insn i;
    i.op = Insn::Op::set;
    i.rd = low_register(h, 8);
    if (h & 0x0800) {
        i.op = Insn::Op::compute;
        i.ra = sp;
        i.ib = (h & 0xFF) * 4;
    } else {
        i.ia = (pc_value(at) & ~3u) + (h & 0xFF) * 4;
    }
    return i;
}

std::optional<Insn> adjust_sp(uint32_t h, uint32_t, Flash) { // ADD/SUB sp, #imm7 * 4
    Insn i;
    i.op = Insn::Op::compute;
    i.subtract = h & 0x80;
    i.rd = sp;
    i.ra = sp;
    i.ib = (h & 0x7F) * 4;
    return i;
}

std::optional<Insn> conditional_branch(uint32_t h, uint32_t at, Flash) {
    unsigned condition = (h >> 8) & 0xF;
    if (condition > static_cast<unsigned>(Condition::le)) {
        return std::nullopt; // "always" is undefined here; 15 is SWI
    }
    Insn i;
    i.op = Insn::Op::conditional;
    i.condition = static_cast<Condition>(condition);
    i.target =
        static_cast<uint32_t>(static_cast<int32_t>(pc_value(at)) + sign_extend(h & 0xFF, 8) * 2);
    return i;
}

std::optional<Insn> branch(uint32_t h, uint32_t at, Flash) {
    Insn i;
    i.op = Insn::Op::branch;
    i.target =
        static_cast<uint32_t>(static_cast<int32_t>(pc_value(at)) + sign_extend(h & 0x7FF, 11) * 2);
    return i;
}

// The formats in the order they are told apart: the first whose bits match.
struct Format {
    uint32_t mask;
    uint32_t match;
    std::optional<Insn> (*decode)(uint32_t h, uint32_t at, Flash flash);
};
constexpr Format formats[] = {
    {0xF800, 0x1800, add_subtract},       {0xE000, 0x0000, shift_immediate},
    {0xE000, 0x2000, immediate8},         {0xFC00, 0x4000, alu},
    {0xFC00, 0x4400, high_registers},     {0xF800, 0x4800, pc_relative_load},
    {0xF000, 0x5000, register_offset},    {0xE000, 0x6000, immediate_offset},
    {0xF000, 0x8000, immediate_offset},   {0xF000, 0x9000, sp_relative},
    {0xF000, 0xA000, address_of},         {0xFF00, 0xB000, adjust_sp},
    {0xF000, 0xD000, conditional_branch}, {0xF800, 0xE000, branch},
};

} // namespace

std::optional<Insn> decode(std::span<const uint8_t> flash, uint32_t at) {
    if (at + 2 > flash.size() || at % 2 != 0) {
        return std::nullopt;
    }
    uint32_t h = load_le(&flash[at], 2);
    for (const Format& f : formats) {
        if ((h & f.mask) == f.match) {
            return f.decode(h, at, flash);
        }
    }
    return std::nullopt;
}

} // namespace emu::loop_decode
