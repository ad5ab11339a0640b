// The interpreter against Unicorn, instruction by instruction: generated
// streams weighted to each encoding class, and the board image.
#include "lockstep.h"
#include "programs.h"

#include "common/elf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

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
    for (unsigned seed = 1; seed <= seeds; ++seed) {
        Program p = generate(GetParam(), seed, items);
        Lockstep l(p.flash);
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
    for (const auto& [why, n] : skips) {
        std::printf("skipped %6llu: %s\n", static_cast<unsigned long long>(n), why.c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, Differential,
                         testing::ValuesIn(every_focus()),
                         [](const testing::TestParamInfo<Focus>& info) {
                             return std::string(focus_name(info.param));
                         });

} // namespace
} // namespace interp_test
