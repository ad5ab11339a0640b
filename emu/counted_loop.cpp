// Counted loops run in closed form (see counted_loop.h).
//
// The shape looked for: from the head, straight-line Thumb code (unconditional
// branches allowed) with exactly one conditional branch, one of whose two ways
// comes back to the head; the other way is the exit. One pass is executed
// symbolically: every register and memory word holds "its value at the head
// plus a constant", a constant, or something unknown. The loop qualifies when
//  - every memory access has an address that no pass changes,
//  - every location the pass changes ends it as itself plus a step (a
//    counter), a constant, or another location's head value plus a constant
//    where that one is a counter (a copy lagging one pass behind), unless the
//    pass overwrites it before reading it and before the exit test,
//  - the exit test compares two such values (CMP, CMN, ADDS, SUBS) and the
//    flags are not read before the pass sets them.
// Then the values the test sees move linearly from pass to pass, and the
// number of passes before it fails has a closed form as long as neither side
// wraps around; beyond that the loop is skipped up to where wrapping starts
// and looked at again there.
//
// Left out: ARM-state loops, loops with more than one conditional branch,
// pointer walks (memset, memcpy), shifts and logic on the counters.
#include "emu/counted_loop.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

using Value = Counted_loop::Value;
constexpr int constant = Counted_loop::constant;
constexpr int unknown = Counted_loop::unknown;
constexpr int slot_symbol = Counted_loop::slot_symbol;
constexpr int sp = 13;
constexpr int pc = 15;
constexpr size_t most_instructions = 64;
constexpr size_t most_slots = 8;
// Beyond this many passes a skip is cut short; the next head looks again.
constexpr uint64_t most_passes = uint64_t{1} << 40;

Value number(uint32_t n) {
    return {constant, n};
}

Value add(Value x, Value y) {
    if (x.symbol == unknown || y.symbol == unknown) {
        return {};
    }
    if (x.symbol == constant) {
        return {y.symbol, y.offset + x.offset};
    }
    if (y.symbol == constant) {
        return {x.symbol, x.offset + y.offset};
    }
    return {};
}

Value subtract(Value x, Value y) {
    if (x.symbol == unknown || y.symbol == unknown) {
        return {};
    }
    if (y.symbol == constant) {
        return {x.symbol, x.offset - y.offset};
    }
    if (x.symbol == y.symbol) {
        return number(x.offset - y.offset);
    }
    return {};
}

bool same(Value x, Value y) {
    return x.symbol == y.symbol && x.offset == y.offset;
}

int32_t sign_extend(uint32_t value, unsigned bits) {
    uint32_t sign = 1u << (bits - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}

uint32_t load_le(const uint8_t* p, unsigned width) {
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value |= static_cast<uint32_t>(p[i]) << (8 * i);
    }
    return value;
}

void store_le(uint8_t* p, unsigned width, uint32_t value) {
    for (unsigned i = 0; i < width; ++i) {
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t mask(unsigned width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// One decoded Thumb instruction, reduced to what the analysis distinguishes.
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
    unsigned condition = 0;
    uint32_t target = 0;
};

// Thumb instructions the analysis knows; anything else ends the search.
std::optional<Insn> decode(std::span<const uint8_t> flash, uint32_t at) {
    if (at + 2 > flash.size() || at % 2 != 0) {
        return std::nullopt;
    }
    uint32_t h = load_le(&flash[at], 2);
    uint32_t pc_value = at + 4;
    Insn i;
    auto r = [h](unsigned shift) { return static_cast<int>((h >> shift) & 7); };
    if ((h & 0xF800) == 0x1800) { // ADDS/SUBS rd, rn, rm|#imm3
        i.op = Insn::Op::compute;
        i.flags = true;
        i.subtract = h & 0x0200;
        i.rd = r(0);
        i.ra = r(3);
        if (h & 0x0400) {
            i.ib = (h >> 6) & 7;
        } else {
            i.rb = r(6);
        }
        return i;
    }
    if ((h & 0xE000) == 0x0000) { // shifts by an immediate; LSLS #0 is MOVS rd, rm
        i.op = (h & 0xFFC0) == 0 ? Insn::Op::set : Insn::Op::scramble;
        i.rd = r(0);
        i.ra = r(3);
        i.flags = true;
        return i;
    }
    if ((h & 0xE000) == 0x2000) { // MOVS/CMP/ADDS/SUBS with imm8
        int rd = r(8);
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
    if ((h & 0xFC00) == 0x4000) { // ALU operations
        unsigned op = (h >> 6) & 0xF;
        int rdn = r(0);
        int rm = r(3);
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
    if ((h & 0xFC00) == 0x4400) { // ADD, CMP, MOV with high registers; BX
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
    if ((h & 0xF800) == 0x4800) { // LDR rd, [pc, #imm8 * 4]: a constant in flash
        uint32_t address = (pc_value & ~3u) + (h & 0xFF) * 4;
        if (address + 4 > flash.size()) {
            return std::nullopt;
        }
        i.op = Insn::Op::set;
        i.rd = r(8);
        i.ia = load_le(&flash[address], 4);
        return i;
    }
    if ((h & 0xF000) == 0x5000) { // loads and stores, register offset
        static constexpr unsigned widths[8] = {4, 2, 1, 0, 4, 2, 1, 0};
        unsigned op = (h >> 9) & 7;
        if (widths[op] == 0) {
            return std::nullopt; // sign-extending loads
        }
        i.op = op < 4 ? Insn::Op::store : Insn::Op::load;
        i.width = widths[op];
        i.rd = r(0);
        i.ra = r(3);
        i.rb = r(6);
        return i;
    }
    if ((h & 0xE000) == 0x6000 || (h & 0xF000) == 0x8000) { // immediate offset
        bool byte = (h & 0xF000) == 0x7000;
        bool half = (h & 0xF000) == 0x8000;
        i.width = byte ? 1 : half ? 2 : 4;
        i.op = (h & 0x0800) ? Insn::Op::load : Insn::Op::store;
        i.rd = r(0);
        i.ra = r(3);
        i.ib = ((h >> 6) & 0x1F) * i.width;
        return i;
    }
    if ((h & 0xF000) == 0x9000) { // SP-relative
        i.op = (h & 0x0800) ? Insn::Op::load : Insn::Op::store;
        i.rd = r(8);
        i.ra = sp;
        i.ib = (h & 0xFF) * 4;
        return i;
    }
    if ((h & 0xF000) == 0xA000) { // ADD rd, pc|sp, #imm8 * 4
        i.op = Insn::Op::set;
        i.rd = r(8);
        if (h & 0x0800) {
            i.op = Insn::Op::compute;
            i.ra = sp;
            i.ib = (h & 0xFF) * 4;
        } else {
            i.ia = (pc_value & ~3u) + (h & 0xFF) * 4;
        }
        return i;
    }
    if ((h & 0xFF00) == 0xB000) { // ADD/SUB sp, #imm7 * 4
        i.op = Insn::Op::compute;
        i.subtract = h & 0x80;
        i.rd = sp;
        i.ra = sp;
        i.ib = (h & 0x7F) * 4;
        return i;
    }
    if ((h & 0xF000) == 0xD000 && ((h >> 8) & 0xF) < 14) {
        i.op = Insn::Op::conditional;
        i.condition = (h >> 8) & 0xF;
        i.target =
            static_cast<uint32_t>(static_cast<int32_t>(pc_value) + sign_extend(h & 0xFF, 8) * 2);
        return i;
    }
    if ((h & 0xF800) == 0xE000) {
        i.op = Insn::Op::branch;
        i.target =
            static_cast<uint32_t>(static_cast<int32_t>(pc_value) + sign_extend(h & 0x7FF, 11) * 2);
        return i;
    }
    return std::nullopt;
}

// One pass: the instructions in order, and where the conditional branch sits
// and which of its ways stays in the loop.
struct Pass {
    std::vector<std::pair<uint32_t, Insn>> code;
    size_t test_at = 0;
    bool stays_if_taken = false;
};

// Follows unconditional code from `at` to the head; false if it goes elsewhere.
bool back_to_head(std::span<const uint8_t> flash, uint32_t head, uint32_t at,
                  std::vector<std::pair<uint32_t, Insn>>& code) {
    while (code.size() < most_instructions) {
        if (at == head) {
            return true;
        }
        auto insn = decode(flash, at);
        if (!insn || insn->op == Insn::Op::conditional) {
            return false;
        }
        code.emplace_back(at, *insn);
        at = insn->op == Insn::Op::branch ? insn->target : at + 2;
    }
    return false;
}

std::optional<Pass> find_pass(std::span<const uint8_t> flash, uint32_t head) {
    Pass pass;
    uint32_t at = head;
    while (pass.code.size() < most_instructions) {
        auto insn = decode(flash, at);
        if (!insn) {
            return std::nullopt;
        }
        pass.code.emplace_back(at, *insn);
        if (insn->op == Insn::Op::branch) {
            at = insn->target;
            if (at == head) {
                return std::nullopt; // no exit test: not a counted loop
            }
            continue;
        }
        if (insn->op != Insn::Op::conditional) {
            at += 2;
            continue;
        }
        pass.test_at = pass.code.size() - 1;
        auto taken = pass.code;
        auto not_taken = pass.code;
        bool by_taken = back_to_head(flash, head, insn->target, taken);
        bool by_falling = back_to_head(flash, head, at + 2, not_taken);
        if (by_taken == by_falling) {
            return std::nullopt; // no way out, or two ways round
        }
        pass.stays_if_taken = by_taken;
        pass.code = by_taken ? std::move(taken) : std::move(not_taken);
        return pass;
    }
    return std::nullopt;
}

// Flags of a - b or a + b, and whether `condition` holds for them.
bool condition_holds(unsigned condition, Counted_loop::Test test, uint32_t a, uint32_t b) {
    uint32_t r = test == Counted_loop::Test::sub ? a - b : a + b;
    bool n = r >> 31;
    bool z = r == 0;
    bool c = test == Counted_loop::Test::sub ? a >= b : r < a;
    bool v =
        test == Counted_loop::Test::sub ? ((a ^ b) & (a ^ r)) >> 31 : (~(a ^ b) & (a ^ r)) >> 31;
    switch (condition) {
    case 0:
        return z;
    case 1:
        return !z;
    case 2:
        return c;
    case 3:
        return !c;
    case 4:
        return n;
    case 5:
        return !n;
    case 6:
        return v;
    case 7:
        return !v;
    case 8:
        return c && !z;
    case 9:
        return !c || z;
    case 10:
        return n == v;
    case 11:
        return n != v;
    case 12:
        return !z && n == v;
    default:
        return z || n != v;
    }
}

} // namespace

// The symbolic pass.
struct Loop_analysis {
    // How the pass first touches a location: not at all, in a way that makes
    // its value at the head matter, or by overwriting it before the exit test.
    enum class Access { none, kept, overwritten };

    struct Location {
        Value value;
        Access first = Access::none;
        bool written = false;
    };
    std::array<Location, 15> registers;
    std::vector<Counted_loop::Slot> slots;
    std::vector<Location> slot_values;
    // The flags: the operands of the last instruction that set them, when
    // it was a comparison the analysis can follow.
    Access flags_first = Access::none;
    bool flags_known = false;
    Counted_loop::Test flags_test = Counted_loop::Test::sub;
    Value flags_a, flags_b;
    bool before_test = true;

    Loop_analysis() {
        for (int r = 0; r < 15; ++r) {
            registers[static_cast<size_t>(r)].value = {r, 0};
        }
    }

    void touch(Location& l, bool write) {
        if (l.first == Access::none) {
            l.first = write && before_test ? Access::overwritten : Access::kept;
        }
        l.written |= write;
    }
    Value read(int reg, uint32_t value) {
        if (reg == constant) {
            return number(value);
        }
        Location& l = registers[static_cast<size_t>(reg)];
        touch(l, false);
        return l.value;
    }
    void write(int reg, Value value) {
        Location& l = registers[static_cast<size_t>(reg)];
        touch(l, true);
        l.value = value;
    }
    void set_flags(bool known, Counted_loop::Test test = {}, Value a = {}, Value b = {}) {
        if (flags_first == Access::none) {
            flags_first = before_test ? Access::overwritten : Access::kept;
        }
        flags_known = known && a.symbol != unknown && b.symbol != unknown;
        flags_test = test;
        flags_a = a;
        flags_b = b;
    }
    bool read_flags() {
        if (flags_first == Access::none) {
            flags_first = Access::kept;
        }
        return flags_first == Access::overwritten;
    }
    std::optional<size_t> slot(Value address, unsigned width) {
        if (address.symbol == unknown) {
            return std::nullopt;
        }
        for (size_t s = 0; s < slots.size(); ++s) {
            if (same(slots[s].address, address) && slots[s].width == width) {
                return s;
            }
        }
        if (slots.size() == most_slots) {
            return std::nullopt;
        }
        slots.push_back({address, width});
        slot_values.push_back({{slot_symbol + static_cast<int>(slots.size() - 1), 0}});
        return slots.size() - 1;
    }

    // False when an instruction does what the analysis cannot follow.
    bool step(const Insn& i) {
        using Op = Insn::Op;
        switch (i.op) {
        case Op::set:
            write(i.rd, read(i.ra, i.ia));
            if (i.flags) {
                set_flags(false);
            }
            return true;
        case Op::compute:
        case Op::compare: {
            Value a = read(i.ra, i.ia);
            Value b = read(i.rb, i.ib);
            Value result = i.subtract ? subtract(a, b) : add(a, b);
            if (i.flags) {
                set_flags(true, i.subtract ? Counted_loop::Test::sub : Counted_loop::Test::add, a,
                          b);
            }
            if (i.op == Op::compute) {
                write(i.rd, result);
            }
            return true;
        }
        case Op::scramble:
        case Op::read_flags:
            if (i.op == Op::read_flags && !read_flags()) {
                return false;
            }
            read(i.ra, 0);
            read(i.rb, 0);
            if (i.rd >= 0) {
                write(i.rd, {});
            }
            set_flags(false);
            return true;
        case Op::load:
        case Op::store: {
            auto s = slot(add(read(i.ra, i.ia), read(i.rb, i.ib)), i.width);
            if (!s) {
                return false;
            }
            Location& l = slot_values[*s];
            if (i.op == Op::store) {
                Value v = read(i.rd, 0);
                touch(l, true);
                l.value = v;
                return true;
            }
            touch(l, false);
            Value v = l.value;
            if (i.width < 4 && l.written) {
                // A narrow store keeps only the low bits of what it was given.
                v = v.symbol == constant ? number(v.offset & mask(i.width)) : Value{};
            }
            write(i.rd, v);
            return true;
        }
        case Op::branch:
            return true;
        case Op::conditional:
            return read_flags() && flags_known;
        }
        return false;
    }
};

std::optional<Counted_loop> Counted_loop::find(std::span<const uint8_t> flash, uint32_t head) {
    auto pass = find_pass(flash, head);
    if (!pass) {
        return std::nullopt;
    }
    Loop_analysis run;
    Counted_loop loop;
    for (size_t n = 0; n < pass->code.size(); ++n) {
        const Insn& insn = pass->code[n].second;
        if (!run.step(insn)) {
            return std::nullopt;
        }
        if (n == pass->test_at) {
            run.before_test = false;
            loop.test_ = run.flags_test;
            loop.a_ = run.flags_a;
            loop.b_ = run.flags_b;
            loop.condition_ = insn.condition;
            loop.continue_when_ = pass->stays_if_taken;
        }
    }
    // Tests the closed form covers: comparisons for a subtraction; equality
    // only for an addition (its carry is not an ordering).
    unsigned c = loop.condition_;
    bool ordering = c == 2 || c == 3 || (c >= 8 && c <= 13);
    if (!(c <= 1 || (ordering && loop.test_ == Test::sub))) {
        return std::nullopt;
    }
    if (run.flags_first != Loop_analysis::Access::overwritten) {
        return std::nullopt;
    }
    loop.length_ = static_cast<uint32_t>(pass->code.size());
    loop.slots_ = run.slots;

    // The locations a pass changes and must carry over.
    auto consider = [&](int location, const Loop_analysis::Location& l) {
        if (!l.written || l.first == Loop_analysis::Access::overwritten ||
            same(l.value, {location, 0})) {
            return;
        }
        loop.carried_.push_back({location, l.value});
    };
    for (int r = 0; r < 15; ++r) {
        consider(r, run.registers[static_cast<size_t>(r)]);
    }
    for (size_t s = 0; s < run.slots.size(); ++s) {
        consider(slot_symbol + static_cast<int>(s), run.slot_values[s]);
    }
    auto carried = [&](int symbol) -> const Carried* {
        for (const Carried& c : loop.carried_) {
            if (c.location == symbol) {
                return &c;
            }
        }
        return nullptr;
    };
    auto counter = [&](int symbol) { // changes by a constant step, or not at all
        const Carried* c = carried(symbol);
        return c == nullptr || c->end.symbol == symbol;
    };
    auto word = [&](int symbol) {
        return symbol < slot_symbol ||
               loop.slots_[static_cast<size_t>(symbol - slot_symbol)].width == 4;
    };
    for (const Carried& c : loop.carried_) {
        if (c.end.symbol == unknown || (c.end.symbol != constant && !counter(c.end.symbol))) {
            return std::nullopt;
        }
        if (c.end.symbol != constant && c.end.symbol != c.location && !word(c.end.symbol)) {
            return std::nullopt;
        }
    }
    for (const Slot& s : loop.slots_) {
        if (s.address.symbol != constant && carried(s.address.symbol) != nullptr) {
            return std::nullopt; // the address moves: a pointer walk
        }
    }
    for (Value v : {loop.a_, loop.b_}) {
        if (v.symbol != constant && !word(v.symbol)) {
            return std::nullopt;
        }
    }
    return loop;
}

uint64_t Counted_loop::skip(Registers& registers, std::span<uint8_t> ram, uint32_t ram_base,
                            uint64_t most) const {
    most = std::min(most, most_passes);
    if (most == 0) {
        return 0;
    }
    // Head values of every symbol, and where each slot lies in RAM.
    std::array<uint32_t, slot_symbol + most_slots> head{};
    std::copy(registers.begin(), registers.end(), head.begin());
    std::vector<uint32_t> at(slots_.size());
    for (size_t s = 0; s < slots_.size(); ++s) {
        const Slot& slot = slots_[s];
        uint32_t base =
            slot.address.symbol == constant ? 0 : head[static_cast<size_t>(slot.address.symbol)];
        uint32_t address = base + slot.address.offset;
        if (address < ram_base || address - ram_base > ram.size() - slot.width ||
            address % slot.width != 0) {
            return 0;
        }
        for (size_t t = 0; t < s; ++t) {
            if (address < at[t] + slots_[t].width && at[t] < address + slot.width) {
                return 0; // two slots overlap: the analysis took them apart
            }
        }
        at[s] = address;
        head[slot_symbol + s] = load_le(&ram[address - ram_base], slot.width);
    }
    auto carried = [this](int symbol) -> const Carried* {
        for (const Carried& c : carried_) {
            if (c.location == symbol) {
                return &c;
            }
        }
        return nullptr;
    };
    // A symbol's value at the head of pass k >= 1 is p + (k - 1) q.
    struct Line {
        uint32_t p, q;
    };
    auto line = [&](int symbol) -> Line {
        const Carried* c = carried(symbol);
        if (c == nullptr) {
            return {head[static_cast<size_t>(symbol)], 0};
        }
        if (c->end.symbol == constant) {
            return {c->end.offset, 0};
        }
        if (c->end.symbol == symbol) {
            return {head[static_cast<size_t>(symbol)] + c->end.offset, c->end.offset};
        }
        const Carried* m = carried(c->end.symbol);
        uint32_t step = m ? m->end.offset : 0;
        return {head[static_cast<size_t>(c->end.symbol)] + c->end.offset, step};
    };
    auto value_at = [&](int symbol, uint64_t k) {
        if (k == 0) {
            return head[static_cast<size_t>(symbol)];
        }
        Line l = line(symbol);
        return static_cast<uint32_t>(l.p + static_cast<uint32_t>(k - 1) * l.q);
    };
    auto operand = [&](Value v, uint64_t k) {
        return v.symbol == constant ? v.offset : value_at(v.symbol, k) + v.offset;
    };
    auto goes_on = [&](uint64_t k) {
        return condition_holds(condition_, test_, operand(a_, k), operand(b_, k)) == continue_when_;
    };
    if (!goes_on(0)) {
        return 0;
    }

    // From pass 1 on both sides move linearly; solve for the first pass
    // whose test fails while neither side wraps.
    bool is_signed = condition_ >= 10;
    auto side = [&](Value v, __int128& start, __int128& step) {
        Line l = v.symbol == constant ? Line{v.offset, 0} : line(v.symbol);
        if (v.symbol != constant) {
            l.p += v.offset;
        }
        start = is_signed ? static_cast<__int128>(static_cast<int32_t>(l.p))
                          : static_cast<__int128>(l.p);
        step = static_cast<__int128>(static_cast<int32_t>(l.q));
    };
    __int128 a0, da, b0, db;
    side(a_, a0, da);
    side(b_, b0, db);
    if (test_ == Test::add) { // equality of a + b with 0 is that of a and -b
        b0 = static_cast<__int128>((-static_cast<uint32_t>(b0)));
        db = -db;
    }
    const __int128 low = is_signed ? -(static_cast<__int128>(1) << 31) : 0;
    const __int128 high =
        is_signed ? (static_cast<__int128>(1) << 31) - 1 : (static_cast<__int128>(1) << 32) - 1;
    __int128 span = most_passes; // passes j = k - 1 in which neither side wraps
    for (auto [start, step] : {std::pair{a0, da}, std::pair{b0, db}}) {
        if (step > 0) {
            span = std::min(span, (high - start) / step);
        } else if (step < 0) {
            span = std::min(span, (start - low) / -step);
        }
    }
    // Whether the loop goes on is a sign test on d(j) = d0 + j s.
    __int128 d0 = a0 - b0;
    __int128 s = da - db;
    enum class Sign { zero, nonzero, at_least, above };
    Sign want = Sign::zero;
    switch (condition_) {
    case 0:
        want = Sign::zero;
        break;
    case 1:
        want = Sign::nonzero;
        break;
    case 2: // CS, GE: d >= 0
    case 10:
        want = Sign::at_least;
        break;
    case 3: // CC, LT: d < 0, that is -d > 0
    case 11:
        want = Sign::above;
        d0 = -d0;
        s = -s;
        break;
    case 8: // HI, GT: d > 0
    case 12:
        want = Sign::above;
        break;
    default: // LS, LE: d <= 0, that is -d >= 0
        want = Sign::at_least;
        d0 = -d0;
        s = -s;
        break;
    }
    if (!continue_when_) { // the loop goes on while the condition fails
        switch (want) {
        case Sign::zero:
            want = Sign::nonzero;
            break;
        case Sign::nonzero:
            want = Sign::zero;
            break;
        case Sign::at_least: // not (d >= 0): -d > 0
            want = Sign::above;
            d0 = -d0;
            s = -s;
            break;
        case Sign::above: // not (d > 0): -d >= 0
            want = Sign::at_least;
            d0 = -d0;
            s = -s;
            break;
        }
    }
    // The first j at which the sign test fails, or -1 for none.
    __int128 fails = -1;
    switch (want) {
    case Sign::zero:
        fails = d0 != 0 ? 0 : s != 0 ? 1 : -1;
        break;
    case Sign::nonzero:
        if (d0 == 0) {
            fails = 0;
        } else if (s != 0 && (-d0) % s == 0 && (-d0) / s > 0) {
            fails = (-d0) / s;
        }
        break;
    case Sign::at_least: // fails once d0 + j s < 0
        fails = d0 < 0 ? 0 : s < 0 ? d0 / -s + 1 : -1;
        break;
    case Sign::above: // fails once d0 + j s <= 0
        fails = d0 <= 0 ? 0 : s < 0 ? (d0 + -s - 1) / -s : -1;
        break;
    }
    // Passes 0 .. k - 1 go on; pass k is where the CPU takes over.
    bool exits = fails >= 0 && fails <= span;
    uint64_t exit_pass = exits ? static_cast<uint64_t>(fails) + 1 : static_cast<uint64_t>(span) + 2;
    uint64_t k = std::min(exit_pass, most);
    if (!goes_on(k - 1) || (exits && k == exit_pass && goes_on(k))) {
        return 0; // the closed form and the flags disagree: run it instead
    }

    // The state at the head of pass k.
    std::vector<uint32_t> values;
    for (const Carried& c : carried_) {
        uint32_t v = value_at(c.location, k);
        if (c.location >= slot_symbol) {
            v &= mask(slots_[static_cast<size_t>(c.location - slot_symbol)].width);
        }
        values.push_back(v);
    }
    for (size_t n = 0; n < carried_.size(); ++n) {
        int location = carried_[n].location;
        if (location < slot_symbol) {
            registers[static_cast<size_t>(location)] = values[n];
        } else {
            size_t s = static_cast<size_t>(location - slot_symbol);
            store_le(&ram[at[s] - ram_base], slots_[s].width, values[n]);
        }
    }
    return k;
}

} // namespace emu
