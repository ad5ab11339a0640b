// The interpreter's run loop, modes and exceptions, and the Cpu facade.
//
// The loop's fast path per instruction: find the decoded instruction for the
// PC in the per-halfword cache of flash or RAM (decoding on a miss), add the
// flash wait states of its fetch, run its handler, count it. Everything rare
// (a stop request, an aborted access, an interrupt line, a change of state,
// a branch when the board counts blocks) raises `attention` and is dealt
// with between instructions, which is where the chip samples IRQ and FIQ
// and takes a data abort. The loop is compiled once per state, so that it
// never asks which state it is in; for `run_blocks` it asks the board for
// each next block itself, at the block's end, so that a block costs the
// board's answer and no return from the loop.
#include "emu/interp/cpu.h"
#include "emu/interp/core.h"

#include <algorithm>
#include <stdexcept>

namespace emu::interp {

namespace {

struct Vector {
    uint32_t address;
    uint32_t mode;
    bool mask_fiq;
};

// By Exception: the vector, the mode entered, whether FIQ is masked too.
constexpr std::array<Vector, 7> vectors = {{
    {0x00, 0x13, true},
    {0x04, 0x1B, false},
    {0x08, 0x13, false},
    {0x0C, 0x17, false},
    {0x10, 0x17, false},
    {0x18, 0x12, false},
    {0x1C, 0x11, true},
}};

} // namespace

Core::Core(Memory m, Bus& b, Config cf)
    : flash(m.flash.data()), flash_size(static_cast<uint32_t>(m.flash.size())), ram(m.ram.data()),
      ram_size(static_cast<uint32_t>(m.ram.size())), ram_array_size(ram_size), bus(b), config(cf),
      flash_code(m.flash.size() / 2), ram_code(m.ram.size() / 2 + 2) {
    if (m.flash.size() % 4 != 0 || m.ram.size() % 4 != 0 || m.flash.size() > ram_base) {
        throw std::invalid_argument("interp: flash and RAM must be whole words, flash below RAM");
    }
}

void Core::switch_bank(Bank to) {
    if (to == bank) {
        return;
    }
    r13_r14[bank] = {r[13], r[14]};
    bool was_fiq = bank == bank_fiq;
    bool is_fiq = to == bank_fiq;
    if (was_fiq != is_fiq) {
        std::copy(r.begin() + 8, r.begin() + 13, r8_r12[was_fiq ? 1 : 0].begin());
        std::copy(r8_r12[is_fiq ? 1 : 0].begin(), r8_r12[is_fiq ? 1 : 0].end(), r.begin() + 8);
    }
    r[13] = r13_r14[to][0];
    r[14] = r13_r14[to][1];
    bank = to;
}

void Core::write_cpsr(uint32_t value) {
    flags = value & 0xF0000000;
    control = value & 0x0FFFFFFF;
    set_thumb((value & cpsr_t) != 0);
    switch_bank(bank_of(value));
    check_interrupts();
}

void Core::check_interrupts() {
    attention = attention || any_pending();
}

uint32_t Core::user_reg(unsigned n) const {
    if (n >= 8 && n <= 12 && bank == bank_fiq) {
        return r8_r12[0][n - 8];
    }
    if ((n == 13 || n == 14) && bank != bank_user) {
        return r13_r14[bank_user][n - 13];
    }
    return r[n];
}

void Core::set_user_reg(unsigned n, uint32_t value) {
    if (n >= 8 && n <= 12 && bank == bank_fiq) {
        r8_r12[0][n - 8] = value;
    } else if ((n == 13 || n == 14) && bank != bank_user) {
        r13_r14[bank_user][n - 13] = value;
    } else {
        r[n] = value;
    }
}

uint32_t Core::bus_load(uint32_t address, unsigned width) {
    return bus.read(address, width);
}

void Core::bus_store(uint32_t address, unsigned width, uint32_t value) {
    if (address == mamcr_address) {
        accelerator_changed(value & 3, mam.timing());
    } else if (address == mamtim_address) {
        accelerator_changed(mam.mode(), value & 7);
    }
    bus.write(address, width, value);
}

void Core::accelerator_changed(unsigned mode, unsigned timing) {
    mam.configure(mode, timing);
    attention = true;
}

Decoded* Core::decode(Decoded* d, const uint8_t* at, unsigned width) {
    d->insn = 0;
    std::memcpy(&d->insn, at, width);
    d->run = thumb ? thumb_handler(d->insn) : arm_handler(d->insn);
    d->state = thumb ? state_thumb : state_arm;
    return d;
}

Decoded* Core::fetch_through_bus(uint32_t address, unsigned width) {
    if (!bus.fetch(address, width, scratch.insn)) {
        return nullptr;
    }
    scratch.run = thumb ? thumb_handler(scratch.insn) : arm_handler(scratch.insn);
    scratch.state = 0;
    return &scratch;
}

void Core::enter(Exception e, uint32_t return_address) {
    const Vector& v = vectors[static_cast<unsigned>(e)];
    uint32_t saved = cpsr();
    switch_bank(bank_of(v.mode));
    spsrs[bank] = saved;
    r[14] = return_address;
    control = (control & ~0x3Fu) | v.mode | cpsr_i | (v.mask_fiq ? cpsr_f : 0);
    attention = attention || thumb;
    thumb = false;
    next_pc = v.address;
    left_straight_line();
}

// The undefined instruction trap (also every coprocessor instruction: the
// chip has no coprocessor to answer): 2S + 1N + 1I.
void Core::undefined() {
    tick(1, 0, 1);
    enter(Exception::undefined, r[15] - (thumb ? 2 : 4));
    refill();
}

// Between instructions: a request, a data abort, then FIQ before IRQ, as
// the chip prioritises them. True when the run must return.
bool Core::slow_path() {
    attention = false;
    if (pending.access_aborted) {
        pending.access_aborted = false;
        // The aborted instruction's address + 8, whatever the state.
        enter(Exception::data_abort, r[15] + (thumb ? 4 : 0));
        tick(1, 0, 0);
        refill();
    }
    if (pending.fiq_line && !(control & cpsr_f)) {
        enter(Exception::fiq, next_pc + 4);
        tick(1, 0, 0);
        refill();
    } else if (pending.irq_line && !(control & cpsr_i)) {
        enter(Exception::irq, next_pc + 4);
        tick(1, 0, 0);
        refill();
    }
    if (pending.irq_line || pending.fiq_line) {
        attention = true; // a masked line is sampled again after every instruction
    }
    if (pending.stop_requested) {
        pending.stop_requested = false;
        branched = false;
        return true;
    }
    return branched;
}

// Straight-line code in flash or RAM, at most `most` instructions from `pc`,
// as the loop below runs one: the decoded instructions are walked in order,
// and the accelerator asked only when a fetch enters a new line (the first
// fetch latches its line, and whatever changes the accelerator raises
// `attention`, which ends the walk). Ends after an instruction that raised
// `attention` or went elsewhere than the next. Returns how many ran; 0 when
// `pc` is in neither array.
template <bool in_thumb>
[[gnu::always_inline]] inline uint64_t Core::run_straight(uint32_t pc, uint64_t most) {
    constexpr unsigned width = in_thumb ? 2 : 4;
    if (pc < flash_size) {
        // Never past the array's end: what follows it is fetched another
        // way. With the accelerator off every fetch costs, and the run goes
        // one instruction at a time.
        most = std::min<uint64_t>(most, (flash_size - pc) / width);
        if (most == 0 || mam.mode() == 0) {
            return 0;
        }
        if (uint32_t w = mam.fetch(pc, width, [this] { return now(); })) {
            wait(w);
        }
        uint64_t ran = run_straight_in<in_thumb, true>(pc, most, &flash_code[pc >> 1]);
        mam.fetched(static_cast<uint32_t>(pc + (ran - 1) * width));
        return ran;
    }
    uint32_t offset = pc - ram_base;
    if (offset < ram_size) {
        most = std::min<uint64_t>(most, (ram_size - offset) / width);
        if (most == 0) {
            return 0;
        }
        return run_straight_in<in_thumb, false>(pc, most, &ram_code[offset >> 1]);
    }
    return 0;
}

// The walk itself, for one array: `d` is pc's decoded instruction.
template <bool in_thumb, bool in_flash>
[[gnu::always_inline]] inline uint64_t Core::run_straight_in(uint32_t pc, uint64_t most,
                                                             Decoded* d) {
    constexpr uint32_t want = in_thumb ? state_thumb : state_arm;
    constexpr unsigned width = in_thumb ? 2 : 4;
    uint64_t left = most;
    while (true) {
        if (d->state != want) {
            // The flash may have moved (set_flash from a bus call): its
            // place is read again for each decode.
            decode(d, in_flash ? flash + pc : ram + (pc - ram_base), width);
        }
        r[15] = pc + 2 * width;
        pc += width;
        next_pc = pc;
        d->run(*this, d->insn);
        if (--left == 0 || attention || next_pc != pc) {
            break;
        }
        d += width / 2;
        if (in_flash && (pc & 15) == 0) {
            if (uint32_t w = mam.fetch_next(pc, [this] { return now(); })) {
                wait(w);
            }
        }
    }
    return most - left;
}

// The loop for one state, so that nothing in it asks which state it is in:
// a change of state always comes with `attention` raised (set_thumb,
// write_cpsr, enter), and then it returns for `run` to pick the loop again.
// Returns whether the run ends, with `out` set. `plain`: no cycle limit and
// no breakpoints, so neither is looked at (the board's runs), and straight
// code runs through run_straight.
template <bool in_thumb, bool plain>
bool Core::run_in_state(uint64_t& limit, uint64_t until_cycle, uint64_t start, bool& first,
                        Result& out) {
    constexpr uint32_t want = in_thumb ? state_thumb : state_arm;
    constexpr unsigned width = in_thumb ? 2 : 4;
    // Fixed for the Cpu's life (the flash keeps its size, the cache its
    // place): held here, not read again after every handler.
    const uint32_t flash_end = flash_size;
    Decoded* const flash_decoded = flash_code.data();
    // Counted here, written back on every way out: nothing reads the count
    // while the loop runs.
    uint64_t done = instructions;
    struct Write_back {
        uint64_t& to;
        const uint64_t& from;
        ~Write_back() { to = from; }
    } write_back{instructions, done};
    while (true) {
        if (done >= limit) {
            if (!plain || chain == nullptr) {
                out = {Stop::count, next_pc, done - start, in_thumb};
                return true;
            }
            // Blocks strung together: the next one is asked for here, as
            // run_blocks would after a run, and sampled as a run starts.
            if (thumb != in_thumb) {
                return false; // the other state's loop asks
            }
            uint64_t length = chain->block_starts(next_pc, in_thumb);
            if (length == 0) {
                out = {Stop::requested, next_pc, done - start, in_thumb};
                return true;
            }
            limit = done + length;
            branched = false;
            check_interrupts();
            if (attention) {
                if (slow_path()) {
                    if (!branched) {
                        out = {Stop::requested, next_pc, done - start, thumb};
                        return true;
                    }
                    branched = false;
                    limit = done; // the block did not start: the next is asked for
                }
                if (thumb != in_thumb) {
                    return false;
                }
            }
            continue;
        }
        if (!plain && now() >= until_cycle) {
            out = {Stop::cycles, next_pc, done - start, in_thumb};
            return true;
        }
        uint32_t pc = next_pc;
        if (!plain) {
            if (!first && std::binary_search(breakpoints.begin(), breakpoints.end(), pc)) {
                out = {Stop::breakpoint, pc, done - start, in_thumb};
                return true;
            }
            first = false;
        }
        uint64_t ran = plain ? run_straight<in_thumb>(pc, limit - done) : 0;
        if (ran != 0) {
            done += ran;
        } else {
            Decoded* d = nullptr;
            if (pc < flash_end) {
                // A fetch in the latched line is known to cost nothing here,
                // so the hot path adds no wait.
                if (uint32_t w = mam.fetch(pc, width, [this] { return now(); })) {
                    wait(w);
                }
                d = &flash_decoded[pc >> 1];
                if (d->state != want) {
                    d = decode(d, flash + pc, width);
                }
            } else if (pc - ram_base < ram_size) {
                d = &ram_code[(pc - ram_base) >> 1];
                if (d->state != want) {
                    d = decode(d, ram + (pc - ram_base), width);
                }
            } else {
                d = fetch_through_bus(pc, width);
                if (d == nullptr) {
                    if (!config.abort_on_bad_fetch) {
                        out = {Stop::fetch_fault, pc, done - start, in_thumb};
                        return true;
                    }
                    enter(Exception::prefetch_abort, pc + 4);
                    tick(2, 1, 0);
                    ++done;
                    return false;
                }
            }
            r[15] = pc + 2 * width;
            next_pc = pc + width;
            d->run(*this, d->insn);
            ++done;
        }
        if (attention) {
            // Most often only a branch (stop_at_branches): what slow_path
            // would do then, without its look at every line and request.
            if (!any_pending()) {
                attention = false;
                if (!branched) {
                    return false;
                }
                branched = false;
                if (plain && chain != nullptr) {
                    limit = done; // the block ended: the next is asked for above
                    continue;
                }
                out = {Stop::branched, next_pc, done - start, thumb};
                return true;
            }
            if (slow_path()) {
                bool left = branched;
                branched = false;
                out = {left ? Stop::branched : Stop::requested, next_pc, done - start, thumb};
                return true;
            }
            return false;
        }
    }
}

// `run` without the call: run_blocks makes one per block.
[[gnu::always_inline]] inline Result Core::run_inline(uint64_t count, uint64_t until_cycle) {
    uint64_t start = instructions;
    uint64_t limit = count > UINT64_MAX - instructions ? UINT64_MAX : instructions + count;
    bool first = true;
    branched = false; // what left straight-line code before this run is no stop
    // Sampled once before the first instruction, as after any other.
    check_interrupts();
    if (attention && slow_path()) {
        return {branched ? Stop::branched : Stop::requested, next_pc, instructions - start, thumb};
    }
    Result out{};
    if (until_cycle == UINT64_MAX && breakpoints.empty()) {
        while (!(thumb ? run_in_state<true, true>(limit, until_cycle, start, first, out)
                       : run_in_state<false, true>(limit, until_cycle, start, first, out))) {}
    } else {
        while (!(thumb ? run_in_state<true, false>(limit, until_cycle, start, first, out)
                       : run_in_state<false, false>(limit, until_cycle, start, first, out))) {}
    }
    return out;
}

Result Core::run(uint64_t count, uint64_t until_cycle) {
    return run_inline(count, until_cycle);
}

Result Core::run_blocks(Blocks& blocks) {
    uint64_t start = instructions;
    // The run loop asks for the blocks after the first itself, without
    // coming back here for each; only a stop, a change of state or an
    // exception entered between instructions comes back.
    chain = &blocks;
    struct Unchain {
        Blocks*& chain;
        ~Unchain() { chain = nullptr; }
    } unchain{chain};
    while (true) {
        uint64_t length = blocks.block_starts(next_pc, thumb);
        if (length == 0) {
            return {Stop::requested, next_pc, instructions - start, thumb};
        }
        Result r = run_inline(length, UINT64_MAX);
        if (r.why != Stop::count && r.why != Stop::branched) {
            r.executed = instructions - start;
            return r;
        }
    }
}

// --- the facade ----------------------------------------------------------

Cpu::Cpu(Memory memory, Bus& bus, Config config)
    : core_(std::make_unique<Core>(memory, bus, config)) {
    reset();
}

Cpu::~Cpu() = default;

void Cpu::reset() {
    Core& c = *core_;
    c.enter(Exception::reset, 0);
    c.r[14] = 0;
    c.spsrs[c.bank] = 0;
    c.mam.configure(0, 7);
}

Result Cpu::run(uint64_t count, uint64_t until_cycle) {
    return core_->run(count, until_cycle);
}

Result Cpu::run_blocks(Blocks& blocks) {
    return core_->run_blocks(blocks);
}

void Cpu::request_stop() {
    core_->pending.stop_requested = true;
    core_->attention = true;
}

void Cpu::abort_access() {
    core_->pending.access_aborted = true;
    core_->attention = true;
}

void Cpu::set_irq(bool level) {
    core_->pending.irq_line = level;
    core_->check_interrupts();
}

void Cpu::set_fiq(bool level) {
    core_->pending.fiq_line = level;
    core_->check_interrupts();
}

void Cpu::enter(Exception e) {
    Core& c = *core_;
    uint32_t return_address = c.next_pc + 4;
    if (e == Exception::reset) {
        reset();
        return;
    }
    c.enter(e, return_address);
    c.tick(2, 1, 0);
}

void Cpu::set_breakpoints(std::span<const uint32_t> addresses) {
    core_->breakpoints.assign(addresses.begin(), addresses.end());
    std::sort(core_->breakpoints.begin(), core_->breakpoints.end());
}

void Cpu::code_changed(uint32_t address, uint32_t length) {
    Core& c = *core_;
    auto drop = [&](Decode_cache& code, uint32_t base, uint32_t size) {
        if (address >= base + size || address + length <= base || length == 0) {
            return;
        }
        uint32_t from = std::max(address, base) - base;
        uint32_t to = std::min(address + length - base, size);
        if (from == 0 && to == size) {
            code.clear();
            return;
        }
        for (uint32_t at = (from & ~3u) >> 1; at < (to + 1) / 2; ++at) {
            if (code[at].state != 0) { // a page never decoded stays untouched
                code[at].state = 0;
            }
        }
    };
    drop(c.flash_code, 0, c.flash_size);
    drop(c.ram_code, ram_base, c.ram_array_size);
    c.mam.forget();
    c.attention = true; // a straight run takes the accelerator's line as latched
}

void Cpu::set_memory_accelerator(unsigned mode, unsigned timing) {
    core_->accelerator_changed(mode, timing);
}

void Cpu::set_flash(std::span<uint8_t> flash) {
    Core& c = *core_;
    if (flash.size() != c.flash_size) {
        throw std::invalid_argument("interp: the flash changed size");
    }
    c.flash = flash.data();
    code_changed(0, c.flash_size);
}

void Cpu::set_ram_direct(bool on) {
    core_->ram_size = on ? core_->ram_array_size : 0;
}

uint32_t Cpu::instruction_address() const {
    return core_->r[15] - (core_->thumb ? 4 : 8);
}

uint32_t Cpu::reg(unsigned n) const {
    return n == 15 ? core_->next_pc : core_->r.at(n);
}

void Cpu::set_reg(unsigned n, uint32_t value) {
    if (n == 15) {
        core_->next_pc = value;
    } else {
        core_->r.at(n) = value;
    }
}

uint32_t Cpu::banked(Mode mode, unsigned n) const {
    const Core& c = *core_;
    Bank b = bank_of(static_cast<uint32_t>(mode));
    if (n >= 8 && n <= 12) {
        bool fiq = b == bank_fiq;
        return (c.bank == bank_fiq) == fiq ? c.r.at(n) : c.r8_r12[fiq ? 1 : 0][n - 8];
    }
    if (n == 13 || n == 14) {
        return b == c.bank ? c.r[n] : c.r13_r14[b][n - 13];
    }
    return reg(n);
}

uint32_t Cpu::cpsr() const {
    return core_->cpsr();
}

void Cpu::set_cpsr(uint32_t value) {
    core_->write_cpsr(value);
}

uint32_t Cpu::spsr() const {
    return core_->has_spsr() ? core_->spsrs[core_->bank] : 0;
}

void Cpu::set_spsr(uint32_t value) {
    if (core_->has_spsr()) {
        core_->spsrs[core_->bank] = value;
    }
}

const Cycle_counts& Cpu::cycles() const {
    return core_->cycles;
}

uint64_t Cpu::instructions() const {
    return core_->instructions;
}

} // namespace emu::interp
