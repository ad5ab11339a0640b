// The CPU engine the emulated board drives: an ARM7TDMI-S core that runs code
// from host arrays and hands every access outside them to the board. Unicorn
// is one (emu/unicorn_engine.cpp); an interpreter could be another. The board
// (emu/board.cpp) keeps time, models the boot ROM and serves a debugger on
// top of this interface alone, so an engine sees nothing of the chip.
//
// What an engine must provide, and what the board relies on:
// - Registers: r0..r15 and CPSR of the current mode. Writing CPSR switches
//   mode (the banked registers follow, as on the core); the banks are not
//   reachable otherwise, since neither the firmware's state nor a debugger
//   needs them between runs. Writing the PC with bit 0 set selects Thumb.
// - Memory: RAM, flash and the boot ROM page are host arrays mapped in place
//   (the board reads and writes them directly between and during runs);
//   flash and ROM execute, flash also reads, RAM reads and writes, nothing
//   in RAM executes. Peripheral windows have no storage: every access goes to
//   the client, which answers reads from the chip.
// - Runs: run() executes from an address until the client asks it to stop,
//   `count` instructions have run, or the PC reaches a breakpoint address
//   (which then has not executed), and returns what ended it.
// - Stops, asked for from inside a callback with stop():
//   from block_starts(): the block does not run and the PC is its first address;
//   from instruction(): that instruction does not run, the PC on it;
//   from a peripheral or RAM access: the run ends after that access, the PC
//   possibly at the start of its block (the board resumes such runs only
//   where instruction() keeps the PC exact).
// - Counting: block_starts() before every block of straight-line code, with its
//   address and length in bytes, is how the board counts instructions and
//   time; instruction() and ram_access() are called only while switched on
//   (debug_hooks: a debugger's watchpoints), since they slow every
//   instruction.
// - Code changes: translated or decoded code of a range is dropped when the
//   board says (after the boot ROM programs flash), and all of it after a
//   counted run or when breakpoints or hooks change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace emu {

// What made an access invalid.
enum class Cpu_access {
    read_unmapped,
    write_unmapped,
    fetch_unmapped,
    write_protected, // a store to flash or the boot ROM
    read_protected,  // a load from the boot ROM
    fetch_protected, // code outside flash and the boot ROM
    other,
};

// The board's side: called by the engine from inside run().
class Cpu_client {
  public:
    virtual ~Cpu_client() = default;
    // A block of straight-line code starts at `address`, `size` bytes long;
    // none of it has run yet.
    virtual void block_starts(uint32_t address, uint32_t size) = 0;
    virtual uint32_t peripheral_read(uint32_t address, unsigned size) = 0;
    virtual void peripheral_write(uint32_t address, unsigned size, uint32_t value) = 0;
    // An access that no mapping allows; the run ends.
    virtual void invalid_access(Cpu_access kind, uint32_t address, unsigned size) = 0;
    // The core took an exception ("undefined instruction", "software
    // interrupt", ...): the board has no handlers to run.
    virtual void exception(const char* name) = 0;
    // Only while debug hooks are on: before each instruction.
    virtual void instruction() = 0;
    // Only while debug hooks are on: before a RAM load or store lands.
    virtual void ram_access(bool write, uint32_t address, unsigned size) = 0;
};

class Cpu_engine {
  public:
    enum class Register : uint8_t {
        r0,
        r1,
        r2,
        r3,
        r4,
        r5,
        r6,
        r7,
        r8,
        r9,
        r10,
        r11,
        r12,
        sp,
        lr,
        pc,
        cpsr,
    };
    // CPSR's T bit: the core runs Thumb code.
    static constexpr uint32_t thumb_bit = 1u << 5;
    // r0..r14, read and written at once (a counted loop's state).
    using General = std::array<uint32_t, 15>;

    // How run() ended, when no callback asked it to.
    struct End {
        enum class Why {
            stopped,
            count,
            breakpoint,
            undefined_instruction,
            error
        } why = Why::stopped;
        std::string what; // for error: the engine's own words
    };

    virtual ~Cpu_engine() = default;

    virtual void map_ram(uint32_t base, std::span<uint8_t> ram) = 0;
    // Flash at address 0; mapped again when the board's array moves.
    virtual void map_flash(std::span<uint8_t> flash) = 0;
    virtual void map_rom(uint32_t base, std::span<uint8_t> rom) = 0;
    virtual void map_peripherals(uint32_t base, uint32_t size) = 0;

    virtual uint32_t reg(Register r) const = 0;
    // The PC's bit 0 set enters Thumb state; clear, the CPSR's state stays.
    virtual void set_reg(Register r, uint32_t value) = 0;
    virtual General general() const = 0;
    virtual void set_general(const General& values) = 0;

    // From `pc` (bit 0: Thumb) for at most `count` instructions (0: no limit).
    virtual End run(uint32_t pc, size_t count) = 0;
    // From inside a callback: end the current run (see the header's note).
    virtual void stop() = 0;

    // Addresses where run() ends before executing them; none when empty.
    virtual void set_breakpoints(const std::vector<uint32_t>& addresses) = 0;
    // instruction() and ram_access() called, or not.
    virtual void debug_hooks(bool on) = 0;
    // What was translated or decoded from [begin, end) goes.
    virtual void drop_code(uint32_t begin, uint32_t end) = 0;
    // All of it goes (after a counted run).
    virtual void drop_all_code() = 0;

    // Clock cycles spent since the engine was made, for an engine that counts
    // them as the chip spends them; 0 for one that does not (the board then
    // counts instructions x cpi).
    virtual uint64_t cycles() const { return 0; }
};

// Unicorn's ARM core as the ARM7TDMI-S, every callback to `client`.
std::unique_ptr<Cpu_engine> make_unicorn_engine(Cpu_client& client);
// The ARMv4T interpreter (emu/interp/), counting cycles.
std::unique_ptr<Cpu_engine> make_interp_engine(Cpu_client& client);

} // namespace emu
