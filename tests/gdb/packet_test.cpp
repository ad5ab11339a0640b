// The GDB stub's packet layer: framing and checksums, the escapes of binary
// data, run-length replies, and what a client's broken or oversized packets
// come to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/gdb_packet.h"
#include "gdb/wire.h"

namespace {

using emu::gdb::Input;
using Kind = Input::Kind;

std::vector<Input> read_all(std::string_view bytes) {
    emu::gdb::Reader reader;
    std::vector<Input> out;
    reader.feed(bytes, out);
    return out;
}

struct Read_case {
    const char* name;
    std::string wire;
    std::vector<std::pair<Kind, std::string>> expected;
};

TEST(Gdb_packet, reader_splits_the_stream_into_inputs) {
    const std::string big(emu::gdb::max_packet + 1, 'a');
    const std::string fits(emu::gdb::max_packet, 'a');
    const Read_case cases[] = {
        {"plain packet", "$g#67", {{Kind::packet, "g"}}},
        {"upper-case checksum", "$qC#B4", {{Kind::packet, "qC"}}},
        {"checksum wrong", "$g#68", {{Kind::bad, ""}}},
        {"checksum not hex", "$g#6z", {{Kind::bad, ""}}},
        {"empty packet", "$#00", {{Kind::packet, ""}}},
        {"acks and interrupt between packets",
         "+-\x03",
         {{Kind::ack, ""}, {Kind::nack, ""}, {Kind::interrupt, ""}}},
        {"0x03 inside a packet is data", client_packet("X0,1:\x03"), {{Kind::packet, "X0,1:\x03"}}},
        {"escape undone after the checksum", "$X}]#32", {{Kind::packet, "X}"}}},
        {"escape at the end", "$X}#d5", {{Kind::bad, ""}}},
        {"noise before a packet", "xyz$g#67", {{Kind::packet, "g"}}},
        {"a packet cut short by another", "$m0,$g#67", {{Kind::bad, ""}, {Kind::packet, "g"}}},
        {"two in one read", "$g#67$?#3f", {{Kind::packet, "g"}, {Kind::packet, "?"}}},
        {"longest allowed", client_packet(fits), {{Kind::packet, fits}}},
        {"oversized is refused", client_packet(big), {{Kind::bad, ""}}},
    };
    for (const Read_case& c : cases) {
        std::vector<Input> got = read_all(c.wire);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.expected[i].first) << c.name;
            EXPECT_EQ(got[i].payload, c.expected[i].second) << c.name;
        }
    }
}

TEST(Gdb_packet, a_packet_may_come_a_byte_at_a_time) {
    emu::gdb::Reader reader;
    std::vector<Input> out;
    const std::string wire = "$m40000000,4#51";
    for (size_t i = 0; i + 1 < wire.size(); ++i) {
        reader.feed(wire.substr(i, 1), out);
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(reader.inside());
    }
    reader.feed(wire.substr(wire.size() - 1), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, "m40000000,4");
    EXPECT_FALSE(reader.inside());
}

TEST(Gdb_packet, frame_escapes_and_run_length_encodes) {
    // {payload, body on the wire}
    const std::pair<std::string, std::string> cases[] = {
        {"OK", "OK"},
        {"", ""},
        {"000", "000"},                // three: shorter written out
        {"0000", "0* "},               // 0 and three repeats: ' ' is 3 + 29
        {"00000000", "0*\"00"},        // seven repeats would read '$': five, then two
        {"0000000", "0*\"0"},          // six would read '#'
        {"#$}*", "}\x03}\x04}]}\x0a"}, // the four special bytes escaped
        {"a}}}}", "a}]}]}]}]"},        // escapes are never run-length encoded
        {std::string(98, 'f'), "f*~"}, // the longest count, '~'
        {std::string(99, 'f'), "f*~f"},
    };
    for (const auto& [payload, body] : cases) {
        EXPECT_EQ(emu::gdb::frame(payload), client_packet(body)) << payload;
    }
}

// GDB expands run lengths before it looks at anything else; this is its rule.
std::string expand(std::string_view body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '*' && !out.empty() && i + 1 < body.size()) {
            out.append(static_cast<size_t>(body[i + 1] - 29), out.back());
            ++i;
        } else {
            out.push_back(body[i]);
        }
    }
    return out;
}

TEST(Gdb_packet, every_run_length_comes_back_and_avoids_forbidden_counts) {
    for (size_t n = 1; n < 300; ++n) {
        std::string payload = "x" + std::string(n, '0') + "y";
        std::string wire = emu::gdb::frame(payload);
        std::string body = wire.substr(1, wire.size() - 4);
        for (size_t i = 0; i + 1 < body.size(); ++i) {
            if (body[i] == '*') {
                EXPECT_NE(body[i + 1], '#') << n;
                EXPECT_NE(body[i + 1], '$') << n;
                EXPECT_LE(body[i + 1], '~') << n;
            }
        }
        EXPECT_EQ(expand(body), payload) << n;
    }
}

TEST(Gdb_packet, escaped_bytes_survive_a_round_trip) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    std::vector<Input> got = read_all(emu::gdb::frame(all));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].kind, Kind::packet);
    // No runs in `all`, so only the escapes had to be undone.
    EXPECT_EQ(got[0].payload, all);
}

TEST(Gdb_packet, hex_helpers) {
    EXPECT_EQ(emu::gdb::to_hex(std::string("\x00\xff\x1a", 3)), "00ff1a");
    EXPECT_EQ(emu::gdb::from_hex("00FF1a"), std::string("\x00\xff\x1a", 3));
    EXPECT_FALSE(emu::gdb::from_hex("abc"));
    EXPECT_FALSE(emu::gdb::from_hex("zz"));
    EXPECT_EQ(emu::gdb::parse_hex("40007e80"), 0x40007E80u);
    EXPECT_FALSE(emu::gdb::parse_hex(""));
    EXPECT_FALSE(emu::gdb::parse_hex("100000000"));
    EXPECT_FALSE(emu::gdb::parse_hex("-1"));
}

} // namespace
