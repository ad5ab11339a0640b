// The terminal view's rendering and key handling, without a terminal.
#include "emu/console.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Chunk {
    int uart;
    std::string bytes;
};

struct Render_case {
    const char* name;
    std::vector<Chunk> chunks;
    std::string shown;
};

TEST(Console, shows_each_port_tagged_text_as_is_and_other_bytes_in_hex) {
    const std::vector<Render_case> cases{
        {"text keeps its line breaks",
         {{1, "UART0 setup...\r\n1) View\r\n"}},
         "[uart1] UART0 setup...\r\n1) View\r\n"},
        {"a port change mid-line starts a new tagged line",
         {{0, "ab"}, {1, "cd"}, {0, "\r\n"}},
         "[uart0] ab\r\n[uart1] cd\r\n[uart0] \r\n"},
        {"the same port in later chunks is not tagged again",
         {{0, "ab"}, {0, "cd"}},
         "[uart0] abcd"},
        {"binary frames are one per line, bytes in hex",
         {{1, std::string("A\x00\x01\x02\x00Z", 6)}, {1, std::string("A\x00\x02\x01\xFFZ", 6)}},
         "[uart1] A<00><01><02><00>Z\r\nA<00><02><01><FF>Z"},
        {"an ASCII frame stays on its line",
         {{0, "A\t7\t512\tZ\n\rA\t8\t"}},
         "[uart0] A\t7\t512\tZ\n\rA\t8\t"},
        {"printable text after Z is not split", {{0, "ZAP"}}, "[uart0] ZAP"},
    };
    for (const Render_case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::Console console(1, false);
        std::string shown;
        for (const Chunk& chunk : c.chunks)
            shown += console.render(chunk.uart, chunk.bytes);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(Console, dims_tags_and_hex_only_with_colour) {
    emu::Console console(1, true);
    EXPECT_EQ(console.render(0, "a\x01"), "\x1b[2m[uart0] \x1b[0ma\x1b[2m<01>\x1b[0m");
}

struct Key_case {
    const char* name;
    std::string typed;
    std::string sent;
    bool quit;
};

TEST(Console, keys_go_to_the_board_until_the_quit_sequence) {
    const std::vector<Key_case> cases{
        {"plain keys pass", " 19x", " 19x", false},
        {"Ctrl-] then q quits", "1\x1dq2", "1", true},
        {"Ctrl-] twice sends one", "\x1d\x1d", "\x1d", false},
        {"Ctrl-] then another key sends that key",
         "\x1d"
         "5",
         "5", false},
        {"Ctrl-C twice quits", "\x03\x03", "", true},
        {"a key between two Ctrl-C keeps running",
         "\x03"
         "a\x03",
         "a", false},
    };
    for (const Key_case& c : cases) {
        SCOPED_TRACE(c.name);
        emu::Console console(1, false);
        EXPECT_EQ(console.filter_keys(c.typed), c.sent);
        EXPECT_EQ(console.quit_requested(), c.quit);
    }
}

} // namespace
