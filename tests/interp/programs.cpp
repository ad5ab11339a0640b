// Seeded random programs for the differential tests (programs.h).
//
// Registers keep roles so that most accesses land in RAM: in ARM code r0-r9
// and r14 hold data, r10-r13 point into RAM and are written only as bases;
// in Thumb code r0-r5 hold data and r6, r7 and sp point into RAM. Branches
// only go forward, to the start of a later item of the same chunk, so every
// program ends: with a jump to an address where nothing is, which stops both
// sides alike.
#include "interp/programs.h"

#include <array>
#include <cstring>
#include <random>

namespace interp_test {

namespace {

enum class Patch {
    none,
    arm_branch,
    arm_add_pc,
    arm_literal,
    thumb_branch,
    thumb_conditional,
    thumb_link
};

struct Item {
    std::vector<uint32_t> units; // words in ARM code, halfwords in Thumb code
    Patch patch = Patch::none;
    unsigned skip = 0; // the target: the start of the item `skip` items after the next
    uint32_t bits = 0; // the condition and link bits of a patched branch
};

struct Chunk {
    bool thumb;
    std::vector<Item> items;
};

constexpr std::array<unsigned, 11> arm_data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14};
constexpr std::array<unsigned, 4> arm_bases = {10, 11, 12, 13};

class Generator {
  public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    uint32_t any(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    uint32_t word() { return static_cast<uint32_t>(rng_()); }
    bool chance(unsigned percent) { return any(100) < percent; }
    unsigned data() { return arm_data[any(arm_data.size())]; }
    unsigned base() { return arm_bases[any(arm_bases.size())]; }
    unsigned reg() { return any(16); }
    uint32_t cond() { return (chance(75) ? 14u : any(14)) << 28; }

    // A data register's first value: small, near RAM, or anything.
    uint32_t value() {
        switch (any(4)) {
        case 0:
            return any(40);
        case 1:
            return any(0x2000) & ~3u;
        case 2:
            return 0x40000000 + 0x1000 + (any(0x6000) & ~3u);
        default:
            return word();
        }
    }

    // Data processing's Rn and Rd: TST-like forms write nothing (Rd 0), the
    // moves read nothing (Rn 0).
    uint32_t dp_registers(uint32_t op, unsigned n) {
        unsigned d = data();
        if (op >= 8 && op <= 11) {
            d = 0;
        }
        if (op == 13 || op == 15) {
            n = 0;
        }
        return n << 16 | d << 12;
    }

    Item arm(Focus f) {
        uint32_t c = cond();
        switch (f) {
        case Focus::arm_data_immediate: {
            uint32_t op = any(16);
            uint32_t s = (op >= 8 && op <= 11) || chance(50) ? 1 : 0;
            return {{c | 0x02000000 | op << 21 | s << 20 | dp_registers(op, reg()) |
                     (chance(50) ? 0 : any(16)) << 8 | any(256)}};
        }
        case Focus::arm_data_shift_immediate: {
            uint32_t op = any(16);
            uint32_t s = (op >= 8 && op <= 11) || chance(50) ? 1 : 0;
            uint32_t amount = chance(25) ? 0 : any(32);
            return {{c | op << 21 | s << 20 | dp_registers(op, reg()) | amount << 7 | any(4) << 5 |
                     reg()}};
        }
        case Focus::arm_data_shift_register: {
            uint32_t op = any(16);
            uint32_t s = (op >= 8 && op <= 11) || chance(50) ? 1 : 0;
            return {{c | op << 21 | s << 20 | dp_registers(op, any(15)) | data() << 8 |
                     any(4) << 5 | 0x10 | any(15)}};
        }
        case Focus::arm_multiply: {
            unsigned d = data(), m = data();
            while (m == d) {
                m = data();
            }
            uint32_t bits = any(4);
            unsigned n = bits & 2 ? data() : 0; // MUL's Rn should be zero
            return {{c | bits << 20 | d << 16 | n << 12 | data() << 8 | 0x90 | m}};
        }
        case Focus::arm_multiply_long: {
            unsigned hi = data(), lo = data(), m = data();
            while (lo == hi) {
                lo = data();
            }
            while (m == hi || m == lo) {
                m = data();
            }
            return {{c | 0x00800000 | any(8) << 20 | hi << 16 | lo << 12 | data() << 8 | 0x90 | m}};
        }
        case Focus::arm_single_transfer: {
            bool reg_offset = chance(40);
            uint32_t bits = any(32) << 20; // P U B W L
            // Mostly whole words, so that writeback keeps bases aligned.
            uint32_t offset = reg_offset   ? (any(4) << 7 | any(4) << 5 | data())
                              : chance(80) ? any(16) * 4
                                           : any(64);
            return {{c | 0x04000000 | (reg_offset ? 1u << 25 : 0) | bits | base() << 16 |
                     data() << 12 | offset}};
        }
        case Focus::arm_halfword_transfer: {
            bool imm = chance(60);
            uint32_t bits = (any(2) << 24) | (any(2) << 23) | (imm ? 1u << 22 : 0) |
                            (any(2) << 21) | (any(2) << 20);
            uint32_t sh = 1 + any(3);
            uint32_t offset = imm ? (chance(80) ? any(64) * 4 : any(256)) : data();
            offset = imm ? ((offset & 0xF0) << 4) | (offset & 0xF) : offset;
            return {{c | bits | base() << 16 | data() << 12 | 0x90 | sh << 5 | offset}};
        }
        case Focus::arm_block_transfer: {
            unsigned n = base();
            uint32_t list = 0;
            for (unsigned r : arm_data) {
                if (chance(40)) {
                    list |= 1u << r;
                }
            }
            if (chance(15)) {
                list |= 1u << n;
            }
            if (list == 0) {
                list = 1;
            }
            bool user = chance(10);
            uint32_t w = user ? 0 : any(2);
            return {{c | 0x08000000 | any(4) << 23 | (user ? 1u << 22 : 0) | w << 21 |
                     any(2) << 20 | n << 16 | list}};
        }
        case Focus::arm_swap:
            return {{c | 0x01000090 | any(2) << 22 | (10 + any(3)) << 16 | data() << 12 | data()}};
        case Focus::arm_status:
            switch (any(6)) {
            case 0:
                return {{c | 0x010F0000 | any(2) << 22 | data() << 12}};
            case 1:
                return {{c | 0x0328F400 | (any(16) << 4)}}; // MSR CPSR_f, #flags
            case 2:
                return {{c | 0x0321F000 | mode_byte()}}; // MSR CPSR_c, #mode
            case 3:
                return {{c | 0x0361F000 | mode_byte()}}; // MSR SPSR_c, #mode
            case 4:
                return {{c | 0x0368F400 | (any(16) << 4)}}; // MSR SPSR_f, #flags
            default:
                return {{c | 0x0120F000 | any(16) << 16 | any(2) << 22 | data()}};
            }
        case Focus::arm_branch:
            switch (any(7)) {
            case 0:
            case 1:
                return {{0}, Patch::arm_branch, any(3), c | (chance(30) ? 1u << 24 : 0)};
            case 2: {
                unsigned r = data();
                return {{0xE28F0000 | r << 12, 0xE12FFF10 | r}}; // add r, pc, #0; bx r
            }
            case 3:
                return {{0, 0}, Patch::arm_literal, 0};
            case 4:
                return {{0}, Patch::arm_add_pc, any(3), c};
            case 5: // bl L1; b L2; L1: stmdb sp!, {lr}; ldmia sp!, {pc}; L2:
                return {{0xEB000000, 0xEA000001, 0xE92D4000, 0xE8BD8000}};
            default: // the same, returning with ldmia sp!, {pc}^: the SPSR restored
                return {{0xEB000000, 0xEA000001, 0xE92D4000, 0xE8FD8000}};
            }
        case Focus::arm_exception:
            if (chance(50)) {
                return {{c | 0x0F000000 | (word() & 0xFFFFFF)}};
            }
            return {{c | 0x07F000F0 | (any(4096) << 8) | any(16)}};
        default:
            return arm(static_cast<Focus>(any(static_cast<uint32_t>(Focus::arm_exception) + 1)));
        }
    }

    uint32_t mode_byte() {
        static constexpr std::array<uint32_t, 7> modes = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};
        return modes[any(modes.size())] | any(4) << 6;
    }

    unsigned low_data() { return any(6); }
    unsigned low_base() { return 6 + any(2); }

    Item thumb(Focus f) {
        switch (f) {
        case Focus::thumb_shift_add:
            if (chance(50)) {
                return {{any(3) << 11 | any(32) << 6 | any(8) << 3 | low_data()}};
            }
            return {{0x1800 | any(4) << 9 | any(8) << 6 | any(8) << 3 | low_data()}};
        case Focus::thumb_immediate: {
            uint32_t op = any(4);
            return {{0x2000 | op << 11 | (op == 1 ? any(8) : low_data()) << 8 | any(256)}};
        }
        case Focus::thumb_alu: {
            uint32_t op = any(16);
            // TST, CMP and CMN write nothing: any register may be the first.
            uint32_t d = op == 8 || op == 10 || op == 11 ? any(8) : low_data();
            return {{0x4000 | op << 6 | any(8) << 3 | d}};
        }
        case Focus::thumb_high_register: {
            static constexpr std::array<unsigned, 3> writable = {8, 9, 14};
            uint32_t op = any(3);
            unsigned d = op == 1 ? any(16) : chance(50) ? writable[any(3)] : low_data();
            unsigned s = any(16);
            return {{0x4400 | op << 8 | (d & 8) << 4 | s << 3 | (d & 7)}};
        }
        case Focus::thumb_transfer:
            switch (any(6)) {
            case 0:
                return {{0x4800 | low_data() << 8 | any(256)}};
            case 1:
                return {{0x5000 | any(8) << 9 | low_data() << 6 | low_base() << 3 | low_data()}};
            case 2:
                return {{0x6000 | any(4) << 11 | any(32) << 6 | low_base() << 3 | low_data()}};
            case 3:
                return {{0x8000 | any(2) << 11 | any(32) << 6 | low_base() << 3 | low_data()}};
            case 4:
                return {{0x9000 | any(2) << 11 | low_data() << 8 | any(32)}};
            default:
                return {{0xA000 | any(2) << 11 | low_data() << 8 | any(256)}};
            }
        case Focus::thumb_block:
            switch (any(4)) {
            case 0:
                return {{0xB000 | any(2) << 7 | any(32)}}; // add sp, #+-imm
            case 1:
                return {{0xB400 | any(2) << 8 | any(64)}}; // push
            case 2:
                return {{0xBC00 | (1 + any(63))}}; // pop
            default: {
                unsigned b = low_base();
                uint32_t list = any(64) | (chance(15) ? 1u << b : 0);
                return {{0xC000 | any(2) << 11 | b << 8 | (list == 0 ? 1 : list)}};
            }
            }
        case Focus::thumb_branch:
            switch (any(5)) {
            case 0:
                return {{0}, Patch::thumb_branch, any(3)};
            case 1:
                return {{0}, Patch::thumb_conditional, any(3), any(14)};
            case 2:
                return {{0, 0}, Patch::thumb_link, any(3)};
            case 3: // mov r0, pc; adds r0, #3; bx r0
                return {{0x4678, 0x3003, 0x4700}};
            default: // bl L1; b L2; L1: push {lr}; pop {pc}; L2:
                return {{0xF000, 0xF801, 0xE001, 0xB500, 0xBD00}};
            }
        case Focus::thumb_exception:
            switch (any(3)) {
            case 0:
                return {{0xDF00 | any(256)}};
            case 1:
                return {{0xDE00 | any(256)}};
            default:
                return {{0xE800 | any(0x800)}};
            }
        default:
            return thumb(
                static_cast<Focus>(static_cast<uint32_t>(Focus::thumb_shift_add) +
                                   any(static_cast<uint32_t>(Focus::thumb_exception) -
                                       static_cast<uint32_t>(Focus::thumb_shift_add) + 1)));
        }
    }

  private:
    std::mt19937_64 rng_;
};

bool is_thumb_focus(Focus f) {
    return f >= Focus::thumb_shift_add && f <= Focus::thumb_exception;
}
bool is_arm_focus(Focus f) {
    return f <= Focus::arm_exception;
}

// The undefined and SWI vectors branch to their handler; the others jump
// where nothing is, which ends the program.
constexpr std::array<uint32_t, 8> vectors = {
    0xE3A0F203, 0xEA00000D, 0xEA000014, 0xE3A0F203, 0xE3A0F203, 0xE3A0F203, 0xE3A0F203, 0xE3A0F203,
};
// At 0x40 (undefined) and 0x60 (SWI): return to the next instruction in
// system mode, the state and flags of the code that trapped kept.
constexpr std::array<uint32_t, 5> handler = {
    0xE14FD000, // mrs sp, spsr
    0xE3CDD01F, // bic sp, sp, #0x1f
    0xE38DD01F, // orr sp, sp, #0x1f
    0xE16FF00D, // msr spsr_fsxc, sp
    0xE1B0F00E, // movs pc, lr
};

void put(std::vector<uint8_t>& flash, uint32_t at, uint32_t value, unsigned width) {
    std::memcpy(&flash.at(at), &value, width);
}

} // namespace

std::string_view focus_name(Focus f) {
    static constexpr std::array<std::string_view, focus_count> names = {
        "arm_data_immediate",
        "arm_data_shift_immediate",
        "arm_data_shift_register",
        "arm_multiply",
        "arm_multiply_long",
        "arm_single_transfer",
        "arm_halfword_transfer",
        "arm_block_transfer",
        "arm_swap",
        "arm_status",
        "arm_branch",
        "arm_exception",
        "thumb_shift_add",
        "thumb_immediate",
        "thumb_alu",
        "thumb_high_register",
        "thumb_transfer",
        "thumb_block",
        "thumb_branch",
        "thumb_exception",
        "mixed",
    };
    return names[static_cast<size_t>(f)];
}

Program generate(Focus focus, uint64_t seed, unsigned items) {
    Generator g(seed);
    Program p;
    p.flash.assign(64 * 1024, 0);
    for (size_t i = 0; i < vectors.size(); ++i) {
        put(p.flash, static_cast<uint32_t>(i * 4), vectors[i], 4);
    }
    for (uint32_t at : {0x40u, 0x60u}) {
        for (size_t i = 0; i < handler.size(); ++i) {
            put(p.flash, at + static_cast<uint32_t>(i * 4), handler[i], 4);
        }
    }

    // Chunks alternate from ARM; the focus's state gets the long ones.
    std::vector<Chunk> chunks;
    bool thumb = false;
    for (unsigned made = 0; made < items;) {
        bool focused =
            focus == Focus::mixed || (thumb ? is_thumb_focus(focus) : is_arm_focus(focus));
        unsigned length = focused ? 10 + g.any(30) : 2 + g.any(4);
        Chunk c{thumb, {}};
        for (unsigned i = 0; i < length; ++i) {
            Focus f = focused && g.chance(60) ? focus : Focus::mixed;
            c.items.push_back(thumb ? g.thumb(f) : g.arm(f));
        }
        made += length;
        chunks.push_back(std::move(c));
        thumb = !thumb;
    }

    // Lay out and patch. Each chunk ends in a switch to the other state.
    uint32_t at = code_start;
    for (size_t ci = 0; ci < chunks.size(); ++ci) {
        Chunk& c = chunks[ci];
        unsigned width = c.thumb ? 2 : 4;
        std::vector<uint32_t> starts;
        for (const Item& item : c.items) {
            starts.push_back(at);
            at += static_cast<uint32_t>(item.units.size()) * width;
        }
        uint32_t end = at;
        starts.push_back(end);
        for (size_t i = 0; i < c.items.size(); ++i) {
            Item& item = c.items[i];
            uint32_t a = starts[i];
            uint32_t target = starts[std::min(i + 1 + item.skip, starts.size() - 1)];
            switch (item.patch) {
            case Patch::none:
                break;
            case Patch::arm_branch:
                item.units[0] = item.bits | 0x0A000000 | (((target - a - 8) >> 2) & 0xFFFFFF);
                break;
            case Patch::arm_add_pc:
                item.units[0] = item.bits | 0x028FFF00 | ((target - a - 8) >> 2);
                break;
            case Patch::arm_literal:
                item.units[0] = 0xE51FF004; // ldr pc, [pc, #-4]
                item.units[1] = target;
                break;
            case Patch::thumb_branch:
                item.units[0] = 0xE000 | (((target - a - 4) >> 1) & 0x7FF);
                break;
            case Patch::thumb_conditional:
                item.units[0] = 0xD000 | item.bits << 8 | (((target - a - 4) >> 1) & 0xFF);
                break;
            case Patch::thumb_link: {
                uint32_t offset = target - a - 4;
                item.units[0] = 0xF000 | ((offset >> 12) & 0x7FF);
                item.units[1] = 0xF800 | ((offset >> 1) & 0x7FF);
                break;
            }
            }
            for (size_t u = 0; u < item.units.size(); ++u) {
                put(p.flash, a + static_cast<uint32_t>(u) * width, item.units[u], width);
            }
        }
        bool last = ci + 1 == chunks.size();
        if (!c.thumb) {
            if (last) {
                put(p.flash, at, 0xE3A0F203, 4); // mov pc, #0x30000000: nothing there
                at += 4;
            } else {
                put(p.flash, at, 0xE28FE001, 4);     // add lr, pc, #1
                put(p.flash, at + 4, 0xE12FFF1E, 4); // bx lr
                at += 8;
            }
        } else {
            if (at % 4 != 0) {
                put(p.flash, at, 0x46C0, 2); // nop
                at += 2;
            }
            put(p.flash, at, 0x4778, 2); // bx pc
            put(p.flash, at + 2, 0x46C0, 2);
            at += 4;
            if (last) {
                put(p.flash, at, 0xE3A0F203, 4);
                at += 4;
            }
        }
        if (at + 256 > p.flash.size()) {
            break;
        }
    }

    p.ram.resize(32 * 1024);
    for (auto& b : p.ram) {
        b = static_cast<uint8_t>(g.any(256));
    }
    Start_state& s = p.start;
    for (unsigned i = 0; i < 10; ++i) {
        s.r[i] = g.value();
    }
    auto pointer = [&] { return 0x40000000 + 0x1000 + (g.any(0x6000) & ~3u); };
    s.r[10] = pointer();
    s.r[11] = pointer();
    s.r[12] = pointer();
    s.r[13] = pointer();
    s.r[14] = g.word();
    s.r[15] = code_start;
    static constexpr std::array<uint32_t, 4> start_modes = {0x1F, 0x13, 0x12, 0x11};
    s.cpsr = (g.any(16) << 28) | 0xC0 | start_modes[g.any(start_modes.size())];
    for (unsigned i = 0; i < 7; ++i) {
        s.fiq_r8_r14[i] = i >= 2 && i <= 5 ? pointer() : g.value();
    }
    for (auto& b : s.r13_r14) {
        b = {pointer(), g.word()};
    }
    for (auto& v : s.spsr) {
        v = (g.any(16) << 28) | 0x1F;
    }
    // Thumb's pointers: r6 and r7 near RAM as well.
    s.r[6] = pointer();
    s.r[7] = pointer();
    return p;
}

} // namespace interp_test
