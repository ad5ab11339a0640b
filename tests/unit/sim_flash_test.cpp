// The simulated flash and the boot ROM's IAP routine: the status of each rule,
// what erase and copy leave in flash, and the bits-only-clear rule.
#include <gtest/gtest.h>

#include <numeric>

#include "sim/chip.h"

namespace {

using namespace sim::iap_status;
using Command = std::array<uint32_t, 5>;

constexpr uint32_t ram = sim::ram_base;
constexpr uint32_t sector26 = 0x7C000;

struct Flash_test : testing::Test {
    sim::Chip chip;
    std::vector<uint8_t> memory = std::vector<uint8_t>(sim::ram_size);

    // Reads the test's RAM; anything outside it is not mapped.
    bool read_ram(uint32_t address, uint8_t* out, uint32_t length) {
        if (address < ram || address - ram > memory.size() ||
            memory.size() - (address - ram) < length) {
            return false;
        }
        std::copy_n(memory.begin() + (address - ram), length, out);
        return true;
    }
    uint32_t call(const Command& command) {
        auto result = chip.iap(
            command, [this](uint32_t a, uint8_t* o, uint32_t n) { return read_ram(a, o, n); });
        return result[0];
    }
};

TEST_F(Flash_test, each_rule_answers_with_its_status) {
    struct Case {
        const char* what;
        std::vector<Command> calls; // the last one's status is checked
        uint32_t status;
    };
    const Case cases[] = {
        {"prepare", {{50, 26, 26}}, cmd_success},
        {"prepare past the last sector", {{50, 26, 27}}, invalid_sector},
        {"prepare first > last", {{50, 5, 4}}, invalid_sector},
        {"erase without prepare", {{52, 26, 26, 58982}}, sector_not_prepared},
        {"erase", {{50, 26, 26}, {52, 26, 26, 58982}}, cmd_success},
        {"erase uses up the prepare",
         {{50, 26, 26}, {52, 26, 26, 58982}, {52, 26, 26, 58982}},
         sector_not_prepared},
        {"erase of a range needs each sector",
         {{50, 25, 25}, {52, 24, 25, 58982}},
         sector_not_prepared},
        {"erase of a bad sector", {{50, 26, 26}, {52, 26, 30, 58982}}, invalid_sector},
        {"copy", {{50, 26, 26}, {51, sector26, ram, 256, 58982}}, cmd_success},
        {"copy uses up the prepare",
         {{50, 26, 26}, {51, sector26, ram, 256, 58982}, {51, sector26 + 256, ram, 256, 58982}},
         sector_not_prepared},
        {"copy without prepare", {{51, sector26, ram, 256, 58982}}, sector_not_prepared},
        {"copy to an unaligned address",
         {{50, 26, 26}, {51, sector26 + 16, ram, 256, 58982}},
         dst_addr_error},
        {"copy from an unaligned address",
         {{50, 26, 26}, {51, sector26, ram + 2, 256, 58982}},
         src_addr_error},
        {"copy of 100 bytes", {{50, 26, 26}, {51, sector26, ram, 100, 58982}}, count_error},
        {"copy of 2048 bytes", {{50, 26, 26}, {51, sector26, ram, 2048, 58982}}, count_error},
        {"copy from outside RAM",
         {{50, 26, 26}, {51, sector26, 0x30000000, 256, 58982}},
         src_addr_not_mapped},
        {"copy running off the end of RAM",
         {{50, 26, 26}, {51, sector26, ram + sim::ram_size - 256, 512, 58982}},
         src_addr_not_mapped},
        {"copy into the boot block",
         {{50, 26, 26}, {51, 0x7D000, ram, 256, 58982}},
         dst_addr_not_mapped},
        {"copy running into the boot block",
         {{50, 26, 26}, {51, 0x7CF00, ram, 512, 58982}},
         dst_addr_not_mapped},
        {"copy across two sectors, one prepared",
         {{50, 26, 26}, {51, 0x7B800, ram, 4096, 58982}},
         sector_not_prepared},
        {"copy across two sectors", {{50, 25, 26}, {51, 0x7B800, ram, 4096, 58982}}, cmd_success},
        {"unknown command", {{99}}, invalid_command},
    };
    for (const Case& c : cases) {
        chip.reset(); // drops preparations
        uint32_t status = 0;
        for (const Command& command : c.calls) {
            status = call(command);
        }
        EXPECT_EQ(status, c.status) << c.what;
    }
}

TEST_F(Flash_test, every_call_is_traced_with_command_and_result) {
    call({50, 26, 26});
    call({51, sector26, ram + 1, 256, 58982});
    auto calls = chip.trace().of(sim::Event::Kind::iap);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].words,
              (std::array<uint32_t, 7>{51, sector26, ram + 1, 256, 58982, src_addr_error, 0}));
    EXPECT_EQ(sim::to_json(calls[0]),
              R"({"cycle":0,"event":"iap","command":[50,26,26,0,0],"result":[0,0]})");
}

TEST_F(Flash_test, erase_fills_the_sectors_and_copy_writes_the_ram) {
    std::iota(memory.begin(), memory.begin() + 512, uint8_t{0});
    auto& flash = chip.flash();
    std::fill(flash.begin() + 0x7B000, flash.begin() + 0x7D000, 0x00);
    ASSERT_EQ(call({50, 26, 26}), cmd_success);
    ASSERT_EQ(call({52, 26, 26, 58982}), cmd_success);
    EXPECT_EQ(flash[0x7BFFF], 0x00) << "sector 25 untouched";
    EXPECT_TRUE(std::all_of(flash.begin() + sector26, flash.begin() + 0x7D000,
                            [](uint8_t b) { return b == 0xFF; }));

    ASSERT_EQ(call({50, 26, 26}), cmd_success);
    ASSERT_EQ(call({51, sector26 + 256, ram, 512, 58982}), cmd_success);
    EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + 512, flash.begin() + sector26 + 256));
    EXPECT_EQ(flash[sector26 + 255], 0xFF);
    EXPECT_EQ(flash[sector26 + 768], 0xFF);
    EXPECT_EQ(chip.read(sector26 + 256 + 4, 4), 0x07060504u) << "flash reads are little-endian";
    EXPECT_TRUE(chip.trace().of(sim::Event::Kind::fault).empty());
}

TEST_F(Flash_test, programming_only_clears_bits_and_raising_one_is_a_fault) {
    auto& flash = chip.flash();
    flash[sector26] = 0xF0;
    memory[0] = 0x3C;
    ASSERT_EQ(call({50, 26, 26}), cmd_success);
    EXPECT_EQ(call({51, sector26, ram, 256, 58982}), cmd_success) << "the chip's answer stands";
    EXPECT_EQ(flash[sector26], 0x30);
    auto faults = chip.trace().of(sim::Event::Kind::fault);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].text.find("0x7C000"), std::string::npos) << faults[0].text;
}

TEST_F(Flash_test, contents_survive_a_reset_but_preparations_do_not) {
    ASSERT_EQ(call({50, 26, 26}), cmd_success);
    ASSERT_EQ(call({51, sector26, ram, 256, 58982}), cmd_success);
    ASSERT_EQ(call({50, 26, 26}), cmd_success);
    chip.reset();
    EXPECT_EQ(chip.read(sector26, 4), 0u);
    EXPECT_EQ(call({52, 26, 26, 58982}), sector_not_prepared);
}

TEST_F(Flash_test, iap_commands_the_chip_has_but_we_do_not_model_are_unmodelled_faults) {
    try {
        call({54});
        FAIL() << "no fault";
    } catch (const sim::Fault& fault) {
        EXPECT_EQ(fault.kind, sim::Fault::Kind::unmodelled);
    }
}

} // namespace
