// The formatter on its own: what each conversion sends, with the sink capturing
// into a string.
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rprintf.h"

namespace {

using namespace std::string_literals;
using vane::rprintf;

std::string sent;

int capture(int c) {
    sent += static_cast<char>(c);
    return c;
}

struct Format_case {
    const char* name;
    std::function<void()> print;
    std::string expected;
};

struct Rprintf_test : testing::TestWithParam<Format_case> {
    Rprintf_test() {
        sent.clear();
        vane::rprintf_devopen(capture);
    }
};

TEST_P(Rprintf_test, sends_exactly) {
    GetParam().print();
    EXPECT_EQ(sent, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rprintf, Rprintf_test,
    testing::Values(
        Format_case{"zero", [] { rprintf("%d", 0); }, "0"},
        Format_case{"negative", [] { rprintf("%d", -42); }, "-42"},
        Format_case{"most_negative", [] { rprintf("%d", INT_MIN); }, "-2147483648"},
        Format_case{"most_positive_i", [] { rprintf("%i", INT_MAX); }, "2147483647"},
        Format_case{"hex_upper_digits", [] { rprintf("%x", 255); }, "FF"},
        Format_case{"hex_capital_x", [] { rprintf("%X", 0xDEADBEEFu); }, "DEADBEEF"},
        Format_case{"hex_zero_fill", [] { rprintf("%08x", 0xBEEF); }, "0000BEEF"},
        Format_case{"zero_fill", [] { rprintf("%05u", 42); }, "00042"},
        Format_case{"space_fill", [] { rprintf("% 4d", 7); }, "   7"},
        Format_case{"space_is_no_sign_flag", [] { rprintf("% d", 42); }, "42"},
        Format_case{"sign_before_zero_fill", [] { rprintf("%05d", -42); }, "-00042"},
        Format_case{"sign_before_space_fill", [] { rprintf("% 5d", -42); }, "-   42"},
        Format_case{"wider_than_width", [] { rprintf("%03d", 12345); }, "12345"},
        Format_case{"widest_unsigned", [] { rprintf("%09u", UINT_MAX); }, "4294967295"},
        Format_case{"widest_signed", [] { rprintf("% 9d", INT_MIN); }, "-2147483648"},
        Format_case{"width_without_fill_is_text", [] { rprintf("%5d|%d", 9); }, "5d|9"},
        Format_case{"percent", [] { rprintf("%%"); }, "%"},
        Format_case{"unknown_conversion", [] { rprintf("%q%d", 3); }, "q3"},
        Format_case{"lf_gets_cr", [] { rprintf("a\nb"); }, "a\r\nb"},
        Format_case{"cr_lf_gets_second_cr", [] { rprintf("a\r\n"); }, "a\r\r\n"},
        Format_case{"char_lf_gets_cr", [] { rprintf("%c", 10); }, "\r\n"},
        Format_case{"char_low_byte", [] { rprintf("%c%C", 0x141, 'b'); }, "Ab"},
        Format_case{"string", [] { rprintf("<%s>", "one\ntwo"); }, "<one\r\ntwo>"},
        Format_case{"fill_ignored_for_string_and_char", [] { rprintf("%05s%03c", "ab", 'c'); },
                    "abc"},
        Format_case{"unsigned_of_negative", [] { rprintf("%u", -1); }, "4294967295"},
        Format_case{"long_changes_nothing", [] { rprintf("%ld %lu %Lx", -7, 8u, 0xAu); }, "-7 8 A"},
        Format_case{"upper_case_dispatch", [] { rprintf("%D %U %I", -1, 2u, 3); }, "-1 2 3"},
        Format_case{"several", [] { rprintf("%d,%s,%c;", 1, "two", '3'); }, "1,two,3;"}),
    [](const auto& info) { return std::string(info.param.name); });

// A format that stops inside a conversion ends the call there. The format is
// copied into a buffer of exactly its size so that a read past the terminator
// is an overflow the address sanitizer reports.
TEST(Rprintf, format_ending_inside_a_conversion_stops_at_the_terminator) {
    vane::rprintf_devopen(capture);
    for (const char* format : {"x%", "x%0", "x%05", "x%l", "x% ", "x% 7l", "x%0l"}) {
        sent.clear();
        const size_t size = std::strlen(format) + 1;
        auto exact = std::make_unique<char[]>(size);
        std::memcpy(exact.get(), format, size);
        rprintf(exact.get(), 5);
        EXPECT_EQ(sent, "x") << format;
    }
}

// Before rprintf_devopen there is nowhere to send; the text is dropped rather
// than sent through a null sink.
TEST(Rprintf, text_before_a_sink_is_set_is_dropped) {
    sent.clear();
    vane::rprintf_devopen(nullptr);
    rprintf("lost %d\n", 1);
    vane::rprintf_devopen(capture);
    rprintf("kept");
    EXPECT_EQ(sent, "kept");
}

} // namespace
