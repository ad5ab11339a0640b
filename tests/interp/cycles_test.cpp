// Cycle counts: each instruction class against the ARM7TDMI-S manual's
// instruction cycle timings (S, N and I cycles, code and data in one-cycle
// RAM), and flash fetches against the memory accelerator's rules.
#include "emu/interp/cpu.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <vector>

namespace interp_test {
namespace {

using emu::interp::Cpu;

constexpr uint32_t ram = emu::interp::ram_base;
constexpr uint32_t data = ram + 0x1000;

struct Quiet_bus : emu::interp::Bus {
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t, unsigned, uint32_t) override {}
};

struct Machine {
    std::vector<uint8_t> flash = std::vector<uint8_t>(64 * 1024, 0);
    std::vector<uint8_t> memory = std::vector<uint8_t>(32 * 1024, 0);
    Quiet_bus bus;
    Cpu cpu{{flash, memory}, bus};

    void put(std::vector<uint8_t>& at, uint32_t offset, uint32_t value, unsigned width) {
        std::memcpy(&at.at(offset), &value, width);
    }
    // Code at `address` (RAM or flash), ARM words or Thumb halfwords.
    void load(uint32_t address, const std::vector<uint32_t>& code, bool thumb) {
        unsigned width = thumb ? 2 : 4;
        for (size_t i = 0; i < code.size(); ++i) {
            uint32_t a = address + static_cast<uint32_t>(i) * width;
            if (a >= ram) {
                put(memory, a - ram, code[i], width);
            } else {
                put(flash, a, code[i], width);
            }
        }
        cpu.code_changed(address, static_cast<uint32_t>(code.size()) * width);
        cpu.set_cpsr(0x1F | (thumb ? emu::interp::cpsr_t : 0));
        cpu.set_reg(15, address);
    }
};

struct Timing {
    const char* what;
    bool thumb;
    std::vector<uint32_t> code;
    unsigned steps; // instructions timed (the last ones of `code` run)
    uint64_t s, n, i;
};

// Registers the sequences use: r1 points at data, r2 is 0x12 (the
// multiplier's one-cycle value), r3 a shift of 1, r5 the code's second
// instruction (a branch target), r6-r9 the multipliers of 2, 3, 4 cycles and
// a negative one ending early in the signed forms.
const std::vector<Timing> timings = {
    {"data processing", false, {0xE1A00001}, 1, 1, 0, 0},
    {"data processing, register shift", false, {0xE0810312}, 1, 1, 0, 1},
    {"data processing to the PC", false, {0xE1A0F005}, 1, 2, 1, 0},
    {"data processing to the PC, register shift", false, {0xE1A0F315}, 1, 2, 1, 1},
    {"condition failed", false, {0x01A00001}, 1, 1, 0, 0},
    {"MUL, m = 1", false, {0xE0000291}, 1, 1, 0, 1},
    {"MUL, m = 2", false, {0xE0000691}, 1, 1, 0, 2},
    {"MUL, m = 3", false, {0xE0000791}, 1, 1, 0, 3},
    {"MUL, m = 4", false, {0xE0000891}, 1, 1, 0, 4},
    {"MUL, leading ones: m = 1", false, {0xE0000991}, 1, 1, 0, 1},
    {"MLA, m = 1", false, {0xE0204291}, 1, 1, 0, 2},
    {"SMULL, leading ones: m = 1", false, {0xE0C40991}, 1, 1, 0, 2},
    {"UMULL, leading ones: m = 4", false, {0xE0840991}, 1, 1, 0, 5},
    {"UMLAL, m = 2", false, {0xE0A40691}, 1, 1, 0, 4},
    {"LDR", false, {0xE5910000}, 1, 1, 1, 1},
    {"LDR to the PC", false, {0xE591F000}, 1, 2, 2, 1},
    {"LDRH", false, {0xE1D100B0}, 1, 1, 1, 1},
    {"STR", false, {0xE5810000}, 1, 0, 2, 0},
    {"STRB", false, {0xE5C10000}, 1, 0, 2, 0},
    {"LDM of three", false, {0xE891000D}, 1, 3, 1, 1},
    {"LDM of two with the PC", false, {0xE8918001}, 1, 3, 2, 1},
    {"STM of three", false, {0xE881000D}, 1, 2, 2, 0},
    {"STM of one", false, {0xE8810001}, 1, 0, 2, 0},
    {"SWP", false, {0xE1010090}, 1, 1, 2, 1},
    {"B", false, {0xEAFFFFFF}, 1, 2, 1, 0},
    {"BL", false, {0xEBFFFFFF}, 1, 2, 1, 0},
    {"BX", false, {0xE12FFF15}, 1, 2, 1, 0},
    {"MRS", false, {0xE10F0000}, 1, 1, 0, 0},
    {"MSR", false, {0xE128F000}, 1, 1, 0, 0},
    {"SWI", false, {0xEF000000}, 1, 2, 1, 0},
    {"undefined", false, {0xE7F000F0}, 1, 2, 1, 1},
    {"coprocessor, none there", false, {0xEE000010}, 1, 2, 1, 1},
    {"Thumb shift by an immediate", true, {0x0048}, 1, 1, 0, 0},
    {"Thumb shift by a register", true, {0x4098}, 1, 1, 0, 1},
    {"Thumb MUL, m = 1", true, {0x4350}, 1, 1, 0, 1},
    {"Thumb LDR", true, {0x6808}, 1, 1, 1, 1},
    {"Thumb STR", true, {0x6008}, 1, 0, 2, 0},
    {"Thumb PUSH of three", true, {0xB503}, 1, 2, 2, 0},
    {"Thumb POP of one and the PC", true, {0xBD01}, 1, 3, 2, 1},
    {"Thumb LDMIA of two", true, {0xC903}, 1, 2, 1, 1},
    {"Thumb B", true, {0xE7FF}, 1, 2, 1, 0},
    {"Thumb BEQ not taken", true, {0xD0FF}, 1, 1, 0, 0},
    {"Thumb BNE taken", true, {0xD1FF}, 1, 2, 1, 0},
    {"Thumb BL, both halves", true, {0xF7FF, 0xFFFE}, 2, 3, 1, 0},
    {"Thumb BX", true, {0x4728}, 1, 2, 1, 0},
    {"Thumb hi-register MOV to the PC", true, {0x46AF}, 1, 2, 1, 0},
    {"Thumb SWI", true, {0xDF00}, 1, 2, 1, 0},
};

// A case's words as a test name.
template <typename Case> std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

class Manual_timing : public testing::TestWithParam<Timing> {};

TEST_P(Manual_timing, counts_the_manuals_cycles) {
    const Timing& t = GetParam();
    Machine m;
    m.load(ram, t.code, t.thumb);
    m.put(m.memory, data - ram, ram + 4, 4);
    m.put(m.memory, data - ram + 4, ram + 8, 4);
    const std::vector<std::pair<unsigned, uint32_t>> regs = {
        {1, data},         {2, 0x12},     {3, 1},          {5, ram + (t.thumb ? 3 : 4)},
        {6, 0x1234},       {7, 0x123456}, {8, 0x12345678}, {9, 0xFFFFFF80},
        {13, data + 0x100}};
    for (auto [n, v] : regs) {
        m.cpu.set_reg(n, v);
    }
    ASSERT_EQ(m.cpu.run(t.steps).executed, t.steps);
    const emu::interp::Cycle_counts& c = m.cpu.cycles();
    EXPECT_EQ(c.s, t.s);
    EXPECT_EQ(c.n, t.n);
    EXPECT_EQ(c.i, t.i);
    EXPECT_EQ(c.wait, 0u) << "one-cycle RAM";
}

INSTANTIATE_TEST_SUITE_P(Classes, Manual_timing, testing::ValuesIn(timings), case_name<Timing>);

// Flash fetches through the memory accelerator: (mode, MAMTIM) and code at
// 0x1000, a 128-bit line boundary; the wait states of `steps` instructions.
struct Flash_case {
    const char* what;
    unsigned mode;
    unsigned timing;
    bool thumb;
    std::vector<uint32_t> code;
    unsigned steps;
    uint64_t wait;
};

constexpr uint32_t arm_nop = 0xE1A00000;
constexpr uint32_t thumb_nop = 0x46C0;
const std::vector<uint32_t> arm_line(8, arm_nop);
const std::vector<uint32_t> thumb_line(16, thumb_nop);
// Three nops and a branch back to the first: one line, run round.
const std::vector<uint32_t> arm_loop = {arm_nop, arm_nop, arm_nop, 0xEAFFFFFB};

const std::vector<Flash_case> flash_cases = {
    // Off: every fetch is a flash read of MAMTIM cycles.
    {"off", 0, 4, false, arm_line, 8, 8 * 3},
    // Full, MAMTIM 3: the first line misses (2 waits); the next one was
    // prefetched 3 cycles after, ready before the 4 instructions ran out.
    {"full, sequential ARM", 2, 3, false, arm_line, 8, 2},
    // MAMTIM 7: four ARM instructions take 4 cycles, the prefetch 7: the
    // second line's first fetch waits the other 3.
    {"full, ARM outrunning the prefetch", 2, 7, false, arm_line, 8, 6 + 3},
    // Thumb: eight instructions a line, 8 cycles, the prefetch's 7 hidden.
    {"full, sequential Thumb", 2, 7, true, thumb_line, 16, 6},
    // A loop in one line: full mode keeps the line, each pass hits.
    {"full, a loop in one line", 2, 3, false, arm_loop, 4 * 5, 2},
    // Partial: the branch back is a flash read every pass after the first.
    {"partial, a loop in one line", 1, 3, false, arm_loop, 4 * 5, 2 + 4 * 2},
};

class Memory_accelerator : public testing::TestWithParam<Flash_case> {};

TEST_P(Memory_accelerator, adds_the_wait_states_of_flash_reads) {
    const Flash_case& f = GetParam();
    Machine m;
    m.load(0x1000, f.code, f.thumb);
    m.cpu.set_memory_accelerator(f.mode, f.timing);
    ASSERT_EQ(m.cpu.run(f.steps).executed, f.steps);
    EXPECT_EQ(m.cpu.cycles().wait, f.wait);
}

INSTANTIATE_TEST_SUITE_P(Modes, Memory_accelerator, testing::ValuesIn(flash_cases),
                         case_name<Flash_case>);

// Data reads of flash: the data buffer holds the line in full mode only.
TEST(Memory_accelerator, a_second_read_of_a_flash_line_hits_in_full_mode_only) {
    for (unsigned mode : {1u, 2u}) {
        Machine m;
        // ldr r0, [r1]; ldr r0, [r1, #4], from RAM, r1 at flash 0x2000.
        m.load(ram, {0xE5910000, 0xE5910004}, false);
        m.cpu.set_reg(1, 0x2000);
        m.cpu.set_memory_accelerator(mode, 4);
        m.cpu.run(2);
        EXPECT_EQ(m.cpu.cycles().wait, mode == 2 ? 3u : 6u) << "mode " << mode;
    }
}

// The firmware programs the accelerator by storing to MAMCR and MAMTIM.
TEST(Memory_accelerator, follows_the_firmwares_stores_to_its_registers) {
    Machine m;
    // str r2, [r1]; str r3, [r1, #4] with r1 = MAMCR, r2 = 2 (full), r3 = 3;
    // then eight nops at 0x1000 after a branch there.
    m.load(ram, {0xE5812000, 0xE5813004, 0xE12FFF15}, false);
    m.load(0x1000, arm_line, false);
    m.cpu.set_cpsr(0x1F);
    m.cpu.set_reg(15, ram);
    m.cpu.set_reg(1, emu::interp::mamcr_address);
    m.cpu.set_reg(2, 2);
    m.cpu.set_reg(3, 3);
    m.cpu.set_reg(5, 0x1000);
    m.cpu.run(3 + 8);
    EXPECT_EQ(m.cpu.cycles().wait, 2u);
}

// Turned off from code in flash, in the middle of a line: the fetches after
// the store, in the line already latched, each read the flash again.
TEST(Memory_accelerator, turned_off_mid_line_every_later_fetch_reads_the_flash) {
    Machine m;
    std::vector<uint32_t> code = arm_line;
    code[0] = 0xE5812000; // str r2, [r1], r2 = 0: MAMCR off
    m.load(0x1000, code, false);
    m.cpu.set_reg(1, emu::interp::mamcr_address);
    m.cpu.set_reg(2, 0);
    m.cpu.set_memory_accelerator(2, 3);
    ASSERT_EQ(m.cpu.run(8).executed, 8u);
    EXPECT_EQ(m.cpu.cycles().wait, 2u + 7 * 2);
}

} // namespace
} // namespace interp_test
