// The board build's unsigned division, compiled for the host and compared with
// the host's own / and % at the edges of its shift-and-subtract loop.
#include <cstdint>

#include <gtest/gtest.h>

extern "C" uint64_t __aeabi_uidivmod(uint32_t dividend, uint32_t divisor);
extern "C" uint32_t __aeabi_uidiv(uint32_t dividend, uint32_t divisor);

namespace {

struct Division {
    uint32_t dividend;
    uint32_t divisor;
};

TEST(Divide, agrees_with_the_host_division) {
    const Division cases[] = {
        {0, 1},
        {0, 10},
        {9, 10},
        {10, 10},
        {11, 10},
        {1023, 10},
        {32767, 10},
        {0xFFFFFFFF, 10},
        {0xFFFFFFFF, 16},
        {0xFFFFFFFF, 1},
        {0xFFFFFFFF, 0xFFFFFFFF},
        {0x80000000, 0x80000000},
        {0x7FFFFFFF, 0x80000000},
        {0xFFFFFFFE, 0x80000001},
        {58982400, 1},
        {58982400, 10},
        {58982400, 100},
        {58982400, 250},
        {58982400, 2047},
        {1u << 31, 3},
    };
    for (const Division d : cases) {
        SCOPED_TRACE(testing::Message() << d.dividend << " / " << d.divisor);
        const uint64_t both = __aeabi_uidivmod(d.dividend, d.divisor);
        EXPECT_EQ(static_cast<uint32_t>(both), d.dividend / d.divisor);
        EXPECT_EQ(static_cast<uint32_t>(both >> 32), d.dividend % d.divisor);
        EXPECT_EQ(__aeabi_uidiv(d.dividend, d.divisor), d.dividend / d.divisor);
    }
}

TEST(Divide, a_zero_divisor_answers_all_ones) {
    EXPECT_EQ(__aeabi_uidivmod(1234, 0), uint64_t{UINT32_MAX});
    EXPECT_EQ(__aeabi_uidiv(0, 0), UINT32_MAX);
}

} // namespace
