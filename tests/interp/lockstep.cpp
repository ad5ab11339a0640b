// The interpreter against Unicorn, one instruction at a time (lockstep.h).
#include "interp/lockstep.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

// Unicorn 2.0.1 leaks a block of its translation cache whenever code it has
// translated is written over; that is Unicorn's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer calls this hook itself at start-up. A leak is dropped only when a frame of its
    // allocation stack matches the pattern, so leaks that do not pass through the library are
    // still reported.
    return "leak:libunicorn.so\n";
}

namespace interp_test {

namespace {

using emu::interp::cpsr_t;
using emu::interp::Cpu;

constexpr uint32_t ram_size = 32 * 1024;
constexpr uint32_t ram_base = emu::interp::ram_base;
constexpr uint32_t rom_base = 0x7FFFF000;
constexpr uint32_t rom_size = 0x1000;
constexpr uint32_t iap_code = 0x7FFFFFF0;
// Comparing all 32 kB of RAM after each instruction would dominate the run. A stray store by the
// interpreter alone is therefore found up to 256 compared steps late, or at the end of run().
constexpr uint64_t full_compare_interval = 256;

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

// The fake bus's answer to the `count`-th read, at `address`.
uint32_t bus_value(uint64_t count, uint32_t address, unsigned width) {
    // The value depends on the read's number as well as its address, so polling one address gives
    // changing answers. Each side counts its own reads, and one extra read on either side shifts
    // all its later values.
    uint64_t z = count * 0x9E3779B97F4A7C15ull + address;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    auto v = static_cast<uint32_t>(z);
    // Width 4 is kept apart because shifting a 32-bit one by 32 is undefined. Width 2 gives the
    // mask (1 << 16) - 1 = 0xFFFF.
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

// One store on the fake bus. The defaulted comparison covers address, width and value, so two
// lists of these are equal only if the stores also came in the same order.
struct Access {
    uint32_t address;
    unsigned width;
    uint32_t value;
    bool operator==(const Access&) const = default;
};

// Indexed by register number, so r13, r14 and r15 sit at their places although Unicorn names them
// apart.
constexpr std::array<int, 16> register_ids = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC,
};

// Modes by bank, in the order of Start_state's arrays.
constexpr std::array<uint32_t, 5> bank_modes = {0x1F, 0x12, 0x13, 0x17, 0x1B};

// Takes a whole status word and looks at its low five bits only, so callers can pass a CPSR, an
// SPSR or an MSR operand unmasked.
bool valid_mode(uint32_t mode) {
    switch (mode & 0x1F) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x17:
    case 0x1B:
    case 0x1F:
        return true;
    default:
        return false;
    }
}

// The four-bit rotation field counts in steps of two, hence the shift by 7 and not 8. With low
// bits 0x4FF the field is 4, r is 8 and 0xFF becomes 0xFF000000. A rotation of 0 is returned as it
// is, since v << 32 would be undefined.
uint32_t rotate_immediate(uint32_t insn) {
    unsigned r = (insn >> 7) & 0x1E;
    uint32_t v = insn & 0xFF;
    return r == 0 ? v : (v >> r) | (v << (32 - r));
}

// User (0x10) and System (0x1F) mode have no SPSR; reading or writing one there is unpredictable.
bool has_spsr(uint32_t cpsr) {
    return (cpsr & 0x1F) != 0x10 && (cpsr & 0x1F) != 0x1F;
}

// Evaluates an ARM condition field against the N, Z, C and V flags in bits 31 to 28. Both 14 and
// 15 pass by default; the caller has to turn away 15 first, as arm_unpredictable does.
bool passes(uint32_t cond, uint32_t cpsr) {
    bool n = cpsr >> 31, z = (cpsr >> 30) & 1, c = (cpsr >> 29) & 1, v = (cpsr >> 28) & 1;
    switch (cond) {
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
    case 13:
        return z || n != v;
    default:
        return true;
    }
}

bool in_memory(uint32_t address, uint32_t flash_size) {
    return address < flash_size || (address >= ram_base && address - ram_base < ram_size);
}

// A register as the instruction at hand reads it.
uint32_t operand(const Cpu& cpu, unsigned n, bool thumb) {
    // The interpreter's r15 holds the address of the instruction itself, not the pipeline's value,
    // so the lead of 8 bytes in ARM state or 4 in Thumb state is added here.
    return n == 15 ? cpu.reg(15) + (thumb ? 4 : 8) : cpu.reg(n);
}

// Skips for a single transfer of `width` bytes at `address`.
const char* check_access(uint32_t address, unsigned width, bool store) {
    if (width == 2 && (address & 1)) {
        return "an unaligned halfword access";
    }
    if (width == 4 && (address & 3)) {
        return store ? "an unaligned word store"
                     : "an unaligned word load (Unicorn does not rotate it as the ARM7TDMI does)";
    }
    // As in all these checks, a null pointer means that the instruction can be compared, and a
    // text is the reason for skipping it.
    return nullptr;
}

// Judges an MSR by the value it would write. Each of the four field bits opens one byte of the
// status register: a field mask of 0x9 gives 0xFF0000FF, the flags and the control byte.
const char* check_msr(uint32_t value, uint32_t field_mask, bool spsr, const Cpu& cpu) {
    uint32_t mask = 0;
    for (unsigned f = 0; f < 4; ++f) {
        if (field_mask & (1u << f)) {
            mask |= 0xFFu << (8 * f);
        }
    }
    uint32_t cpsr = cpu.cpsr();
    if (spsr && !has_spsr(cpsr)) {
        return "MSR of the SPSR in a mode without one";
    }
    // Bits 8 to 27 have no meaning on this core. Only those that the field mask would really write
    // count.
    if (value & mask & 0x0FFFFF00) {
        return "MSR setting reserved bits";
    }
    // In User mode a write to the CPSR's control byte has no effect, so its mode bits need no
    // check there. A write to an SPSR is checked whatever the mode.
    if ((mask & 0xFF) && (spsr || (cpsr & 0x1F) != 0x10)) {
        if (!valid_mode(value)) {
            return "MSR to a reserved mode";
        }
        if (!spsr && ((value ^ cpsr) & cpsr_t)) {
            return "MSR changing the T bit";
        }
    }
    return nullptr;
}

// Gives the reason why an ARM instruction cannot be compared, or null. It must see the registers
// as they are before the instruction runs, because many of the cases depend on an address or on
// the current mode.
const char* arm_unpredictable(uint32_t insn, const Cpu& cpu) {
    uint32_t cpsr = cpu.cpsr();
    if ((insn >> 28) == 15) {
        return "the NV condition";
    }
    // An instruction whose condition fails does nothing, so its operands cannot make it
    // unpredictable. It still runs on both sides, which tests the condition itself.
    if (!passes(insn >> 28, cpsr)) {
        return nullptr;
    }
    // Named after the data-processing layout. The multiplies use the fields otherwise: n is Rd (or
    // RdHi) and d is Rn (or RdLo), which is why their checks below look swapped.
    unsigned n = (insn >> 16) & 15, d = (insn >> 12) & 15, s = (insn >> 8) & 15, m = insn & 15;
    bool pre = insn & (1u << 24), up = insn & (1u << 23), load = insn & (1u << 20);
    // Post-indexed transfers write the base back whether or not the W bit is set.
    bool writeback = !pre || (insn & (1u << 21));
    if ((insn & 0x0E000000) == 0x0C000000 || (insn & 0x0F000000) == 0x0E000000) {
        return "a coprocessor instruction (Unicorn's core has CP15, the chip none)";
    }
    switch ((insn >> 25) & 7) {
    case 0:
        if ((insn & 0x0FC000F0) == 0x00000090) {
            bool accumulate = insn & (1u << 21);
            if (n == 15 || s == 15 || m == 15 || (accumulate && d == 15)) {
                return "r15 in a multiply";
            }
            if (!accumulate && d != 0) {
                return "MUL with should-be-zero Rn set (Unicorn: another result)";
            }
            return n == m ? "MUL with Rd = Rm" : nullptr;
        }
        if ((insn & 0x0F8000F0) == 0x00800090) {
            if (n == 15 || d == 15 || s == 15 || m == 15) {
                return "r15 in a long multiply";
            }
            return n == d || n == m || d == m ? "a long multiply with RdHi, RdLo, Rm not distinct"
                                              : nullptr;
        }
        // Has to come before the exact SWP pattern: with these bits set that pattern does not
        // match, and the instruction would fall through to the null return for undefined ones.
        if ((insn & 0x0FB000F0) == 0x01000090 && (insn & 0xF00)) {
            return "SWP with should-be-zero bits set";
        }
        if ((insn & 0x0FB00FF0) == 0x01000090) {
            if (n == 15 || d == 15 || m == 15 || n == d || n == m) {
                return "SWP with r15 or Rn among Rd, Rm";
            }
            uint32_t address = cpu.reg(n);
            if (!in_memory(address, 512 * 1024)) {
                return "SWP on the bus";
            }
            // Only the word form needs alignment; bit 22 marks the byte form, which may use any
            // address.
            return address & 3 && !(insn & (1u << 22)) ? "an unaligned SWP" : nullptr;
        }
        // Bits 7 and 4 set mark the extension space. Bits 6 and 5 both clear there are the
        // multiplies and SWP handled above, so what is left is halfword and signed transfers.
        if ((insn & 0x0E000090) == 0x00000090 && (insn & 0x60) != 0) {
            bool immediate_offset = insn & (1u << 22);
            if (!pre && (insn & (1u << 21))) {
                return "a post-indexed halfword transfer with W";
            }
            if (!immediate_offset && (insn & 0xF00) != 0) {
                return "a register-offset halfword transfer with should-be-zero bits set";
            }
            if (d == 15 || (!immediate_offset && m == 15)) {
                return "r15 as Rd or Rm of a halfword transfer";
            }
            if (writeback && (n == 15 || n == d)) {
                return "writeback to r15 or to Rd";
            }
            if (!load && (insn & 0x60) != 0x20) {
                return nullptr; // the doubleword forms: undefined on both
            }
            // The immediate is split into two nibbles, bits 11 to 8 and bits 3 to 0. For low bits
            // 0x1B4 it is 0x10 | 0x4 = 0x14, that is 20.
            uint32_t offset = immediate_offset ? ((insn >> 4) & 0xF0) | (insn & 0xF) : cpu.reg(m);
            uint32_t base = operand(cpu, n, false);
            // With post-indexing the access goes to the unchanged base, and the offset counts only
            // for the writeback.
            uint32_t address = pre ? (up ? base + offset : base - offset) : base;
            // The value 0x40 is the signed byte, which no address can misalign; the other two
            // forms move a halfword.
            return check_access(address, (insn & 0x60) == 0x40 ? 1 : 2, !load);
        }
        // The compare opcodes with the S bit clear do not compare: MRS, MSR and BX are encoded in
        // this gap. Each path through this block returns, so the data-processing checks below
        // never see them.
        if ((insn & 0x0F900000) == 0x01000000) {
            if ((insn & 0x0FBF0FFF) == 0x010F0000) {
                if (d == 15) {
                    return "MRS to r15";
                }
                return (insn & (1u << 22)) && !has_spsr(cpsr)
                           ? "MRS of the SPSR in a mode without one"
                           : nullptr;
            }
            if ((insn & 0x0FB0FFF0) == 0x0120F000) {
                if (m == 15) {
                    return "MSR from r15";
                }
                return check_msr(cpu.reg(m), (insn >> 16) & 15, insn & (1u << 22), cpu);
            }
            if ((insn & 0x0FFFFFF0) == 0x012FFF10) {
                uint32_t target = operand(cpu, m, false);
                // Bit 0 set means Thumb state, where bit 1 is part of the address. Only a target
                // ending in binary 10 is turned away, as ARM code there would not be word-aligned.
                return (target & 3) == 2 ? "BX to an unaligned ARM address" : nullptr;
            }
            // Well-formed MRS, MSR and BX have returned by now, so a match with these looser masks
            // means that one of the fixed bits is wrong.
            if ((insn & 0x0FB000F0) == 0x01000000 || (insn & 0x0FB000F0) == 0x01200000 ||
                (insn & 0x0FF000F0) == 0x01200010) {
                return "MRS, MSR or BX with should-be bits wrong";
            }
            return nullptr; // later architectures' instructions: undefined on both
        }
        // Bit 4 set with bit 7 clear is a shift by register. The extra cycle it takes changes what
        // r15 reads as, so r15 is refused in any of the four fields.
        if ((insn & 0x90) == 0x10 && (n == 15 || d == 15 || s == 15 || m == 15)) {
            return "r15 with a register-specified shift";
        }
        // Register operands share the checks of the immediate form. The two status-register
        // patterns that follow need bit 25 set, so they cannot match an instruction coming from
        // case 0.
        [[fallthrough]];
    case 1: {
        unsigned op = (insn >> 21) & 15;
        bool set = insn & (1u << 20);
        if ((insn & 0x0FB00000) == 0x03200000) {
            if (((insn >> 12) & 15) != 15) {
                return "MSR with should-be-one bits clear";
            }
            return check_msr(rotate_immediate(insn), (insn >> 16) & 15, insn & (1u << 22), cpu);
        }
        if ((insn & 0x0FB00000) == 0x03000000) {
            return nullptr; // undefined on both
        }
        // These opcodes get here only with S set, because the forms with S clear have all returned
        // above.
        if (op >= 8 && op <= 11 && d != 0) {
            return "TST, TEQ, CMP, CMN with should-be-zero Rd set (Unicorn: undefined)";
        }
        if ((op == 13 || op == 15) && n != 0) {
            return "MOV, MVN with should-be-zero Rn set (Unicorn: undefined)";
        }
        // With r15 as destination, S copies the SPSR into the CPSR instead of setting flags. That
        // needs a mode with an SPSR and, in the next check, a valid mode stored in it.
        if (d == 15 && set && !has_spsr(cpsr)) {
            return "an exception return in a mode without an SPSR";
        }
        if (d == 15 && set && !valid_mode(cpu.spsr())) {
            return "an exception return to a reserved mode";
        }
        if (d == 15 && set && op != 2 && op != 13) {
            return "an exception return by another instruction than SUBS or MOVS (Unicorn "
                   "keeps the mode and sets the flags from the result)";
        }
        return nullptr;
    }
    case 2:
    case 3: {
        bool register_offset = insn & (1u << 25);
        if (register_offset && (insn & 0x10)) {
            return nullptr; // undefined on both
        }
        bool byte = insn & (1u << 22);
        if (register_offset && m == 15) {
            return "r15 as the offset register";
        }
        if (writeback && (n == 15 || n == d)) {
            return "writeback to r15 or to Rd";
        }
        if (d == 15 && (!load || byte)) {
            return "r15 stored, or r15 as a byte's register";
        }
        // The address is worked out here just as the instruction will do it, only to learn whether
        // it is aligned.
        uint32_t offset = insn & 0xFFF;
        if (register_offset) {
            uint32_t rm = cpu.reg(m);
            unsigned amount = (insn >> 7) & 31;
            // A shift amount of 0 is an encoding of its own, except for LSL. LSR and ASR then mean
            // a shift by 32, and ROR means a rotation by one bit through the carry.
            switch ((insn >> 5) & 3) {
            case 0:
                offset = rm << amount;
                break;
            case 1:
                offset = amount ? rm >> amount : 0;
                break;
            case 2:
                // Shifting by 31 stands in for 32, which C++ leaves undefined; both fill the word
                // with the sign bit.
                offset = static_cast<uint32_t>(static_cast<int32_t>(rm) >> (amount ? amount : 31));
                break;
            default:
                // For amount 0 the carry enters at bit 31: with rm = 3 and C set the offset is
                // 0x80000000 | 1 = 0x80000001.
                offset = amount ? (rm >> amount) | (rm << (32 - amount))
                                : ((cpsr >> 29) & 1) << 31 | rm >> 1;
                break;
            }
        }
        uint32_t base = operand(cpu, n, false);
        uint32_t address = pre ? (up ? base + offset : base - offset) : base;
        if (d == 15 && (address & 3)) {
            return "an unaligned load of r15";
        }
        return check_access(address, byte ? 1 : 4, !load);
    }
    case 4: {
        uint32_t list = insn & 0xFFFF;
        bool user = insn & (1u << 22);
        bool w = insn & (1u << 21);
        if (n == 15 || list == 0) {
            return "LDM/STM with r15 as the base or an empty list";
        }
        // The S bit either moves the User-mode registers or, on a load that includes r15, returns
        // from an exception. Writeback is predictable only in the second case, hence the test for
        // bit 15 of the list.
        if (user && (!has_spsr(cpsr) || (w && !(load && (list & 0x8000))))) {
            return "LDM/STM with S in user or system mode, or with S and writeback";
        }
        if (user && load && (list & 0x8000) && !valid_mode(cpu.spsr())) {
            return "an exception return to a reserved mode";
        }
        if (!load && (list & 0x8000)) {
            return "STM of r15 (address + 12 on this core)";
        }
        // The base's old value is stored only if it is the lowest register listed. For base r2,
        // list 0x0C (r2, r3) has nothing below bit 2 and passes, while 0x0E (r1 to r3) has 0x0E &
        // 3 = 2 and is skipped.
        if (!load && w && (list & (1u << n)) && (list & ((1u << n) - 1))) {
            return "STM with writeback and the base in the list, not first";
        }
        return cpu.reg(n) & 3 ? "LDM/STM with an unaligned base (Unicorn does not align it)"
                              : nullptr;
    }
    // Branches and SWI end here. The coprocessor encodings, which are case 6 and the rest of case
    // 7, have already returned before the switch.
    default:
        return nullptr;
    }
}

// The Thumb counterpart of arm_unpredictable. It takes the following halfword as well, because a
// BL is two halfwords that Unicorn runs as one instruction.
const char* thumb_unpredictable(uint32_t insn, uint32_t next, const Cpu& cpu) {
    // If the following halfword could not be read, step() passes 0, and the prefix counts as one
    // without its suffix.
    if ((insn & 0xF800) == 0xF000 && (next & 0xF800) != 0xF800) {
        return "a BL prefix without its suffix (Unicorn runs the pair as one)";
    }
    if ((insn & 0xF800) == 0xF800 && (cpu.reg(14) & 1)) {
        return "a BL suffix alone with LR odd (Unicorn adds one and may leave Thumb state)";
    }
    // Reads the low register named by the three-bit field that starts at bit `at`.
    auto lo = [&](unsigned at) { return cpu.reg((insn >> at) & 7); };
    if ((insn & 0xFC00) == 0x4400) {
        unsigned op = (insn >> 8) & 3;
        bool h1 = insn & 0x80, h2 = insn & 0x40;
        if (op != 3 && !h1 && !h2) {
            return "a hi-register operation on two low registers";
        }
        if (op == 3) {
            if (h1 || (insn & 7)) {
                return "BX with H1 or should-be-zero bits set";
            }
            // BX with r15 depends on where it stands: at 0x102 it reads 0x106 and is skipped, at
            // 0x100 it reads 0x104 and runs.
            uint32_t target = operand(cpu, (insn >> 3) & 15, true);
            return (target & 3) == 2 ? "BX to an unaligned ARM address" : nullptr;
        }
        return nullptr;
    }
    // Lets through the SP adjustment (0xB0xx) and PUSH and POP (0xB4, 0xB5, 0xBC, 0xBD), and turns
    // away everything else that starts with 0xB.
    if ((insn & 0xF000) == 0xB000 && (insn & 0x0F00) != 0 && (insn & 0x0600) != 0x0400) {
        return "a Thumb encoding of later architectures (Unicorn's core runs some)";
    }
    if ((insn & 0xF600) == 0xB400) {
        // The ninth bit is LR for PUSH and PC for POP, so a list with that register alone is not
        // empty.
        if ((insn & 0x1FF) == 0) {
            return "PUSH/POP of an empty list";
        }
        return cpu.reg(13) & 3 ? "PUSH/POP with an unaligned SP (Unicorn does not align it)"
                               : nullptr;
    }
    if ((insn & 0xF000) == 0xC000) {
        unsigned base = (insn >> 8) & 7;
        uint32_t list = insn & 0xFF;
        if (list == 0) {
            return "LDMIA/STMIA of an empty list";
        }
        // STMIA always writes back, so it follows the ARM form's rule: the base may be in the list
        // only as its lowest register.
        if (!(insn & 0x800) && (list & (1u << base)) && (list & ((1u << base) - 1))) {
            return "STMIA with the base in the list, not first";
        }
        return cpu.reg(base) & 3 ? "LDMIA/STMIA with an unaligned base (Unicorn does not align it)"
                                 : nullptr;
    }
    if ((insn & 0xF000) == 0x5000) {
        unsigned form = (insn >> 9) & 7;
        // Both tables are indexed by bits 11 to 9: the three stores come first, then the signed
        // byte load, then the word, halfword, byte and signed halfword loads.
        static constexpr std::array<unsigned, 8> widths = {4, 2, 1, 1, 4, 2, 1, 2};
        static constexpr std::array<bool, 8> stores = {true,  true,  true,  false,
                                                       false, false, false, false};
        return check_access(lo(3) + lo(6), widths[form], stores[form]);
    }
    if ((insn & 0xE000) == 0x6000) {
        bool byte = insn & 0x1000;
        // The field counts in units of the access: 5 is an offset of 20 for a word and 5 for a
        // byte. A word access is thus misaligned only if its base register is.
        uint32_t offset = ((insn >> 6) & 31) * (byte ? 1 : 4);
        return check_access(lo(3) + offset, byte ? 1 : 4, !(insn & 0x800));
    }
    if ((insn & 0xF000) == 0x8000) {
        return check_access(lo(3) + ((insn >> 6) & 31) * 2, 2, !(insn & 0x800));
    }
    if ((insn & 0xF000) == 0x9000) {
        return check_access(cpu.reg(13) + (insn & 0xFF) * 4, 4, !(insn & 0x800));
    }
    // The PC-relative load also ends here. It needs no check, since the core clears the low bits
    // of r15 before adding a multiple of 4.
    return nullptr;
}

} // namespace

// Must be asked before either side runs the instruction. `next_halfword` matters in Thumb state
// only.
const char* unpredictable(uint32_t insn, bool thumb, uint32_t next_halfword, const Cpu& cpu) {
    return thumb ? thumb_unpredictable(insn, next_halfword, cpu) : arm_unpredictable(insn, cpu);
}

// --- the two sides -----------------------------------------------------------

struct Lockstep::Sides final : emu::interp::Bus {
    Lockstep_options options;
    // The interpreter's memory and the bus it sees.
    std::vector<uint8_t> flash;
    std::vector<uint8_t> ram;
    std::array<uint8_t, rom_size> rom{};
    std::unique_ptr<Cpu> cpu;
    // Bus reads since the last load(), not since the last step. The count also feeds bus_value, so
    // it has to run on between steps.
    uint64_t reads = 0;
    std::vector<Access> writes;

    // Unicorn's.
    uc_engine* uc = nullptr;
    // Unicorn is mapped straight onto these buffers and keeps their addresses, so they must not be
    // resized or replaced while the engine is open.
    std::vector<uint8_t> uc_flash;
    std::vector<uint8_t> uc_ram;
    std::array<uint8_t, rom_size> uc_rom{};
    uint64_t uc_reads = 0;
    std::vector<Access> uc_writes;
    // The exception number Unicorn reported in this step, or -1 for none.
    int interrupt = -1;
    // Set by a flash write from either side. It spares comparing the whole flash after steps that
    // did not touch it.
    bool flash_dirty = false;
    std::vector<std::pair<uint32_t, unsigned>> ram_writes; // Unicorn's, this step
    uint64_t steps_since_full_compare = 0;
    // The owner and first address of each bus region. Unicorn's callbacks receive only an offset
    // into their region and need both to rebuild the address.
    std::vector<std::pair<Sides*, uint32_t>> windows;

    uint64_t ran = 0;
    uint64_t skipped = 0;
    std::vector<std::string> reasons;

    // The interpreter's bus.
    uint32_t read(uint32_t address, unsigned width) override {
        // The unsigned difference wraps for addresses below the ROM, so one comparison checks both
        // ends. ROM reads are not counted, because Unicorn serves its own from mapped memory
        // without calling on_read.
        if (options.boot_rom && address - rom_base < rom_size) {
            uint32_t v = 0;
            std::memcpy(&v, &rom[address - rom_base], width);
            return v;
        }
        return bus_value(reads++, address, width);
    }
    void write(uint32_t address, unsigned width, uint32_t value) override {
        // Unicorn writes its flash directly, as mapped memory, so the interpreter's flash stores
        // must change memory too and not be listed as bus accesses.
        if (address < flash.size()) {
            std::memcpy(&flash[address], &value, width);
            // The interpreter has to hear of changed code, or it could go on running what it made
            // of the old bytes.
            cpu->code_changed(address, width);
            flash_dirty = true;
            return;
        }
        writes.push_back({address, width, value});
    }
    // Of the addresses that come here, only the boot ROM can hold code. False for any other makes
    // the interpreter stop with a fetch fault, to be matched with Unicorn's.
    bool fetch(uint32_t address, unsigned width, uint32_t& value) override {
        if (!options.boot_rom || address - rom_base >= rom_size) {
            return false;
        }
        value = 0;
        std::memcpy(&value, &rom[address - rom_base], width);
        return true;
    }

    static uint64_t on_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto& w = *static_cast<std::pair<Sides*, uint32_t>*>(user);
        return bus_value(w.first->uc_reads++, w.second + static_cast<uint32_t>(offset), size);
    }
    static void on_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto& w = *static_cast<std::pair<Sides*, uint32_t>*>(user);
        w.first->uc_writes.push_back(
            {w.second + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value)});
    }
    // Only notes the number; step() enters the exception after Unicorn has returned.
    static void on_interrupt(uc_engine*, uint32_t intno, void* user) {
        static_cast<Sides*>(user)->interrupt = static_cast<int>(intno);
    }
    static void on_flash_write(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* user) {
        static_cast<Sides*>(user)->flash_dirty = true;
    }
    static void on_ram_write(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t,
                             void* user) {
        static_cast<Sides*>(user)->ram_writes.emplace_back(static_cast<uint32_t>(address),
                                                           static_cast<unsigned>(size));
    }

    // The first RAM byte that differs in [from, from + length), or nothing.
    std::optional<uint32_t> ram_difference(uint32_t from, uint32_t length) const {
        // Clipped to the end of RAM, so a range that runs over it is cut short. The result is an
        // offset into RAM, not an address.
        for (uint32_t i = from; i < from + length && i < ram_size; ++i) {
            if (ram[i] != uc_ram[i]) {
                return i;
            }
        }
        return std::nullopt;
    }

    uint32_t uc_reg(int id) {
        uint32_t v = 0;
        check(uc_reg_read(uc, id, &v), "read register");
        return v;
    }
    void uc_set(int id, uint32_t v) { check(uc_reg_write(uc, id, &v), "write register"); }
};

// The order matters: the buffers get their size and content first, then are copied for Unicorn,
// and only then are their addresses handed to the engine.
Lockstep::Lockstep(std::span<const uint8_t> flash_image, Lockstep_options options)
    : s_(std::make_unique<Sides>()) {
    Sides& s = *s_;
    s.options = options;
    if (flash_image.size() > options.flash_size) {
        throw std::invalid_argument("lockstep: image larger than flash");
    }
    // Bytes after the image read as 0xFF, as in erased flash.
    s.flash.assign(options.flash_size, 0xFF);
    std::memcpy(s.flash.data(), flash_image.data(), flash_image.size());
    s.ram.assign(ram_size, 0);
    if (options.boot_rom) {
        s.rom[iap_code - rom_base] = 0x70; // bx lr
        s.rom[iap_code - rom_base + 1] = 0x47;
    }
    s.uc_flash = s.flash;
    s.uc_ram = s.ram;
    s.uc_rom = s.rom;
    s.cpu = std::make_unique<Cpu>(emu::interp::Memory{s.flash, s.ram}, s);

    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &s.uc), "open");
    // The model has to be chosen before the first mapping, since Unicorn sets up its core then and
    // refuses a change afterwards.
    check(uc_ctl_set_cpu_model(s.uc, UC_CPU_ARM_TI925T), "set CPU model");
    check(uc_mem_map_ptr(s.uc, 0, options.flash_size, UC_PROT_ALL, s.uc_flash.data()), "map flash");
    check(uc_mem_map_ptr(s.uc, ram_base, ram_size, UC_PROT_ALL, s.uc_ram.data()), "map RAM");
    // The bus is whatever lies between the mapped memories, as half-open ranges. They are 64-bit
    // because the last one ends at 1 << 32, which 32 bits cannot hold.
    std::vector<std::pair<uint64_t, uint64_t>> bus = {{options.flash_size, ram_base}};
    if (options.boot_rom) {
        check(
            uc_mem_map_ptr(s.uc, rom_base, rom_size, UC_PROT_READ | UC_PROT_EXEC, s.uc_rom.data()),
            "map boot ROM");
        bus.emplace_back(ram_base + ram_size, rom_base);
        bus.emplace_back(uint64_t{rom_base} + rom_size, uint64_t{1} << 32);
    } else {
        bus.emplace_back(ram_base + ram_size, uint64_t{1} << 32);
    }
    s.windows.reserve(bus.size()); // the callbacks hold pointers into it
    for (auto [from, to] : bus) {
        s.windows.emplace_back(&s, static_cast<uint32_t>(from));
        check(uc_mmio_map(s.uc, from, to - from, Sides::on_read, &s.windows.back(), Sides::on_write,
                          &s.windows.back()),
              "map the bus");
    }
    uc_hook hook;
    // A range that begins after it ends (1 to 0) tells Unicorn to apply the hook at every address.
    check(uc_hook_add(s.uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(Sides::on_interrupt), &s,
                      uint64_t{1}, uint64_t{0}),
          "hook exceptions");
    // A hook's end address is included in its range, hence the - 1 here and for RAM.
    check(uc_hook_add(s.uc, &hook, UC_HOOK_MEM_WRITE,
                      reinterpret_cast<void*>(Sides::on_flash_write), &s, uint64_t{0},
                      uint64_t{options.flash_size - 1}),
          "hook flash writes");
    check(uc_hook_add(s.uc, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(Sides::on_ram_write),
                      &s, uint64_t{ram_base}, uint64_t{ram_base} + ram_size - 1),
          "hook RAM writes");
}

// Unicorn is closed first: s_, with the buffers the engine is mapped onto, is destroyed only after
// this body has run.
Lockstep::~Lockstep() {
    if (s_->uc) {
        uc_close(s_->uc);
    }
}

// Puts a new program in place without opening a new engine. Only the interpreter's registers are
// reset here; Unicorn keeps its old ones, so start() must follow before the next step.
void Lockstep::load(std::span<const uint8_t> flash_image) {
    Sides& s = *s_;
    if (flash_image.size() > s.flash.size()) {
        throw std::invalid_argument("lockstep: image larger than flash");
    }
    std::fill(s.flash.begin(), s.flash.end(), 0xFF);
    std::memcpy(s.flash.data(), flash_image.data(), flash_image.size());
    std::fill(s.ram.begin(), s.ram.end(), 0);
    // Through Unicorn, and its translations of flash and RAM dropped: the old
    // code's are stale. Not by flushing every translation: that clears the
    // whole code buffer (a gigabyte), which cost most of a short run's time
    // and all of the fuzz target's memory.
    check(uc_mem_write(s.uc, 0, s.flash.data(), s.flash.size()), "write flash");
    check(uc_mem_write(s.uc, ram_base, s.ram.data(), s.ram.size()), "write RAM");
    check(uc_ctl_remove_cache(s.uc, 0, static_cast<uint64_t>(s.flash.size())),
          "drop translated flash");
    check(uc_ctl_remove_cache(s.uc, ram_base, static_cast<uint64_t>(ram_base) + ram_size),
          "drop translated RAM");
    // Both counters go back together. If they differed, the two sides would read different values
    // from the bus.
    s.reads = s.uc_reads = 0;
    s.writes.clear();
    s.uc_writes.clear();
    s.flash_dirty = false;
    s.ram_writes.clear();
    s.ran = s.skipped = 0;
    s.reasons.clear();
    s.cpu->reset();
    s.cpu->code_changed(0, static_cast<uint32_t>(s.flash.size()));
    s.cpu->code_changed(ram_base, ram_size);
}

// Gives both sides the same registers in every bank. Banked registers can be reached only from
// their own mode, so this walks through the modes and enters the wanted one last.
void Lockstep::start(const Start_state& st) {
    Sides& s = *s_;
    Cpu& cpu = *s.cpu;
    // Switching the mode also switches the bank that the register writes after it go to.
    auto both_cpsr = [&](uint32_t v) {
        cpu.set_cpsr(v);
        s.uc_set(UC_ARM_REG_CPSR, v);
    };
    auto both_reg = [&](unsigned n, uint32_t v) {
        cpu.set_reg(n, v);
        s.uc_set(register_ids[n], v);
    };
    auto both_spsr = [&](uint32_t v) {
        cpu.set_spsr(v);
        s.uc_set(UC_ARM_REG_SPSR, v);
    };
    for (size_t b = 0; b < bank_modes.size(); ++b) {
        both_cpsr(bank_modes[b] | 0xC0);
        both_reg(13, st.r13_r14[b][0]);
        both_reg(14, st.r13_r14[b][1]);
        // Bank 0 is System mode, which shares r13 and r14 with User mode and has no SPSR. Its
        // place in st.spsr holds the FIQ mode's instead, written further down.
        if (b > 0) {
            both_spsr(st.spsr[b]);
        }
    }
    // FIQ mode has r8 to r14 of its own, hence seven registers.
    both_cpsr(0xD1);
    for (unsigned i = 0; i < 7; ++i) {
        both_reg(8 + i, st.fiq_r8_r14[i]);
    }
    both_spsr(st.spsr[0]);
    // Back to System mode for the shared r8 to r12. If the start mode is FIQ, the last loop
    // reaches only FIQ's copies and these would stay unset.
    both_cpsr(0xDF);
    for (unsigned i = 8; i < 13; ++i) {
        both_reg(i, st.r[i]);
    }
    both_cpsr(st.cpsr);
    // This runs in the start mode, so st.r[13] and st.r[14] replace what r13_r14 gave for that
    // mode.
    for (unsigned i = 0; i < 15; ++i) {
        both_reg(i, st.r[i]);
    }
    cpu.set_reg(15, st.r[15]);
    // Unicorn takes the Thumb state from bit 0 of a value written to the PC, while the
    // interpreter's r15 stays even.
    s.uc_set(UC_ARM_REG_PC, st.r[15] | ((st.cpsr & cpsr_t) ? 1 : 0));
}

// Changes a register of the current mode on both sides. Setting it on cpu() alone would show up as
// a difference in the next step.
void Lockstep::set_reg(unsigned n, uint32_t value) {
    s_->cpu->set_reg(n, value);
    bool thumb = s_->cpu->cpsr() & cpsr_t;
    s_->uc_set(register_ids.at(n), n == 15 && thumb ? value | 1 : value);
}

// `offset` counts from the start of RAM and must lie inside it, and the bytes must fit in what
// follows.
void Lockstep::fill_ram(uint32_t offset, std::span<const uint8_t> bytes) {
    std::memcpy(&s_->ram.at(offset), bytes.data(), bytes.size());
    check(uc_mem_write(s_->uc, ram_base + offset, bytes.data(), bytes.size()), "write RAM");
    s_->cpu->code_changed(ram_base + offset, static_cast<uint32_t>(bytes.size()));
}

// Unicorn runs the instruction first, then the interpreter, then everything visible is compared.
// `difference` must come in empty, since most of the checks fill it only then. Step::ran is also
// returned when the sides differ, so callers have to look at both.
Lockstep::Step Lockstep::step(std::string& difference) {
    Sides& s = *s_;
    Cpu& cpu = *s.cpu;
    uint32_t pc = cpu.reg(15);
    uint32_t cpsr = cpu.cpsr();
    bool thumb = cpsr & cpsr_t;
    unsigned width = thumb ? 2 : 4;
    uint32_t insn = 0;
    uint32_t next = 0;
    bool known = false;
    auto code = [&](uint32_t at, unsigned w, uint32_t& v) {
        v = 0;
        if (at < s.flash.size() - 4) {
            std::memcpy(&v, &s.flash[at], w);
            return true;
        }
        if (at >= ram_base && at - ram_base < ram_size - 4) {
            std::memcpy(&v, &s.ram[at - ram_base], w);
            return true;
        }
        return s.fetch(at, w, v);
    };
    known = code(pc, width, insn);
    if (thumb && known) {
        code(pc + 2, 2, next);
    }
    // Code that cannot be read is not judged: both sides try to run it and are expected to stop.
    if (known) {
        if (const char* why = unpredictable(insn, thumb, next, cpu)) {
            // Neither side runs a skipped instruction. Both are moved past it, so that the rest of
            // the stream is still tested from equal states.
            cpu.set_reg(15, pc + width);
            s.uc_set(UC_ARM_REG_PC, (pc + width) | (thumb ? 1 : 0));
            ++s.skipped;
            s.reasons.emplace_back(why);
            return Step::skipped;
        }
    }

    // Unless the two halves lie on different 1 kB pages (Unicorn's page).
    bool pair =
        thumb && (insn & 0xF800) == 0xF000 && (next & 0xF800) == 0xF800 && (pc & 0x3FF) < 0x3FD;

    // Unicorn's step, the exceptions it leaves to its user entered as the
    // architecture has them. With `translate_one` its end is the next
    // instruction's address too, so that Unicorn translates only this one.
    // Not where the next address is outside flash and RAM: Unicorn then
    // reports the failed fetch in this step, and at an end there it would
    // report none in the next.
    uint32_t end = pc + (pair ? 4 : width);
    bool end_inside = end < s.flash.size() || (end >= ram_base && end - ram_base < ram_size);
    s.interrupt = -1;
    // The last argument limits Unicorn to one instruction, and a BL pair counts as one. An end of
    // 0xFFFFFFFF leaves that count as the only limit.
    uc_err err = uc_emu_start(s.uc, pc | (thumb ? 1 : 0),
                              s.options.translate_one && end_inside ? end : 0xFFFFFFFF, 0, 1);
    bool uc_stopped = false;
    auto enter = [&](uint32_t mode, uint32_t vector, uint32_t lr) {
        // The CPSR goes first, so that SPSR and LR land in the new mode's bank. Clearing six bits
        // drops the T bit with the mode, and 0x80 masks IRQs: 0x60000030 becomes 0x6000009B for an
        // undefined instruction.
        s.uc_set(UC_ARM_REG_CPSR, (cpsr & ~0x3Fu) | mode | 0x80);
        s.uc_set(UC_ARM_REG_SPSR, cpsr);
        s.uc_set(UC_ARM_REG_LR, lr);
        s.uc_set(UC_ARM_REG_PC, vector);
    };
    if (err == UC_ERR_INSN_INVALID) {
        enter(0x1B, 0x04, pc + width);
    } else if (err == UC_ERR_OK && s.interrupt == 2) {
        // Exception 2 is the SWI. The return address is the next instruction: 0x102 for a Thumb
        // SWI at 0x100.
        enter(0x13, 0x08, pc + width);
    } else if (err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_FETCH_PROT) {
        uc_stopped = true;
    } else if (err != UC_ERR_OK || s.interrupt != -1) {
        // The interpreter has not run this instruction, so the two sides are now a step apart and
        // the run cannot go on.
        difference = "at " + hex(pc) + " (" + hex(insn) + "): Unicorn: " + uc_strerror(err) +
                     ", exception " + std::to_string(s.interrupt);
        return Step::ran;
    }

    // The interpreter executes the two halves of a BL separately and needs two steps to get where
    // Unicorn is after one.
    emu::interp::Result r = cpu.run(pair ? 2 : 1);
    bool interp_stopped = r.why == emu::interp::Stop::fetch_fault;
    // Unicorn stops in the step that branches to nowhere, the interpreter
    // at the fetch after it.
    if (uc_stopped && !interp_stopped) {
        // One more step makes the interpreter attempt the fetch at which Unicorn has already
        // failed.
        interp_stopped = cpu.run(1).why == emu::interp::Stop::fetch_fault;
    }
    ++s.ran;
    // Worded only for a difference: the step's cost is the comparison.
    auto at = [&] {
        return "at " + hex(pc) + " (" + (thumb ? "Thumb " : "ARM ") + hex(insn) + "): ";
    };
    if (uc_stopped || interp_stopped) {
        if (uc_stopped && interp_stopped) {
            // Stopping at the same place is agreement, and the normal end of a stream; nothing
            // more is compared.
            return Step::both_stopped;
        }
        difference = at() + (uc_stopped ? "only Unicorn" : "only the interpreter") + " stopped";
        return Step::ran;
    }
    // Keeps the first mismatch only, so the report names the earliest register in the order below.
    auto compare = [&](const char* what, uint32_t mine, uint32_t theirs) {
        if (difference.empty() && mine != theirs) {
            difference = at() + what + " is " + hex(mine) + ", Unicorn " + hex(theirs);
        }
    };
    static constexpr std::array<const char*, 16> names = {"r0",  "r1", "r2", "r3", "r4",  "r5",
                                                          "r6",  "r7", "r8", "r9", "r10", "r11",
                                                          "r12", "sp", "lr", "pc"};
    // These are the current mode's registers. A wrong value in another bank is noticed once a mode
    // switch brings it into view.
    for (unsigned i = 0; i < 16; ++i) {
        compare(names[i], cpu.reg(i), s.uc_reg(register_ids[i]));
    }
    compare("CPSR", cpu.cpsr(), s.uc_reg(UC_ARM_REG_CPSR));
    if (has_spsr(cpu.cpsr())) {
        compare("SPSR", cpu.spsr(), s.uc_reg(UC_ARM_REG_SPSR));
    }
    // RAM: where Unicorn stored, after every step; all of it now and then,
    // for a store of the interpreter's that Unicorn did not make.
    std::optional<uint32_t> ram_at;
    for (auto [address, size] : s.ram_writes) {
        if (!ram_at) {
            ram_at = s.ram_difference(address - ram_base, size);
        }
    }
    s.ram_writes.clear();
    // The count goes up only while Unicorn's own stores agree, and the full comparison then starts
    // a new interval.
    if (!ram_at && ++s.steps_since_full_compare >= full_compare_interval) {
        s.steps_since_full_compare = 0;
        ram_at = s.ram_difference(0, ram_size);
    }
    if (difference.empty() && ram_at) {
        uint32_t i = *ram_at;
        difference = at() + "RAM at " + hex(ram_base + i) + " is " + std::to_string(s.ram[i]) +
                     ", Unicorn " + std::to_string(s.uc_ram[i]);
    }
    if (difference.empty() && s.flash_dirty) {
        s.flash_dirty = false;
        if (s.flash != s.uc_flash) {
            difference = at() + "flash differs";
        }
    }
    // Reads are compared by number alone. One from a wrong address gets another value from
    // bus_value and so shows in the register it was loaded into.
    if (difference.empty() && (s.writes != s.uc_writes || s.reads != s.uc_reads)) {
        difference = at() + "bus accesses differ (" + std::to_string(s.writes.size()) +
                     " writes, " + std::to_string(s.reads) + " reads; Unicorn " +
                     std::to_string(s.uc_writes.size()) + ", " + std::to_string(s.uc_reads) + ")";
    }
    // The lists hold one step's stores, unlike the read counters, which run on.
    s.writes.clear();
    s.uc_writes.clear();
    return Step::ran;
}

// `count` includes skipped steps. An empty result means that no difference was found, even if both
// sides stopped early.
std::string Lockstep::run(uint64_t count) {
    std::string difference;
    for (uint64_t i = 0; i < count; ++i) {
        Step st = step(difference);
        if (!difference.empty() || st == Step::both_stopped) {
            break;
        }
    }
    if (difference.empty()) {
        // Catches a stray store made since the last full comparison, which is why the message can
        // name no instruction.
        if (std::optional<uint32_t> i = s_->ram_difference(0, ram_size)) {
            difference = "at the end: RAM at " + hex(ram_base + *i) + " differs";
        }
    }
    return difference;
}

Cpu& Lockstep::cpu() {
    return *s_->cpu;
}
// Steps that both sides ran since the last load(); a BL pair is one of them.
uint64_t Lockstep::ran() const {
    return s_->ran;
}
uint64_t Lockstep::skipped() const {
    return s_->skipped;
}
// One entry for each skipped instruction, in order and with repeats, so callers can count them by
// reason.
const std::vector<std::string>& Lockstep::skip_reasons() const {
    return s_->reasons;
}

} // namespace interp_test
