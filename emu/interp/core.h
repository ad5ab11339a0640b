// The interpreter's state and the helpers every instruction handler shares:
// registers with their banks, the flags, memory access with its wait states,
// the decode cache, cycle accounting and exception entry. Internal to
// emu/interp; cpu.h is the interface.
//
// The PC: while an instruction runs, r[15] holds its address + 8 (ARM) or
// + 4 (Thumb), which is what an instruction reading r15 sees; `next_pc` is
// where the run goes on, and a handler that branches sets it.
#pragma once

#include "emu/interp/cpu.h"
#include "emu/interp/mam.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace emu::interp {

struct Core;
using Handler = void (*)(Core&, uint32_t);

// One decoded instruction: its handler and its bits, for ARM or Thumb state.
struct Decoded {
    Handler run = nullptr;
    uint32_t insn = 0;
    uint32_t state = 0; // state_arm, state_thumb, or 0: not decoded
};
// Decoded instructions, one slot per halfword, in pages zeroed lazily by the
// kernel: only the pages of code that ran take memory, which a thousand
// boards on one machine notice. The slots stay where they are for the
// cache's life (the run loop holds a pointer to them across a code change).
class Decode_cache {
  public:
    explicit Decode_cache(size_t size)
        : size_(size), bytes_(std::max<size_t>(size * sizeof(Decoded), 1)) {
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::bad_alloc();
        }
        slots_ = static_cast<Decoded*>(p);
    }
    ~Decode_cache() { munmap(slots_, bytes_); }
    Decode_cache(const Decode_cache&) = delete;
    Decode_cache& operator=(const Decode_cache&) = delete;
    Decoded* data() { return slots_; }
    Decoded& operator[](size_t i) { return slots_[i]; }
    size_t size() const { return size_; }
    // Every slot undecoded, its memory given back.
    void clear() {
        if (madvise(slots_, bytes_, MADV_DONTNEED) != 0) {
            std::memset(static_cast<void*>(slots_), 0, bytes_);
        }
    }

  private:
    size_t size_;
    size_t bytes_;
    Decoded* slots_ = nullptr;
};
inline constexpr uint32_t state_arm = 1;
inline constexpr uint32_t state_thumb = 2;

// The handler of an instruction; an ARM one's asks its condition itself.
Handler arm_handler(uint32_t insn);
Handler thumb_handler(uint32_t insn);

// Register banks, one per group of modes that shares r13 and r14.
enum Bank : uint8_t { bank_user, bank_fiq, bank_irq, bank_svc, bank_abt, bank_und, bank_count };

constexpr Bank bank_of(uint32_t mode) {
    switch (mode & 0x1F) {
    case 0x11:
        return bank_fiq;
    case 0x12:
        return bank_irq;
    case 0x13:
        return bank_svc;
    case 0x17:
        return bank_abt;
    case 0x1B:
        return bank_und;
    default:
        return bank_user; // user, system, and the reserved modes
    }
}

// Condition passes, by condition (bits 31-28 of an instruction) and NZCV.
inline constexpr std::array<uint16_t, 16> condition_table = [] {
    std::array<uint16_t, 16> t{};
    for (unsigned cond = 0; cond < 16; ++cond) {
        for (unsigned f = 0; f < 16; ++f) {
            bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
            bool pass = false;
            switch (cond) {
            case 0:
                pass = z;
                break;
            case 1:
                pass = !z;
                break;
            case 2:
                pass = c;
                break;
            case 3:
                pass = !c;
                break;
            case 4:
                pass = n;
                break;
            case 5:
                pass = !n;
                break;
            case 6:
                pass = v;
                break;
            case 7:
                pass = !v;
                break;
            case 8:
                pass = c && !z;
                break;
            case 9:
                pass = !c || z;
                break;
            case 10:
                pass = n == v;
                break;
            case 11:
                pass = n != v;
                break;
            case 12:
                pass = !z && n == v;
                break;
            case 13:
                pass = z || n != v;
                break;
            case 14:
                pass = true;
                break;
            default:
                pass = false;
                break; // NV: never, as on ARMv4
            }
            if (pass) {
                t[cond] = static_cast<uint16_t>(t[cond] | (1u << f));
            }
        }
    }
    return t;
}();

struct Core {
    Core(Memory m, Bus& b, Config cf);

    // --- state -----------------------------------------------------------
    std::array<uint32_t, 16> r{};
    uint32_t flags = 0;      // N, Z, C, V in bits 31-28, the rest zero
    uint32_t control = 0xD3; // CPSR bits 27-0 (I, F, T, mode)
    bool thumb = false;
    uint32_t next_pc = 0;
    Bank bank = bank_svc;
    std::array<uint32_t, bank_count> spsrs{};
    std::array<std::array<uint32_t, 2>, bank_count> r13_r14{};
    std::array<std::array<uint32_t, 5>, 2> r8_r12{}; // [0] every mode but FIQ, [1] FIQ

    uint8_t* flash;
    uint32_t flash_size;
    uint8_t* ram;
    uint32_t ram_size; // 0 while RAM goes through the bus (set_ram_direct)
    uint32_t ram_array_size;
    Bus& bus;
    Config config;
    Decode_cache flash_code; // one per halfword of flash
    Decode_cache ram_code;   // one per halfword of RAM
    Decoded scratch;         // code fetched through the bus, decoded each time

    Cycle_counts cycles;
    // Counted in the run loop itself while it runs (a register there, not
    // this field after every instruction), so true between runs.
    uint64_t instructions = 0;
    Mam mam;

    bool attention = false; // one of `pending` may need the loop's slow path
    // What the slow path deals with, set by bus calls and the board; the loop
    // asks whether any is set as one word.
    struct Pending {
        bool stop_requested = false;
        bool access_aborted = false;
        bool irq_line = false;
        bool fiq_line = false;
    } pending;
    static_assert(sizeof(Pending) == sizeof(uint32_t));
    bool any_pending() const {
        uint32_t word = 0;
        std::memcpy(&word, &pending, sizeof pending);
        return word != 0;
    }
    bool branched = false;             // stop_at_branches: this instruction left straight-line code
    std::vector<uint32_t> breakpoints; // sorted
    Blocks* chain = nullptr;           // inside run_blocks: whom the loop asks for the next block

    // --- cycles ----------------------------------------------------------
    // The sum is not kept beside the counts: only the accelerator's misses
    // and a run with a cycle limit ask for it, far less often than a tick.
    uint64_t now() const { return cycles.total(); }
    void tick(uint32_t s, uint32_t n, uint32_t i) {
        cycles.s += s;
        cycles.n += n;
        cycles.i += i;
    }
    void wait(uint32_t w) { cycles.wait += w; }
    // A taken branch refills the pipeline: one N and one S fetch more.
    void refill() { tick(1, 1, 0); }

    // --- flags -------------------------------------------------------------
    uint32_t carry() const { return (flags >> 29) & 1; }
    bool condition(uint32_t cond) const { return (condition_table[cond] >> (flags >> 28)) & 1; }
    void set_nz(uint32_t result) {
        flags = (flags & (cpsr_c | cpsr_v)) | (result & cpsr_n) | (result == 0 ? cpsr_z : 0);
    }
    void set_nzc(uint32_t result, uint32_t c) {
        flags = (flags & cpsr_v) | (result & cpsr_n) | (result == 0 ? cpsr_z : 0) | (c << 29);
    }
    void set_nzcv(uint32_t result, uint32_t c, uint32_t v) {
        flags = (result & cpsr_n) | (result == 0 ? cpsr_z : 0) | (c << 29) | (v << 28);
    }
    uint32_t add(uint32_t a, uint32_t b, uint32_t carry_in, bool set) {
        uint64_t wide = uint64_t{a} + b + carry_in;
        auto result = static_cast<uint32_t>(wide);
        if (set) {
            set_nzcv(result, static_cast<uint32_t>(wide >> 32),
                     ((a ^ result) & (b ^ result)) >> 31);
        }
        return result;
    }
    // a - b - !carry_in, C set when there is no borrow.
    uint32_t sub(uint32_t a, uint32_t b, uint32_t carry_in, bool set) {
        return add(a, ~b, carry_in, set);
    }

    // --- status registers --------------------------------------------------
    uint32_t cpsr() const { return flags | control; }
    uint32_t mode() const { return control & 0x1F; }
    bool privileged() const { return mode() != 0x10; }
    bool has_spsr() const { return bank != bank_user; }
    void switch_bank(Bank to);
    void write_cpsr(uint32_t value); // every bit, banks and state included
    void check_interrupts();         // after I, F or a line changed

    // --- code --------------------------------------------------------------
    // The decoded instruction cached at `d`, decoded again from `at`.
    Decoded* decode(Decoded* d, const uint8_t* at, unsigned width);
    // Code outside flash and RAM (the boot ROM page), decoded each time;
    // null when the bus has none there.
    Decoded* fetch_through_bus(uint32_t address, unsigned width);
    void branch(uint32_t target) {
        next_pc = target;
        refill();
        left_straight_line();
    }
    void left_straight_line() {
        if (config.stop_at_branches) {
            branched = true;
            attention = true;
        }
    }
    void branch_exchange(uint32_t target) {
        set_thumb(target & 1);
        branch(target & (thumb ? ~1u : ~3u));
    }
    // A change of state raises `attention`: the run loop is one per state.
    void set_thumb(bool t) {
        attention = attention || t != thumb;
        thumb = t;
        control = t ? control | cpsr_t : control & ~cpsr_t;
    }
    void enter(Exception e, uint32_t return_address);
    void undefined();

    // --- data --------------------------------------------------------------
    // `address` is aligned to `width`; word loads rotate in the handlers.
    // RAM and flash (literal pools, tables) are the hot cases and are
    // inlined with the width known, so the copy is one move; the
    // accelerator's answer to a flash read is inline when its data buffer
    // holds the line, and the bus goes out of line.
    [[gnu::always_inline]] uint32_t load(uint32_t address, unsigned width) {
        uint32_t offset = address - ram_base;
        uint32_t value = 0;
        if (offset < ram_size) {
            std::memcpy(&value, ram + offset, width);
            return value;
        }
        if (address < flash_size) {
            if (uint32_t w = mam.data(address, [this] { return now(); })) {
                wait(w);
            }
            std::memcpy(&value, flash + address, width);
            return value;
        }
        return bus_load(address, width);
    }
    uint32_t bus_load(uint32_t address, unsigned width);
    [[gnu::always_inline]] void store(uint32_t address, unsigned width, uint32_t value) {
        uint32_t offset = address - ram_base;
        if (offset < ram_size) {
            std::memcpy(ram + offset, &value, width);
            uint32_t slot = (offset & ~3u) >> 1;
            ram_code[slot].state = 0;
            ram_code[slot + 1].state = 0;
            return;
        }
        bus_store(address, width, value);
    }
    void bus_store(uint32_t address, unsigned width, uint32_t value);
    void accelerator_changed(unsigned mode, unsigned timing);
    // A word load at any address: the ARM7TDMI rotates the aligned word.
    [[gnu::always_inline]] uint32_t load_word_rotated(uint32_t address) {
        uint32_t value = load(address & ~3u, 4);
        unsigned rotate = (address & 3) * 8;
        return rotate == 0 ? value : (value >> rotate) | (value << (32 - rotate));
    }

    // The user bank's r8-r14 whatever the mode (ldm/stm with the S bit).
    uint32_t user_reg(unsigned n) const;
    void set_user_reg(unsigned n, uint32_t value);

    Result run(uint64_t count, uint64_t until_cycle);
    Result run_inline(uint64_t count, uint64_t until_cycle);
    Result run_blocks(Blocks& blocks);
    template <bool in_thumb> uint64_t run_straight(uint32_t pc, uint64_t most);
    template <bool in_thumb, bool in_flash>
    uint64_t run_straight_in(uint32_t pc, uint64_t most, Decoded* d);
    template <bool in_thumb, bool plain>
    bool run_in_state(uint64_t& limit, uint64_t until_cycle, uint64_t start, bool& first,
                      Result& out);
    bool slow_path(); // true: the run must stop
};

inline uint32_t ror(uint32_t v, unsigned n) {
    n &= 31;
    return n == 0 ? v : (v >> n) | (v << (32 - n));
}

// The widths of single loads and stores, in ARM and Thumb state alike.
enum Width : unsigned { word, byte, half, signed_byte, signed_half };

// A load of `width` at any address, as the ARM7TDMI answers it: a word or
// halfword at an address not a multiple of its size comes rotated, and a
// signed halfword at an odd address is the signed byte there.
template <Width width>
[[gnu::always_inline]] inline uint32_t load_sized(Core& c, uint32_t address) {
    switch (width) {
    case word:
        return c.load_word_rotated(address);
    case byte:
        return c.load(address, 1);
    case half:
        return ror(c.load(address & ~1u, 2), (address & 1) * 8);
    case signed_byte:
        return static_cast<uint32_t>(static_cast<int8_t>(c.load(address, 1)));
    default:
        if (address & 1) {
            return static_cast<uint32_t>(static_cast<int8_t>(c.load(address, 1)));
        }
        return static_cast<uint32_t>(static_cast<int16_t>(c.load(address, 2)));
    }
}

// A store of `width`: the address's low bits below the size are ignored.
template <Width width>
[[gnu::always_inline]] inline void store_sized(Core& c, uint32_t address, uint32_t value) {
    if (width == word) {
        c.store(address & ~3u, 4, value);
    } else if (width == byte) {
        c.store(address, 1, value & 0xFF);
    } else {
        c.store(address & ~1u, 2, value & 0xFFFF);
    }
}

// A register-specified shift (`amount`: Rs's bottom byte) of `v` by `type`
// (LSL, LSR, ASR, ROR), and its carry out.
inline uint32_t shift_by_amount(unsigned type, uint32_t v, uint32_t amount, uint32_t carry_in,
                                uint32_t& carry) {
    carry = carry_in;
    if (amount == 0) {
        return v;
    }
    switch (type) {
    case 0:
        carry = amount < 32 ? (v >> (32 - amount)) & 1 : amount == 32 ? v & 1 : 0;
        return amount < 32 ? v << amount : 0;
    case 1:
        carry = amount < 32 ? (v >> (amount - 1)) & 1 : amount == 32 ? v >> 31 : 0;
        return amount < 32 ? v >> amount : 0;
    case 2:
        if (amount >= 32) {
            carry = v >> 31;
            return static_cast<uint32_t>(static_cast<int32_t>(v) >> 31);
        }
        carry = (v >> (amount - 1)) & 1;
        return static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
    default:
        amount &= 31;
        carry = amount == 0 ? v >> 31 : (v >> (amount - 1)) & 1;
        return ror(v, amount);
    }
}

// Multiplier cycles by the multiplier's value: m of the manual's tables.
// Signed forms end early on leading ones too (a negative value is taken as
// its complement, whose leading zeros they are); unsigned long ones only on
// zeros.
inline uint32_t multiply_cycles(uint32_t rs, bool signed_form) {
    uint32_t v = signed_form ? rs ^ static_cast<uint32_t>(static_cast<int32_t>(rs) >> 31) : rs;
    return v >> 8 == 0 ? 1 : v >> 16 == 0 ? 2 : v >> 24 == 0 ? 3 : 4;
}

// The registers in a list: a few shifts and adds, as the host's compiler may
// not use a population-count instruction (the portable build calls a
// library routine for std::popcount).
inline unsigned registers_in(uint32_t list) {
    list = list - ((list >> 1) & 0x5555u);
    list = (list & 0x3333u) + ((list >> 2) & 0x3333u);
    list = (list + (list >> 4)) & 0x0F0Fu;
    return (list + (list >> 8)) & 0x1Fu;
}

} // namespace emu::interp
