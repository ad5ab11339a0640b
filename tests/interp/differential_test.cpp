// The interpreter against Unicorn, instruction by instruction: generated
// streams weighted to each encoding class, and the board image.
#include "interp/lockstep.h"
#include "interp/programs.h"

#include "common/elf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

namespace interp_test {
namespace {

constexpr unsigned seeds = 40;
constexpr unsigned items = 300;

std::vector<Focus> every_focus() {
    std::vector<Focus> all;
    for (int f = 0; f < focus_count; ++f) {
        all.push_back(static_cast<Focus>(f));
    }
    return all;
}

class Differential : public testing::TestWithParam<Focus> {};

TEST_P(Differential, every_instruction_matches_unicorn) {
    uint64_t ran = 0;
    std::map<std::string, uint64_t> skips;
    Lockstep l(generate(GetParam(), 0, 0).flash);
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        Program p = generate(GetParam(), seed, items);
        l.load(p.flash);
        l.fill_ram(0, p.ram);
        l.start(p.start);
        std::string difference = l.run(20 * items);
        ASSERT_EQ(difference, "") << "seed " << seed;
        ran += l.ran();
        for (const std::string& why : l.skip_reasons()) {
            ++skips[why];
        }
    }
    // Most of every stream runs: the stops are its ends, not early escapes.
    EXPECT_GT(ran, seeds * items / 2);
    uint64_t skipped = 0;
    for (const auto& [why, n] : skips) {
        skipped += n;
    }
    std::printf("ran %llu instructions, skipped %llu\n", static_cast<unsigned long long>(ran),
                static_cast<unsigned long long>(skipped));
    for (const auto& [why, n] : skips) {
        std::printf("skipped %6llu: %s\n", static_cast<unsigned long long>(n), why.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, Differential, testing::ValuesIn(every_focus()),
                         [](const testing::TestParamInfo<Focus>& info) {
                             return std::string(focus_name(info.param));
                         });

std::vector<uint8_t> image_file() {
    std::ifstream in(VANE_IMAGE, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T> T field(const std::vector<uint8_t>& file, size_t at) {
    T v{};
    if (at + sizeof v > file.size()) {
        throw std::runtime_error("ELF: truncated");
    }
    std::memcpy(&v, &file[at], sizeof v);
    return v;
}

// The value of symbol `name` in a 32-bit little-endian ELF file, or 0.
uint32_t symbol(const std::vector<uint8_t>& file, std::string_view name) {
    auto shoff = field<uint32_t>(file, 0x20);
    auto shentsize = field<uint16_t>(file, 0x2E);
    auto shnum = field<uint16_t>(file, 0x30);
    for (unsigned i = 0; i < shnum; ++i) {
        size_t sh = shoff + size_t{i} * shentsize;
        if (field<uint32_t>(file, sh + 4) != 2) { // SHT_SYMTAB
            continue;
        }
        auto offset = field<uint32_t>(file, sh + 0x10);
        auto size = field<uint32_t>(file, sh + 0x14);
        size_t strtab = shoff + size_t{field<uint32_t>(file, sh + 0x18)} * shentsize;
        auto names = field<uint32_t>(file, strtab + 0x10);
        for (uint32_t at = offset; at + 16 <= offset + size; at += 16) {
            size_t n = names + field<uint32_t>(file, at);
            if (n < file.size() &&
                std::string_view(reinterpret_cast<const char*>(&file[n])) == name) {
                return field<uint32_t>(file, at + 4);
            }
        }
    }
    return 0;
}

std::vector<uint8_t> board_image(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> flash(512 * 1024, 0xFF);
    for (const vane::elf::Segment& s : vane::elf::loadable_segments(file)) {
        if (s.address < flash.size() && s.size <= flash.size() - s.address) {
            std::copy_n(file.begin() + s.offset, s.size, flash.begin() + s.address);
        }
    }
    return flash;
}

// The image from reset, peripherals answering the same made-up values on
// both sides, so that it wanders through its bring-up, menus and loops.
TEST(Board_image, runs_three_million_instructions_as_unicorn_does) {
    std::vector<uint8_t> file = image_file();
    std::vector<uint8_t> flash = board_image(file);
    // The image's busy waits count to thousands; here both sides count to
    // 20, so that the run gets past the bring-up into the board's menus.
    uint32_t busy_wait = symbol(file, "_ZN4vane9busy_waitEm") & ~1u;
    ASSERT_NE(busy_wait, 0u);
    Lockstep l(flash, {.flash_size = 512 * 1024, .boot_rom = true});
    l.fill_ram(0, std::vector<uint8_t>(32 * 1024, 0xA5));
    Start_state s;
    s.cpsr = 0xD3;
    l.start(s);
    constexpr uint64_t count = 3'000'000;
    std::set<uint32_t> visited;
    std::string difference;
    for (uint64_t i = 0; i < count && difference.empty(); ++i) {
        uint32_t pc = l.cpu().reg(15);
        visited.insert(pc);
        if (pc == busy_wait && l.cpu().reg(0) > 20) {
            l.set_reg(0, 20);
        }
        ASSERT_EQ(l.step(difference), Lockstep::Step::ran);
    }
    EXPECT_EQ(difference, "");
    EXPECT_EQ(l.skipped(), 0u);
    // Well past the start-up code: the bring-up, the boot window, the menus.
    EXPECT_GT(visited.size(), 500u);
}

} // namespace
} // namespace interp_test
