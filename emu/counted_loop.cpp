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

#include "emu/internal.h"
#include "emu/loop_decode.h"

namespace emu {

namespace {

using internal::load_le;
using internal::store_le;
using loop_decode::decode;
using loop_decode::Insn;
using Value = Counted_loop::Value;
using Condition = Counted_loop::Condition;
constexpr int constant = Counted_loop::constant;
constexpr int unknown = Counted_loop::unknown;
constexpr int slot_symbol = Counted_loop::slot_symbol;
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

uint32_t mask(unsigned width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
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
bool condition_holds(Condition condition, Counted_loop::Test test, uint32_t a, uint32_t b) {
    uint32_t r = test == Counted_loop::Test::sub ? a - b : a + b;
    bool n = r >> 31;
    bool z = r == 0;
    bool c = test == Counted_loop::Test::sub ? a >= b : r < a;
    bool v =
        test == Counted_loop::Test::sub ? ((a ^ b) & (a ^ r)) >> 31 : (~(a ^ b) & (a ^ r)) >> 31;
    switch (condition) {
    case Condition::eq:
        return z;
    case Condition::ne:
        return !z;
    case Condition::cs:
        return c;
    case Condition::cc:
        return !c;
    case Condition::mi:
        return n;
    case Condition::pl:
        return !n;
    case Condition::vs:
        return v;
    case Condition::vc:
        return !v;
    case Condition::hi:
        return c && !z;
    case Condition::ls:
        return !c || z;
    case Condition::ge:
        return n == v;
    case Condition::lt:
        return n != v;
    case Condition::gt:
        return !z && n == v;
    case Condition::le:
        break;
    }
    return z || n != v;
}

// Conditions that order the two sides (unsigned or signed), beside equality.
bool orders(Condition c) {
    return c == Condition::cs || c == Condition::cc || c == Condition::hi || c == Condition::ls ||
           c == Condition::ge || c == Condition::lt || c == Condition::gt || c == Condition::le;
}

bool is_signed(Condition c) {
    return c == Condition::ge || c == Condition::lt || c == Condition::gt || c == Condition::le;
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

    // What the pass carries over moves by constant steps (or lags a counter
    // by a pass), no slot's address moves, and the test's sides are words.
    static bool carries_counters(const Counted_loop& loop) {
        using Carried = Counted_loop::Carried;
        auto carried = [&loop](int symbol) -> const Carried* {
            for (const Carried& c : loop.carried_) {
                if (c.location == symbol) {
                    return &c;
                }
            }
            return nullptr;
        };
        auto counter = [&carried](int symbol) { // changes by a constant step, or not at all
            const Carried* c = carried(symbol);
            return c == nullptr || c->end.symbol == symbol;
        };
        auto word = [&loop](int symbol) {
            return symbol < slot_symbol ||
                   loop.slots_[static_cast<size_t>(symbol - slot_symbol)].width == 4;
        };
        for (const Carried& c : loop.carried_) {
            if (c.end.symbol == unknown || (c.end.symbol != constant && !counter(c.end.symbol))) {
                return false;
            }
            if (c.end.symbol != constant && c.end.symbol != c.location && !word(c.end.symbol)) {
                return false;
            }
        }
        for (const Counted_loop::Slot& s : loop.slots_) {
            if (s.address.symbol != constant && carried(s.address.symbol) != nullptr) {
                return false; // the address moves: a pointer walk
            }
        }
        for (Value v : {loop.a_, loop.b_}) {
            if (v.symbol != constant && !word(v.symbol)) {
                return false;
            }
        }
        return true;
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
    Condition c = loop.condition_;
    bool equality = c == Condition::eq || c == Condition::ne;
    if (!(equality || (orders(c) && loop.test_ == Test::sub))) {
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
    if (!Loop_analysis::carries_counters(loop)) {
        return std::nullopt;
    }
    return loop;
}

// A skip, step by step: place the memory slots in RAM, see every symbol's
// value from pass to pass as a line, solve the exit test for the pass where
// it fails, and write the state at the head of the pass jumped to.
struct Loop_skip {
    using Carried = Counted_loop::Carried;
    // A symbol's value at the head of pass k >= 1 is p + (k - 1) q.
    struct Line {
        uint32_t p, q;
    };
    // Whether the loop goes on is a sign test on d(j) = d0 + j s, j = k - 1.
    enum class Sign { zero, nonzero, at_least, above };
    struct Sign_test {
        Sign want;
        __int128 d0, s;
    };

    explicit Loop_skip(const Counted_loop& l) : loop(l) {}

    const Counted_loop& loop;
    // Head values of every symbol, and where each slot lies in RAM.
    std::array<uint32_t, slot_symbol + most_slots> head{};
    std::vector<uint32_t> at;

    // Fills `head` and `at`; false when a slot lies outside RAM, is not
    // aligned, or overlaps another (the analysis took them apart).
    bool place_slots(const Counted_loop::Registers& registers, std::span<uint8_t> ram,
                     uint32_t ram_base) {
        std::copy(registers.begin(), registers.end(), head.begin());
        at.resize(loop.slots_.size());
        for (size_t s = 0; s < loop.slots_.size(); ++s) {
            const Counted_loop::Slot& slot = loop.slots_[s];
            uint32_t base = slot.address.symbol == constant
                                ? 0
                                : head[static_cast<size_t>(slot.address.symbol)];
            uint32_t address = base + slot.address.offset;
            if (address < ram_base || address - ram_base > ram.size() - slot.width ||
                address % slot.width != 0) {
                return false;
            }
            for (size_t t = 0; t < s; ++t) {
                if (address < at[t] + loop.slots_[t].width && at[t] < address + slot.width) {
                    return false;
                }
            }
            at[s] = address;
            head[slot_symbol + s] = load_le(&ram[address - ram_base], slot.width);
        }
        return true;
    }

    const Carried* carried(int symbol) const {
        for (const Carried& c : loop.carried_) {
            if (c.location == symbol) {
                return &c;
            }
        }
        return nullptr;
    }

    Line line(int symbol) const {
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
    }

    uint32_t value_at(int symbol, uint64_t k) const {
        if (k == 0) {
            return head[static_cast<size_t>(symbol)];
        }
        Line l = line(symbol);
        return static_cast<uint32_t>(l.p + static_cast<uint32_t>(k - 1) * l.q);
    }

    uint32_t operand(Value v, uint64_t k) const {
        return v.symbol == constant ? v.offset : value_at(v.symbol, k) + v.offset;
    }

    // Whether pass k's exit test keeps the loop going, as the flags say.
    bool goes_on(uint64_t k) const {
        return condition_holds(loop.condition_, loop.test_, operand(loop.a_, k),
                               operand(loop.b_, k)) == loop.continue_when_;
    }

    // A side of the test from pass 1 on: its start and its step, as the
    // condition reads it (signed or not).
    void side(Value v, __int128& start, __int128& step) const {
        Line l = v.symbol == constant ? Line{v.offset, 0} : line(v.symbol);
        if (v.symbol != constant) {
            l.p += v.offset;
        }
        start = is_signed(loop.condition_) ? static_cast<__int128>(static_cast<int32_t>(l.p))
                                           : static_cast<__int128>(l.p);
        step = static_cast<__int128>(static_cast<int32_t>(l.q));
    }

    // The condition, and whether it holding keeps the loop going, as a sign
    // test on the difference of the sides.
    Sign_test sign_test(__int128 d0, __int128 s) const {
        // A test on -d: `want` of -d0 - j s.
        auto negated = [&](Sign want) {
            d0 = -d0;
            s = -s;
            return want;
        };
        Sign want = Sign::zero;
        switch (loop.condition_) {
        case Condition::eq:
            want = Sign::zero;
            break;
        case Condition::ne:
            want = Sign::nonzero;
            break;
        case Condition::cs: // d >= 0
        case Condition::ge:
            want = Sign::at_least;
            break;
        case Condition::cc: // d < 0, that is -d > 0
        case Condition::lt:
            want = negated(Sign::above);
            break;
        case Condition::hi: // d > 0
        case Condition::gt:
            want = Sign::above;
            break;
        default: // LS, LE: d <= 0, that is -d >= 0
            want = negated(Sign::at_least);
            break;
        }
        if (!loop.continue_when_) { // the loop goes on while the condition fails
            switch (want) {
            case Sign::zero:
                want = Sign::nonzero;
                break;
            case Sign::nonzero:
                want = Sign::zero;
                break;
            case Sign::at_least: // not (d >= 0): -d > 0
                want = negated(Sign::above);
                break;
            case Sign::above: // not (d > 0): -d >= 0
                want = negated(Sign::at_least);
                break;
            }
        }
        return {want, d0, s};
    }

    // The first j at which the sign test fails, or -1 for none.
    static __int128 first_failure(const Sign_test& t) {
        switch (t.want) {
        case Sign::zero:
            return t.d0 != 0 ? 0 : t.s != 0 ? 1 : -1;
        case Sign::nonzero:
            if (t.d0 == 0) {
                return 0;
            }
            if (t.s != 0 && (-t.d0) % t.s == 0 && (-t.d0) / t.s > 0) {
                return (-t.d0) / t.s;
            }
            return -1;
        case Sign::at_least: // fails once d0 + j s < 0
            return t.d0 < 0 ? 0 : t.s < 0 ? t.d0 / -t.s + 1 : -1;
        case Sign::above: // fails once d0 + j s <= 0
            break;
        }
        return t.d0 <= 0 ? 0 : t.s < 0 ? (t.d0 + -t.s - 1) / -t.s : -1;
    }

    // From pass 1 on both sides move linearly: the pass the CPU takes over
    // at, the first whose test fails while neither side wraps, but at most
    // `most`; 0 when the closed form and the flags disagree.
    uint64_t solve(uint64_t most) const {
        __int128 a0, da, b0, db;
        side(loop.a_, a0, da);
        side(loop.b_, b0, db);
        if (loop.test_ == Counted_loop::Test::add) { // a + b == 0 is a == -b
            b0 = static_cast<__int128>((-static_cast<uint32_t>(b0)));
            db = -db;
        }
        const bool sign = is_signed(loop.condition_);
        const __int128 low = sign ? -(static_cast<__int128>(1) << 31) : 0;
        const __int128 high =
            sign ? (static_cast<__int128>(1) << 31) - 1 : (static_cast<__int128>(1) << 32) - 1;
        __int128 span = most_passes; // passes j = k - 1 in which neither side wraps
        for (auto [start, step] : {std::pair{a0, da}, std::pair{b0, db}}) {
            if (step > 0) {
                span = std::min(span, (high - start) / step);
            } else if (step < 0) {
                span = std::min(span, (start - low) / -step);
            }
        }
        __int128 fails = first_failure(sign_test(a0 - b0, da - db));
        // Passes 0 .. k - 1 go on; pass k is where the CPU takes over.
        bool exits = fails >= 0 && fails <= span;
        uint64_t exit_pass =
            exits ? static_cast<uint64_t>(fails) + 1 : static_cast<uint64_t>(span) + 2;
        uint64_t k = std::min(exit_pass, most);
        if (!goes_on(k - 1) || (exits && k == exit_pass && goes_on(k))) {
            return 0;
        }
        return k;
    }

    // The state at the head of pass k, into the registers and RAM.
    void write_back(uint64_t k, Counted_loop::Registers& registers, std::span<uint8_t> ram,
                    uint32_t ram_base) const {
        std::vector<uint32_t> values;
        for (const Carried& c : loop.carried_) {
            uint32_t v = value_at(c.location, k);
            if (c.location >= slot_symbol) {
                v &= mask(loop.slots_[static_cast<size_t>(c.location - slot_symbol)].width);
            }
            values.push_back(v);
        }
        for (size_t n = 0; n < loop.carried_.size(); ++n) {
            int location = loop.carried_[n].location;
            if (location < slot_symbol) {
                registers[static_cast<size_t>(location)] = values[n];
            } else {
                size_t s = static_cast<size_t>(location - slot_symbol);
                store_le(&ram[at[s] - ram_base], loop.slots_[s].width, values[n]);
            }
        }
    }
};

uint64_t Counted_loop::skip(Registers& registers, std::span<uint8_t> ram, uint32_t ram_base,
                            uint64_t most) const {
    most = std::min(most, most_passes);
    Loop_skip run(*this);
    if (most == 0 || !run.place_slots(registers, ram, ram_base) || !run.goes_on(0)) {
        return 0;
    }
    uint64_t k = run.solve(most);
    if (k != 0) {
        run.write_back(k, registers, ram, ram_base);
    }
    return k;
}

} // namespace emu
