// The built image's reset code, run on the Unicorn CPU from the reset vector
// to the first instruction of main: per-mode stacks, the mode main runs in,
// the data copy and the zeroing, and the settings block left alone. Nothing
// here touches a peripheral, so no chip model is needed. Skipped while the
// board image is not built (make image).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "image/built_image.h"
#include "support/files.h"

#include <map>
#include <string>
#include <vector>

namespace {

using namespace vane::image_test;

constexpr uint32_t ram_base = 0x40000000, ram_size = 0x8000;
constexpr uint8_t ram_garbage = 0xA5; // what RAM holds before the reset code runs
constexpr uint32_t cpsr_t = 1u << 5, cpsr_f = 1u << 6, cpsr_i = 1u << 7;

uint32_t reg(uc_engine* uc, int id) {
    uint32_t value = 0;
    uc_reg_read(uc, id, &value);
    return value;
}

class Reset_code : public ::testing::Test {
  protected:
    void SetUp() override {
        bin = support::read_bytes(image_dir + "/vane.bin");
        if (bin.empty()) {
            GTEST_SKIP() << "no board image in " << image_dir << " (make image)";
        }
        sym = symbols(image_dir + "/vane.elf");
        for (const char* name : {"main", "_start", "_etext", "_data", "_edata", "__bss_start__",
                                 "__bss_end__", "settings_block"}) {
            ASSERT_TRUE(sym.count(name)) << name;
        }

        ASSERT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), UC_ERR_OK);
        ASSERT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc, 0, 0x80000, UC_PROT_READ | UC_PROT_EXEC), UC_ERR_OK);
        ASSERT_EQ(uc_mem_write(uc, 0, bin.data(), bin.size()), UC_ERR_OK);
        ASSERT_EQ(uc_mem_map(uc, ram_base, ram_size, UC_PROT_ALL), UC_ERR_OK);
        std::vector<uint8_t> garbage(ram_size, ram_garbage);
        ASSERT_EQ(uc_mem_write(uc, ram_base, garbage.data(), garbage.size()), UC_ERR_OK);

        // The last stack pointer seen in each mode, sampled before every
        // instruction of the reset code.
        uc_hook hook;
        ASSERT_EQ(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&sample), this, 0,
                              sym["main"].value - 1),
                  UC_ERR_OK);
    }
    void TearDown() override {
        if (uc) {
            uc_close(uc);
        }
    }

    static void sample(uc_engine* uc, uint64_t, uint32_t, void* self) {
        static_cast<Reset_code*>(self)->stack_by_mode[reg(uc, UC_ARM_REG_CPSR) & 0x1F] =
            reg(uc, UC_ARM_REG_SP);
    }

    // Runs from the reset vector to main's first instruction.
    void run_to_main() {
        ASSERT_EQ(uc_emu_start(uc, 0, sym["main"].value & ~1u, 0, 100000), UC_ERR_OK);
        ASSERT_EQ(reg(uc, UC_ARM_REG_PC), sym["main"].value & ~1u) << "did not reach main";
    }

    std::vector<uint8_t> ram(uint32_t from, uint32_t to) {
        std::vector<uint8_t> bytes(to - from);
        EXPECT_EQ(uc_mem_read(uc, from, bytes.data(), bytes.size()), UC_ERR_OK);
        return bytes;
    }

    std::vector<uint8_t> bin;
    std::map<std::string, Symbol> sym;
    uc_engine* uc = nullptr;
    std::map<uint32_t, uint32_t> stack_by_mode;
};

TEST_F(Reset_code, enters_main_in_thumb_state_on_the_system_stack_with_interrupts_masked) {
    run_to_main();
    uint32_t cpsr = reg(uc, UC_ARM_REG_CPSR);
    EXPECT_EQ(cpsr & 0x1F, 0x1Fu) << "System mode";
    EXPECT_TRUE(cpsr & cpsr_t) << "Thumb state";
    EXPECT_TRUE(cpsr & cpsr_i) << "IRQ masked";
    EXPECT_TRUE(cpsr & cpsr_f) << "FIQ masked";
    EXPECT_EQ(reg(uc, UC_ARM_REG_SP), 0x40000670u);

    // Each mode's stack, carved downward from 0x40000700.
    const std::pair<uint32_t, uint32_t> stacks[] = {
        {0x1B, 0x40000700}, // undefined
        {0x17, 0x400006FC}, // abort
        {0x11, 0x400006F8}, // FIQ
        {0x12, 0x400006F4}, // IRQ, 128 bytes
        {0x13, 0x40000674}, // supervisor
    };
    for (auto [mode, top] : stacks) {
        ASSERT_TRUE(stack_by_mode.count(mode)) << "mode " << std::hex << mode << " never set up";
        EXPECT_EQ(stack_by_mode[mode], top) << "mode " << std::hex << mode;
    }
}

TEST_F(Reset_code, copies_data_zeroes_bss_and_leaves_the_rest_of_ram_alone) {
    run_to_main();
    uint32_t data = sym["_data"].value, edata = sym["_edata"].value, etext = sym["_etext"].value;
    ASSERT_LE(etext + (edata - data), bin.size());
    EXPECT_EQ(ram(data, edata),
              std::vector<uint8_t>(bin.begin() + etext, bin.begin() + etext + (edata - data)));
    std::vector<uint8_t> bss = ram(sym["__bss_start__"].value, sym["__bss_end__"].value);
    EXPECT_EQ(bss, std::vector<uint8_t>(bss.size(), 0));

    // Above the zeroed data up to the stacks, and the settings block: as
    // before the reset code ran.
    std::vector<uint8_t> above = ram(sym["__bss_end__"].value, 0x40000300);
    EXPECT_EQ(above, std::vector<uint8_t>(above.size(), ram_garbage));
    std::vector<uint8_t> settings =
        ram(sym["settings_block"].value, sym["settings_block"].value + 256);
    EXPECT_EQ(settings, std::vector<uint8_t>(settings.size(), ram_garbage));
}

TEST_F(Reset_code, return_from_main_spins_in_place) {
    run_to_main();
    uint32_t lr = reg(uc, UC_ARM_REG_LR);
    EXPECT_EQ(lr & 1, 0u) << "main must return to ARM code";
    // Return as main's bx lr would: back to ARM state at lr.
    uint32_t cpsr = reg(uc, UC_ARM_REG_CPSR) & ~cpsr_t;
    uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr);
    ASSERT_EQ(uc_emu_start(uc, lr, 0, 0, 50), UC_ERR_OK);
    EXPECT_EQ(reg(uc, UC_ARM_REG_PC), lr);
}

} // namespace
