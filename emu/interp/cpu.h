// An ARMv4T interpreter (ARM and Thumb) that counts cycles as an ARM7TDMI-S
// spends them, standalone: it knows RAM and flash as host arrays and reaches
// everything else through `Bus`, so a board puts an adapter between `Bus` and
// its chip model.
//
// The interface:
// - `Memory` names the two arrays the core reads directly (flash at 0, RAM at
//   `ram_base`); it writes only RAM. A store to flash goes to the bus like
//   any address outside RAM, so the board decides what a flash write does.
// - `Bus::read` / `Bus::write` take every other data access, width 1, 2 or 4,
//   the address aligned to the width (the core rotates unaligned loads as the
//   ARM7TDMI does). `Bus::fetch` is asked
//   for code outside both arrays (a boot ROM page); answering false stops the
//   run with `Stop::fetch_fault` (or takes the prefetch abort when
//   `Config::abort_on_bad_fetch` is set).
// - From inside a bus callback: `request_stop()` ends `run` after the current
//   instruction (its effects kept, the PC at the next one); `abort_access()`
//   makes the access a data abort (a load then leaves its register unchanged),
//   taken once the instruction ends.
// - `run(count, until_cycle)` runs at most `count` instructions, and stops
//   at the first instruction boundary at or past `until_cycle`, at a
//   breakpoint address (not the one it starts on, so resuming works), or on a
//   request. IRQ and FIQ are levels set by `set_irq`/`set_fiq`, sampled
//   between instructions (and before the first). Time is `cycles().total()`:
//   the manual's S, N and I cycles plus the flash's wait states.
// - Threads: one Cpu is used from one thread; bus calls come on it.
// - Writes to the memory accelerator's MAMCR and MAMTIM pass to the bus and
//   also set the core's flash timing, as the firmware programs it.
// - Code writes: a store into RAM drops the decoded instruction there; any
//   other change of code (flash programming) must call `code_changed`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace emu::interp {

inline constexpr uint32_t ram_base = 0x40000000;
inline constexpr uint32_t mamcr_address = 0xE01FC000;
inline constexpr uint32_t mamtim_address = 0xE01FC004;

enum class Mode : uint8_t {
    user = 0x10,
    fiq = 0x11,
    irq = 0x12,
    supervisor = 0x13,
    abort = 0x17,
    undefined = 0x1B,
    system = 0x1F,
};

enum class Exception : uint8_t { reset, undefined, swi, prefetch_abort, data_abort, irq, fiq };

inline constexpr uint32_t cpsr_n = 1u << 31;
inline constexpr uint32_t cpsr_z = 1u << 30;
inline constexpr uint32_t cpsr_c = 1u << 29;
inline constexpr uint32_t cpsr_v = 1u << 28;
inline constexpr uint32_t cpsr_i = 1u << 7;
inline constexpr uint32_t cpsr_f = 1u << 6;
inline constexpr uint32_t cpsr_t = 1u << 5;

class Bus {
  public:
    virtual uint32_t read(uint32_t address, unsigned width) = 0;
    virtual void write(uint32_t address, unsigned width, uint32_t value) = 0;
    virtual bool fetch(uint32_t, unsigned, uint32_t&) { return false; }

  protected:
    ~Bus() = default;
};

struct Memory {
    std::span<uint8_t> flash; // at address 0
    std::span<uint8_t> ram;   // at ram_base
};

struct Config {
    bool abort_on_bad_fetch = false; // else a fetch outside memory stops the run
    // A run also ends (as Stop::branched) after any instruction that leaves
    // straight-line code: a taken branch, a write to the PC, an exception
    // entered. A board that counts per block of straight-line code sets it.
    bool stop_at_branches = false;
};

enum class Stop : uint8_t { count, cycles, breakpoint, requested, fetch_fault, branched };

struct Result {
    Stop why;
    uint32_t pc;       // of the next instruction to run (the bad fetch's address)
    uint64_t executed; // instructions in this run
    bool thumb;        // the state it goes on in
};

// The manual's cycle kinds, summed over every instruction run, and the wait
// states the memory added on top of one cycle per access.
struct Cycle_counts {
    uint64_t s = 0;
    uint64_t n = 0;
    uint64_t i = 0;
    uint64_t wait = 0;
    uint64_t total() const { return s + n + i + wait; }
};

// A board that counts per block of straight-line code runs them through
// `Cpu::run_blocks`: told where each block starts and in which state, it
// answers how many instructions that block may run, or 0 to end the run.
class Blocks {
  public:
    virtual uint64_t block_starts(uint32_t pc, bool thumb) = 0;

  protected:
    ~Blocks() = default;
};

struct Core;

class Cpu {
  public:
    Cpu(Memory memory, Bus& bus, Config config = {});
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // The reset exception: supervisor mode, ARM state, IRQ and FIQ masked, PC 0.
    void reset();
    Result run(uint64_t count, uint64_t until_cycle = UINT64_MAX);
    // `run(n)` for each block, n as `blocks` answers, block after block,
    // without coming back between them: the same as calling it in a loop.
    // Ends when `blocks` answers 0 (Stop::requested, the PC at that block),
    // or as a run ends for another reason than its count or a branch.
    // `executed` counts every block's instructions.
    Result run_blocks(Blocks& blocks);

    void request_stop();
    void abort_access();
    void set_irq(bool level);
    void set_fiq(bool level);
    // Enters an exception now, between instructions, as the chip does for one
    // from outside: LR is the next instruction's address + 4 (IRQ and FIQ
    // return with `subs pc, lr, #4`; so does a prefetch abort of the next
    // instruction). Reset is `reset()`.
    void enter(Exception e);

    void set_breakpoints(std::span<const uint32_t> addresses);
    void code_changed(uint32_t address, uint32_t length);
    void set_memory_accelerator(unsigned mode, unsigned timing);
    // The flash array moved (same size); what was decoded from it goes.
    void set_flash(std::span<uint8_t> flash);
    // Off: every RAM access goes to the bus too (a debugger watching RAM),
    // which then does the access itself on the array.
    void set_ram_direct(bool on);

    // Inside a bus call: the address of the instruction making the access
    // (for fault messages and watchpoints).
    uint32_t instruction_address() const;
    // The current mode's registers; r15 is the next instruction's address.
    uint32_t reg(unsigned n) const;
    void set_reg(unsigned n, uint32_t value);
    // A banked register of `mode` (r8-r14 of FIQ, r13-r14 of the others),
    // whatever the current mode.
    uint32_t banked(Mode mode, unsigned n) const;
    uint32_t cpsr() const;
    void set_cpsr(uint32_t value); // switches banks as a mode change does
    uint32_t spsr() const;         // the current mode's; 0 in user and system mode
    void set_spsr(uint32_t value);

    const Cycle_counts& cycles() const;
    uint64_t instructions() const;

  private:
    std::unique_ptr<Core> core_;
};

} // namespace emu::interp
