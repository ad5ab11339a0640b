// The interpreter's own paths that no lock-step run reaches: interrupts,
// aborts, stops from the bus, breakpoints, cycle limits and code changes.
#include "emu/interp/cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace interp_test {
namespace {

using emu::interp::Cpu;
using emu::interp::Mode;
using emu::interp::Stop;

constexpr uint32_t ram = emu::interp::ram_base;
constexpr uint32_t device = 0xE0000000; // outside RAM and flash: the bus
constexpr uint32_t arm_nop = 0xE1A00000;

struct Test_bus : emu::interp::Bus {
    std::function<void(uint32_t)> on_read;
    std::vector<uint32_t> writes;
    uint32_t read(uint32_t address, unsigned) override {
        if (on_read) {
            on_read(address);
        }
        return 0x5A5A5A5A;
    }
    void write(uint32_t address, unsigned, uint32_t) override { writes.push_back(address); }
};

class Cpu_test : public testing::Test {
  protected:
    std::vector<uint8_t> flash = std::vector<uint8_t>(64 * 1024, 0);
    std::vector<uint8_t> memory = std::vector<uint8_t>(32 * 1024, 0);
    Test_bus bus;
    Cpu cpu{{flash, memory}, bus};

    void put(uint32_t address, uint32_t value, unsigned width = 4) {
        if (address >= ram) {
            std::memcpy(&memory.at(address - ram), &value, width);
        } else {
            std::memcpy(&flash.at(address), &value, width);
        }
    }
    // ARM code at `address`, the CPU there in system mode, interrupts enabled.
    void code(uint32_t address, const std::vector<uint32_t>& words) {
        for (size_t i = 0; i < words.size(); ++i) {
            put(address + static_cast<uint32_t>(i) * 4, words[i]);
        }
        cpu.code_changed(address, static_cast<uint32_t>(words.size()) * 4);
        cpu.set_cpsr(0x1F);
        cpu.set_reg(15, address);
    }
};

TEST_F(Cpu_test, reset_enters_supervisor_mode_in_arm_state_with_interrupts_masked) {
    cpu.set_cpsr(0x3F);
    cpu.set_reg(15, 0x1234);
    cpu.reset();
    EXPECT_EQ(cpu.cpsr(), 0xD3u);
    EXPECT_EQ(cpu.reg(15), 0u);
}

TEST_F(Cpu_test, an_irq_enters_its_mode_between_instructions_and_returns_with_subs) {
    code(0x100, {arm_nop, arm_nop});
    code(0x18, {0xE25EF004}); // subs pc, lr, #4
    cpu.set_cpsr(0x2000001F);
    cpu.set_reg(15, 0x100);
    cpu.run(1);
    cpu.set_irq(true);
    ASSERT_EQ(cpu.run(0).executed, 0u);
    EXPECT_EQ(cpu.reg(15), 0x18u);
    EXPECT_EQ(cpu.cpsr() & 0xFF, 0x92u);
    EXPECT_EQ(cpu.spsr(), 0x2000001Fu);
    EXPECT_EQ(cpu.reg(14), 0x108u) << "the next instruction + 4";
    cpu.set_irq(false);
    cpu.run(1);
    EXPECT_EQ(cpu.reg(15), 0x104u);
    EXPECT_EQ(cpu.cpsr(), 0x2000001Fu);
}

TEST_F(Cpu_test, a_masked_irq_waits_and_fiq_goes_first) {
    code(0x100, {0xE321F01F, arm_nop, arm_nop}); // msr cpsr_c, #0x1f (unmask both)
    cpu.set_cpsr(0xDF);
    cpu.set_reg(15, 0x100);
    cpu.set_irq(true);
    cpu.set_fiq(true);
    cpu.run(1); // the MSR: both lines seen once it unmasks them
    EXPECT_EQ(cpu.reg(15), 0x1Cu);
    EXPECT_EQ(cpu.cpsr() & 0xFF, 0xD1u) << "FIQ masks FIQ and IRQ";
    EXPECT_EQ(cpu.banked(Mode::fiq, 14), 0x108u);
}

TEST_F(Cpu_test, an_irq_in_thumb_state_returns_to_the_next_instruction) {
    put(0x200, 0x46C0, 2); // nop
    put(0x202, 0x46C0, 2);
    cpu.code_changed(0x200, 4);
    code(0x18, {0xE25EF004});
    cpu.set_cpsr(0x3F);
    cpu.set_reg(15, 0x200);
    cpu.run(1);
    cpu.set_irq(true);
    cpu.run(0);
    EXPECT_EQ(cpu.cpsr() & 0xFF, 0x92u) << "ARM state";
    cpu.set_irq(false);
    cpu.run(1);
    EXPECT_EQ(cpu.reg(15), 0x202u);
    EXPECT_EQ(cpu.cpsr(), 0x3Fu);
}

// Any data-processing instruction with S that writes r15 returns from the
// exception (Unicorn's core takes only SUBS and MOVS so, which the lock-step
// runs therefore skip): the SPSR back in the CPSR, the banks of the mode
// returned to.
TEST_F(Cpu_test, every_flag_setting_write_to_the_pc_returns_from_the_exception) {
    struct Case {
        uint32_t mode;
        uint32_t insn;
    };
    const Case cases[] = {
        {0x11, 0xE01EF00E}, // FIQ: ands pc, lr, lr
        {0x12, 0xE0F9F00E}, // IRQ: rscs pc, r9, lr (r9 0, C set)
        {0x13, 0xE2BEF000}, // SVC: adcs pc, lr, #0 (C clear)
    };
    for (const Case& k : cases) {
        code(0x100, {k.insn});
        cpu.set_reg(8, 0x88);
        cpu.set_reg(13, 0x1300);
        cpu.set_cpsr(0xC0 | k.mode | (k.mode == 0x12 ? emu::interp::cpsr_c : 0));
        if (k.mode == 0x11) {
            cpu.set_reg(8, 0xF8); // FIQ's own r8
        }
        cpu.set_reg(9, 0);
        cpu.set_reg(13, 0xF13);
        cpu.set_reg(14, 0x200);
        cpu.set_spsr(0x6000001F);
        cpu.set_reg(15, 0x100);
        cpu.run(1);
        EXPECT_EQ(cpu.cpsr(), 0x6000001Fu) << std::hex << k.insn;
        EXPECT_EQ(cpu.reg(15), 0x200u) << std::hex << k.insn;
        EXPECT_EQ(cpu.reg(13), 0x1300u) << "System mode's r13 after " << std::hex << k.insn;
        EXPECT_EQ(cpu.reg(8), 0x88u) << "System mode's r8 after " << std::hex << k.insn;
    }
}

TEST_F(Cpu_test, an_aborted_load_leaves_its_register_and_enters_the_data_abort) {
    code(0x100, {0xE5910000}); // ldr r0, [r1]
    cpu.set_reg(0, 7);
    cpu.set_reg(1, device);
    bus.on_read = [&](uint32_t) { cpu.abort_access(); };
    cpu.run(1);
    EXPECT_EQ(cpu.reg(0), 7u);
    EXPECT_EQ(cpu.reg(15), 0x10u);
    EXPECT_EQ(cpu.cpsr() & 0xFF, 0x97u);
    EXPECT_EQ(cpu.reg(14), 0x108u) << "the aborted instruction + 8";
}

TEST_F(Cpu_test, an_aborted_ldm_writes_no_register_after_the_abort) {
    code(0x100, {0xE8B1000C}); // ldmia r1!, {r2, r3}
    cpu.set_reg(1, device);
    cpu.set_reg(2, 2);
    cpu.set_reg(3, 3);
    bus.on_read = [&](uint32_t address) {
        if (address == device + 4) {
            cpu.abort_access();
        }
    };
    cpu.run(1);
    EXPECT_EQ(cpu.banked(Mode::system, 2), 0x5A5A5A5Au);
    EXPECT_EQ(cpu.banked(Mode::system, 3), 3u);
    EXPECT_EQ(cpu.banked(Mode::system, 1), device + 8) << "the base written back";
    EXPECT_EQ(cpu.reg(15), 0x10u);
}

TEST_F(Cpu_test, a_fetch_outside_memory_stops_or_takes_the_prefetch_abort) {
    code(0x100, {0xE12FFF11}); // bx r1
    cpu.set_reg(1, device);
    emu::interp::Result r = cpu.run(5);
    EXPECT_EQ(r.why, Stop::fetch_fault);
    EXPECT_EQ(r.pc, device);
    EXPECT_EQ(r.executed, 1u);

    Cpu aborting({flash, memory}, bus, {.abort_on_bad_fetch = true});
    aborting.set_cpsr(0x1F);
    aborting.set_reg(15, device);
    aborting.run(1);
    EXPECT_EQ(aborting.reg(15), 0x0Cu);
    EXPECT_EQ(aborting.cpsr() & 0xFF, 0x97u);
    EXPECT_EQ(aborting.reg(14), device + 4);
}

TEST_F(Cpu_test, a_stop_requested_by_the_bus_ends_the_run_after_that_instruction) {
    code(0x100, {arm_nop, 0xE5910000, arm_nop, arm_nop}); // ldr r0, [r1] second
    cpu.set_reg(1, device);
    uint32_t reader = 0;
    bus.on_read = [&](uint32_t) {
        reader = cpu.instruction_address();
        cpu.request_stop();
    };
    emu::interp::Result r = cpu.run(100);
    EXPECT_EQ(reader, 0x104u);
    EXPECT_EQ(r.why, Stop::requested);
    EXPECT_EQ(r.executed, 2u);
    EXPECT_EQ(r.pc, 0x108u);
    EXPECT_EQ(cpu.reg(0), 0x5A5A5A5Au);
}

TEST_F(Cpu_test, a_breakpoint_stops_before_its_instruction_but_not_where_the_run_starts) {
    code(0x100, {arm_nop, arm_nop, arm_nop, arm_nop});
    std::vector<uint32_t> points = {0x100, 0x108};
    cpu.set_breakpoints(points);
    emu::interp::Result r = cpu.run(100);
    EXPECT_EQ(r.why, Stop::breakpoint);
    EXPECT_EQ(r.pc, 0x108u);
    EXPECT_EQ(r.executed, 2u);
    EXPECT_EQ(cpu.run(1).executed, 1u) << "resumes from the breakpoint";
}

TEST_F(Cpu_test, a_cycle_limit_stops_at_the_first_instruction_boundary_past_it) {
    code(ram, {arm_nop, 0xE5910000, arm_nop, arm_nop}); // ldr: 3 cycles
    cpu.set_reg(1, ram + 0x100);
    emu::interp::Result r = cpu.run(100, 2);
    EXPECT_EQ(r.why, Stop::cycles);
    EXPECT_EQ(r.executed, 2u);
    EXPECT_EQ(cpu.cycles().total(), 4u);
}

TEST_F(Cpu_test, a_store_over_code_in_ram_runs_the_new_instruction) {
    // A loop that runs `add r0, r0, #1` then overwrites it with `add r0, r0, #16`.
    code(ram, {0xE2800001, 0xE5812000, 0xEAFFFFFC});
    cpu.set_reg(1, ram);
    cpu.set_reg(2, 0xE2800010);
    cpu.set_reg(0, 0);
    cpu.run(4);
    EXPECT_EQ(cpu.reg(0), 1u + 16u);
}

TEST_F(Cpu_test, code_changed_drops_the_decoded_flash_instruction) {
    code(0x100, {0xE2800001}); // add r0, r0, #1
    cpu.set_reg(0, 0);
    cpu.run(1);
    put(0x100, 0xE2800010);
    cpu.code_changed(0x100, 4);
    cpu.set_reg(15, 0x100);
    cpu.run(1);
    EXPECT_EQ(cpu.reg(0), 17u);
}

TEST_F(Cpu_test, stores_outside_ram_go_to_the_bus_even_over_flash) {
    code(ram, {0xE5812000, 0xE5832000}); // str r2, [r1]; str r2, [r3]
    cpu.set_reg(1, 0x200);
    cpu.set_reg(3, device + 0x40);
    cpu.run(2);
    EXPECT_EQ(bus.writes, (std::vector<uint32_t>{0x200, device + 0x40}));
}

// Unaligned accesses, where Unicorn is no reference: the ARM7TDMI's answers.
TEST_F(Cpu_test, unaligned_accesses_rotate_or_align_as_on_the_arm7tdmi) {
    struct Case {
        uint32_t insn;
        uint32_t address; // in r1
        uint32_t expected;
    };
    // RAM at 0x40000100: 11 22 33 44 85 66 77 88
    const std::vector<Case> cases = {
        {0xE5910000, ram + 0x101, 0x11443322}, // ldr r0, [r1]: the word rotated by 8
        {0xE5910000, ram + 0x103, 0x33221144},
        {0xE1D100B0, ram + 0x101, 0x11000022}, // ldrh r0, [r1]: the halfword rotated by 8
        {0xE1D100F0, ram + 0x103, 0x00000044}, // ldrsh r0, [r1]: the signed byte
        {0xE1D100F0, ram + 0x104, 0x00006685}, // ldrsh aligned: the halfword
        {0xE1D100D0, ram + 0x104, 0xFFFFFF85}, // ldrsb r0, [r1]
        {0xE8910001, ram + 0x106, 0x88776685}, // ldmia r1, {r0}: the base aligned
    };
    for (const Case& k : cases) {
        const std::vector<uint8_t> bytes = {0x11, 0x22, 0x33, 0x44, 0x85, 0x66, 0x77, 0x88};
        std::copy(bytes.begin(), bytes.end(), memory.begin() + 0x100);
        code(ram, {k.insn});
        cpu.set_reg(1, k.address);
        cpu.run(1);
        EXPECT_EQ(cpu.reg(0), k.expected) << std::hex << k.insn << " at " << k.address;
    }
    code(ram, {0xE5812000}); // str r2, [r1] at an odd address: stored aligned
    cpu.set_reg(1, ram + 0x203);
    cpu.set_reg(2, 0xCAFEF00D);
    cpu.run(1);
    uint32_t stored = 0;
    std::memcpy(&stored, &memory[0x200], 4);
    EXPECT_EQ(stored, 0xCAFEF00Du);
}

// One run through BX into Thumb code and an IRQ back to ARM, with no stop
// at branches: each instruction is run in the state it was fetched in.
TEST_F(Cpu_test, a_run_follows_changes_of_state_without_stopping) {
    code(0x18, {0xE25EF004});                                             // subs pc, lr, #4
    code(0x100, {0xE28F1001, 0xE12FFF11});                                // add r1, pc, #1; bx r1
    const std::vector<uint16_t> thumb = {0x2207, 0x3201, 0x3201, 0xE7FE}; // movs, adds, adds, b .
    for (size_t i = 0; i < thumb.size(); ++i) {
        put(0x108 + static_cast<uint32_t>(i) * 2, thumb[i], 2);
    }
    cpu.code_changed(0x108, 8);
    ASSERT_EQ(cpu.run(4).executed, 4u);
    EXPECT_EQ(cpu.reg(2), 8u);
    cpu.set_irq(true);
    cpu.run(1); // the IRQ's return: back in Thumb at the next instruction
    cpu.set_irq(false);
    EXPECT_EQ(cpu.run(3).executed, 3u);
    EXPECT_EQ(cpu.reg(2), 9u);
    EXPECT_EQ(cpu.reg(15), 0x10Eu) << "at b .";
    EXPECT_EQ(cpu.cpsr() & 0xFF, 0x3Fu);
}

// The board's way of running: block after block, as a loop of run(n) would,
// through a branch back, an IRQ taken at a block's start and a change to
// Thumb state; the run ends where the listener says.
TEST_F(Cpu_test, run_blocks_goes_as_a_loop_of_runs_and_stops_where_told) {
    code(0x18, {0xE25EF004}); // subs pc, lr, #4
    code(0x100, {0xE3A00005, 0xE2500001, 0x1AFFFFFD, 0xE28F1001, 0xE12FFF11});
    for (uint32_t at = 0x114; at < 0x11E; at += 2) { // movs r2, #7; adds r2, #1 ...; b .
        put(at, at == 0x114 ? 0x2207u : at == 0x11C ? 0xE7FEu : 0x3201u, 2);
    }
    cpu.code_changed(0x114, 10);
    using Start = std::pair<uint32_t, bool>;
    struct Listener : emu::interp::Blocks {
        Cpu* cpu = nullptr;
        std::vector<Start> starts;
        uint64_t block_starts(uint32_t pc, bool thumb) override {
            starts.emplace_back(pc, thumb);
            cpu->set_irq(starts.size() == 4); // one IRQ, seen at that block's start
            return starts.size() > 14 ? 0 : 3;
        }
    };
    auto run_both_ways = [&](bool by_blocks) {
        std::vector<uint8_t> own_flash = flash;
        std::vector<uint8_t> own_ram = memory;
        Cpu c({own_flash, own_ram}, bus, {.stop_at_branches = true});
        c.set_cpsr(0x1F);
        c.set_reg(15, 0x100);
        Listener listener;
        listener.cpu = &c;
        uint64_t executed = 0;
        if (by_blocks) {
            emu::interp::Result r = c.run_blocks(listener);
            EXPECT_EQ(r.why, Stop::requested);
            executed = r.executed;
        } else {
            while (uint64_t n = listener.block_starts(c.reg(15), (c.cpsr() & 0x20) != 0)) {
                executed += c.run(n).executed;
            }
        }
        EXPECT_EQ(executed, c.instructions());
        return std::tuple{listener.starts, c.reg(0),           c.reg(2),
                          c.cpsr(),        c.cycles().total(), c.instructions()};
    };
    auto by_blocks = run_both_ways(true);
    EXPECT_EQ(by_blocks, run_both_ways(false));
    const std::vector<Start>& starts = std::get<0>(by_blocks);
    EXPECT_TRUE(std::find(starts.begin(), starts.end(), Start{0x18, false}) != starts.end())
        << "the IRQ's vector starts a block";
    EXPECT_EQ(starts.back(), (Start{0x11C, true})) << "in Thumb state at the end";
}

} // namespace
} // namespace interp_test
