// Counted loops run in closed form: a Thumb loop that touches only registers
// and RAM and ends when a counter reaches a bound (the firmware's busy waits)
// is jumped to its last pass instead of being executed pass by pass.
//
// find() reads the code once per loop head and describes one pass
// symbolically; passes() then takes the CPU state at the head, works out how
// many passes run before the exit test fails and writes the state at the start
// of that pass, which the CPU then executes for real. Registers, RAM and the
// instruction count come out exactly as if every pass had run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emu {

class Counted_loop {
  public:
    // The registers r0..r14 at the loop head; r15 is the head itself.
    using Registers = std::array<uint32_t, 15>;

    // The loop whose pass starts at `head` (Thumb code in `flash`, which
    // starts at address 0), or nothing when the code there is not one.
    static std::optional<Counted_loop> find(std::span<const uint8_t> flash, uint32_t head);

    // Halfword instructions in one pass, as the emulator counts them.
    uint32_t pass_length() const { return length_; }

    // At the head with `registers` and `ram` (starting at `ram_base`): skips
    // as many whole passes as run before the exit test fails, but at most
    // `most`, updating both. Returns the passes skipped; 0 when the state does
    // not fit the loop's shape (an address outside RAM, overlapping accesses).
    uint64_t skip(Registers& registers, std::span<uint8_t> ram, uint32_t ram_base,
                  uint64_t most) const;

    // Symbols: 0..14 are the registers at the head, slot_symbol + i the value
    // of memory slot i there; constant and unknown are not symbols.
    static constexpr int constant = -1;
    static constexpr int unknown = -2;
    static constexpr int slot_symbol = 16;

    // A value during the pass: symbol + offset (mod 2^32), a constant, or unknown.
    struct Value {
        int symbol = unknown;
        uint32_t offset = 0;
    };
    // A memory location the pass reads or writes: its address is a value of
    // a symbol that no pass changes.
    struct Slot {
        Value address;
        unsigned width = 4;
    };
    enum class Test { sub, add };
    // The conditions of a Thumb conditional branch, in their encoding's order.
    enum class Condition : uint8_t { eq, ne, cs, cc, mi, pl, vs, vc, hi, ls, ge, lt, gt, le };

  private:
    Counted_loop() = default;

    // What a location holds at the start of pass k >= 1.
    struct Carried {
        int location = 0; // register number or slot_symbol + slot
        Value end;        // its value at the end of a pass, in head symbols
    };

    uint32_t length_ = 0;
    std::vector<Slot> slots_;
    std::vector<Carried> carried_;
    // The exit test: flags of a - b (sub) or a + b (add), the branch's condition,
    // and whether the condition holding keeps the loop going.
    Test test_ = Test::sub;
    Value a_, b_;
    Condition condition_ = Condition::eq;
    bool continue_when_ = true;

    friend struct Loop_analysis;
    friend struct Loop_skip;
};

} // namespace emu
