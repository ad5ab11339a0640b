// The settings sector: what save_settings asks of the boot ROM, what lands in
// flash, and the start-up load with its blank-sector default.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "unit/firmware_fixture.h"

#include "settings/settings.h"

namespace {

using namespace vane;

constexpr uint32_t sector = 0x7C000;
constexpr uint32_t sector_size = 0x1000;

struct Storage_test : Firmware_test {
    uint8_t* flash_at(uint32_t address) { return chip.flash().data() + address; }

    uint32_t flash_word() {
        uint32_t word = 0;
        for (int i = 3; i >= 0; --i) {
            word = word << 8 | *flash_at(sector + i);
        }
        return word;
    }

    void store(uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            *flash_at(sector + i) = static_cast<uint8_t>(word >> (8 * i));
        }
    }

    std::vector<std::array<uint32_t, 7>> iap_calls() {
        std::vector<std::array<uint32_t, 7>> calls;
        for (const sim::Event& e : events(sim::Event::Kind::iap)) {
            calls.push_back(e.words);
        }
        return calls;
    }
};

// Command words 0-4, then the chip's status and value.
const std::vector<std::array<uint32_t, 7>> save_calls = {
    {50, 26, 26, 0, 0, 0, 0},
    {52, 26, 26, 58982, 0, 0, 0},
    {50, 26, 26, 0, 0, 0, 0},
    {51, 0x7C000, 0x40007E80, 256, 58982, 0, 0},
};

TEST_F(Storage_test, save_rewrites_the_sector_with_the_whole_block) {
    for (int i = 0; i < 256; ++i) {
        settings_block[i] = static_cast<uint8_t>(255 - i);
    }
    settings_word = 0x00A5C3E1;
    // A blank sector, then an earlier, different copy (so the erase has
    // something to undo): every call succeeds either way.
    for (const uint8_t before : {uint8_t{0xFF}, uint8_t{0x00}}) {
        std::fill_n(flash_at(sector), 256, before);
        chip.trace().clear();
        iap_entry = nullptr;
        ASSERT_EQ(run([] { save_settings(); }), Ending::returned);

        EXPECT_EQ(iap_calls(), save_calls) << int{before};
        EXPECT_EQ(reinterpret_cast<uintptr_t>(iap_entry), 0x7FFFFFF1u);
        EXPECT_TRUE(events(sim::Event::Kind::fault).empty());
        const uint8_t little_endian[4] = {0xE1, 0xC3, 0xA5, 0x00};
        EXPECT_TRUE(std::equal(little_endian, little_endian + 4, flash_at(sector)));
        EXPECT_TRUE(std::equal(settings_block + 4, settings_block + 256, flash_at(sector + 4)));
        EXPECT_TRUE(std::all_of(flash_at(sector + 256), flash_at(sector + sector_size),
                                [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F(Storage_test, load_takes_the_stored_word_unless_the_sector_is_blank) {
    struct {
        uint32_t stored;
        uint32_t loaded;
        bool saved;
    } const cases[] = {
        {0xFFFFFFFF, settings_default, true}, // erased
        {0xFF000000, settings_default, true}, // only the top byte marks it blank
        {0x00000000, 0x00000000, false},      {0x0180A0C3, 0x0180A0C3, false},
        {0xFE7FFFFF, 0xFE7FFFFF, false},
    };
    for (const auto& c : cases) {
        chip.trace().clear();
        store(c.stored);
        settings_word = 0x12345678;
        ASSERT_EQ(run([] { load_settings(); }), Ending::returned);
        EXPECT_EQ(settings_word, c.loaded) << std::hex << c.stored;
        EXPECT_EQ(flash_word(), c.loaded) << std::hex << c.stored;
        EXPECT_EQ(iap_calls().size(), c.saved ? 4u : 0u) << std::hex << c.stored;
    }
}

TEST_F(Storage_test, a_stored_zero_word_applies_without_a_fault) {
    store(0);
    ASSERT_EQ(run([] {
                  load_settings();
                  set_flags();
              }),
              Ending::returned);
    for (const Channel& c : channels) {
        EXPECT_EQ(*c.enabled, 0) << c.label;
    }
    EXPECT_EQ(freq, 0);
    EXPECT_EQ(chip.read(0xE0004018, 4), 0u);
}

} // namespace
