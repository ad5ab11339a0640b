// The boot ROM's serial boot loader: the handshake, each command's return
// codes from one table, the uuencoded transfers with their checksums and
// resends, programming flash through it, and the loop that serves it on
// UART0 (line rate, Set Baud Rate, Go).
#include <gtest/gtest.h>

#include "sim/flash_map.h"
#include "sim/isp.h"
#include "support/uuencode.h"

namespace {

using support::uu_blocks;
using support::uu_bytes;
using support::uu_line;

constexpr uint32_t buffer = sim::ram_base + 0x200; // where programming tools put their data
constexpr std::string_view crlf = "\r\n";

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    }
    return bytes;
}

struct Isp_test : testing::Test {
    sim::Chip chip;
    std::vector<uint8_t> memory = std::vector<uint8_t>(sim::ram_size);
    sim::Isp_handler isp{chip, memory};

    Isp_test() { isp.reset(); }

    std::string send(std::string_view bytes) {
        for (char c : bytes) {
            isp.receive(static_cast<uint8_t>(c));
        }
        return isp.take_output();
    }
    std::string say(std::string_view line) { return send(std::string(line) + "\r\n"); }
    // The handshake a programming tool does, echo then switched off.
    void synchronize() {
        send("?");
        say("Synchronized");
        say("14746");
        ASSERT_EQ(say("A 0"), "A 0\r\n0\r\n");
    }
    bool flash_erased() {
        const auto& f = chip.flash();
        return std::all_of(f.begin(), f.end(), [](uint8_t b) { return b == 0xFF; });
    }
};

TEST_F(Isp_test, handshake_as_the_manual_gives_it) {
    EXPECT_EQ(send("x\r\n\x00 "), "") << "nothing but '?' starts the handshake";
    EXPECT_EQ(send("?"), "Synchronized\r\n");
    EXPECT_EQ(say("Synchronized"), "Synchronized\r\nOK\r\n");
    EXPECT_EQ(say("14746"), "14746\r\nOK\r\n");
    EXPECT_EQ(say("J"), "J\r\n0\r\n196389\r\n") << "echo is on until A 0";
    EXPECT_EQ(say("A 0"), "A 0\r\n0\r\n");
    EXPECT_EQ(say("J"), "0\r\n196389\r\n");
    EXPECT_EQ(say("A 1"), "0\r\n");
    EXPECT_EQ(say("K"), "K\r\n0\r\n2\r\n12\r\n");
}

TEST_F(Isp_test, a_failed_handshake_waits_for_another_question_mark) {
    struct Case {
        const char* what;
        std::vector<std::string> lines; // after the first "?"
    };
    const Case cases[] = {
        {"misspelt reply", {"Synchronised"}},
        {"a second ? in the reply", {"?Synchronized"}},
        {"crystal not a number", {"Synchronized", "14.746"}},
        {"crystal empty", {"Synchronized", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        isp.reset();
        send("?");
        for (const std::string& line : c.lines) {
            say(line);
        }
        EXPECT_EQ(say("J"), "") << "not yet in the command handler";
        EXPECT_EQ(send("?"), "Synchronized\r\n");
    }
}

// Every command's codes from a fresh, synchronized, locked loader.
TEST_F(Isp_test, each_command_answers_with_the_manuals_code) {
    struct Case {
        const char* what;
        std::vector<const char*> before; // answers not checked
        const char* line;
        std::string answer;
    };
    const Case cases[] = {
        {"unknown letter", {}, "X 1 2", "1"},
        {"lower case", {}, "j", "1"},
        {"two letters", {}, "JJ", "1"},
        {"garbage bytes", {}, "\x01\x7F\xFF", "1"},
        {"too many parameters", {}, "J 1", "12"},
        {"too few parameters", {}, "P 0", "12"},
        {"parameter not decimal", {}, "P 0x1 2", "12"},
        {"negative parameter", {}, "P -1 2", "12"},
        {"parameter past 32 bits", {}, "W 4294967296 4", "12"},
        {"spaces between words", {}, "P  3   4", "0"},
        {"a cut line is what is left",
         {},
         "JJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJJ",
         "1"},

        {"part id", {}, "J", "0\r\n196389"},
        {"boot code version", {}, "K", "0\r\n2\r\n12"},

        {"unlock", {}, "U 23130", "0"},
        {"unlock with a wrong code", {}, "U 23131", "16"},
        {"unlock without a code", {}, "U", "12"},

        {"echo setting 2", {}, "A 2", "12"},
        {"baud rate", {}, "B 57600 1", "0"},
        {"baud rate not offered", {}, "B 115201 1", "17"},
        {"stop bits 3", {}, "B 115200 3", "18"},

        {"copy locked", {}, "C 0 1073742336 256", "15"},
        {"erase locked", {}, "E 0 0", "15"},
        {"go locked", {}, "G 0 A", "15"},
        {"a bad line is a parameter error before the lock", {}, "E 0", "12"},
        {"prepare needs no unlock", {}, "P 0 26", "0"},
        {"prepare the boot block", {}, "P 0 27", "7"},
        {"prepare backwards", {}, "P 5 4", "7"},
        {"erase unprepared", {"U 23130"}, "E 3 3", "9"},
        {"erase a bad sector", {"U 23130", "P 3 3"}, "E 3 27", "7"},
        {"copy unprepared", {"U 23130"}, "C 4096 1073742336 256", "9"},
        {"copy to an unaligned address", {"U 23130", "P 1 1"}, "C 4100 1073742336 256", "3"},
        {"copy from an unaligned address", {"U 23130", "P 1 1"}, "C 4096 1073742338 256", "2"},
        {"copy a count not offered", {"U 23130", "P 1 1"}, "C 4096 1073742336 300", "6"},
        {"copy into the boot block", {"U 23130", "P 26 26"}, "C 512000 1073742336 256", "5"},
        {"copy from flash", {"U 23130", "P 1 1"}, "C 4096 0 256", "4"},

        {"write to RAM", {}, "W 1073742336 4", "0"},
        {"write to RAM unaligned", {}, "W 1073742338 4", "13"},
        {"write to RAM, count not a multiple of 4", {}, "W 1073742336 6", "6"},
        {"write to flash", {}, "W 0 4", "14"},
        {"write past the end of RAM", {}, "W 1073774588 8", "14"},
        {"write wrapping round", {}, "W 4294967292 8", "14"},
        {"write into the loader's work area", {}, "W 1073742332 8", "14"},
        {"write just below the loader's work area", {}, "W 1073741824 288", "0"},
        {"write into the loader's stack", {}, "W 1073774296 12", "14"},
        {"write just below the loader's stack", {}, "W 1073774296 8", "0"},
        {"write of nothing", {}, "W 1073742336 0", "0"},

        {"read memory unaligned", {}, "R 2 4", "13"},
        {"read memory, count not a multiple of 4", {}, "R 0 5", "6"},
        {"read past the end of flash", {}, "R 524284 8", "14"},
        {"read peripherals", {}, "R 3758145536 4", "14"},
        {"read the last word of RAM", {}, "R 1073774588 4", "0\r\n$_____P``\r\n1020"},
        {"read the boot block's vector", {}, "R 0 4", "0\r\n$&/\"?Y0``\r\n652"},

        {"blank check of erased sectors", {}, "I 1 26", "0"},
        {"blank check of sector 0 sees the boot vectors", {}, "I 0 0", "8\r\n0\r\n3852464152"},
        {"blank check backwards", {}, "I 3 2", "7"},
        {"blank check of the boot block", {}, "I 26 27", "7"},

        {"compare equal", {}, "M 4096 8192 4096", "0"},
        {"compare unequal", {}, "M 60 64 8", "10\r\n0"},
        {"compare unaligned", {}, "M 4098 8192 4", "13"},
        {"compare, count not a multiple of 4", {}, "M 4096 8192 2", "6"},
        {"compare past the end of flash", {}, "M 524284 0 8", "14"},

        {"go", {"U 23130"}, "G 0 A", "0"},
        {"go thumb", {"U 23130"}, "G 256 T", "0"},
        {"go unaligned for ARM", {"U 23130"}, "G 2 A", "13"},
        {"go unaligned for Thumb", {"U 23130"}, "G 257 T", "13"},
        {"go with a bad mode", {"U 23130"}, "G 0 X", "12"},
        {"go into the boot block", {"U 23130"}, "G 512000 A", "14"},
        {"go to RAM", {"U 23130"}, "G 1073742336 A", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(memory.begin(), memory.end(), 0xFF);
        chip.reset();
        isp.reset();
        synchronize();
        for (const char* line : c.before) {
            say(line);
        }
        EXPECT_EQ(say(c.line), c.answer + std::string(crlf));
        EXPECT_TRUE(flash_erased()) << "no case programs flash";
    }
}

TEST_F(Isp_test, set_baud_rate_and_go_are_handed_to_the_caller) {
    synchronize();
    say("B 38400 2");
    auto rate = isp.take_rate();
    ASSERT_TRUE(rate);
    EXPECT_EQ(rate->baud, 38400u);
    EXPECT_EQ(rate->stop_bits, 2u);
    EXPECT_FALSE(isp.take_rate());

    EXPECT_FALSE(isp.go());
    say("U 23130");
    say("G 256 T");
    ASSERT_TRUE(isp.go());
    EXPECT_EQ(isp.go()->address, 256u);
    EXPECT_TRUE(isp.go()->thumb);
    EXPECT_EQ(say("J"), "") << "the loader has left";
}

TEST_F(Isp_test, write_to_ram_takes_blocks_of_twenty_lines_each_with_its_sum) {
    synchronize();
    auto data = pattern(45 * 20 + 12); // a full block and a short one
    ASSERT_EQ(say("W " + std::to_string(buffer) + " " + std::to_string(data.size())), "0\r\n");
    auto lines = uu_blocks(data);
    ASSERT_EQ(lines.size(), 23u);
    for (size_t i = 0; i < lines.size(); ++i) {
        bool sum = i == 20 || i == 22;
        EXPECT_EQ(say(lines[i]), sum ? "OK\r\n" : "") << "line " << i;
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin() + 0x200));
    EXPECT_EQ(memory[0x200 + data.size()], 0) << "nothing beyond the count";
    EXPECT_EQ(say("J"), "0\r\n196389\r\n") << "back to commands";
}

TEST_F(Isp_test, a_bad_block_is_answered_resend_and_the_retry_is_taken) {
    auto data = pattern(88);
    auto good = uu_blocks(data); // two lines and the sum
    struct Case {
        const char* what;
        std::vector<std::string> first_try;
    };
    std::string cut = good[1].substr(0, 20);
    std::string bad_char = good[0];
    bad_char[5] = '\x7F';
    const Case cases[] = {
        {"wrong sum", {good[0], good[1], std::to_string(std::stoul(good[2]) + 1)}},
        {"sum not a number", {good[0], good[1], "x"}},
        {"a line cut short", {good[0], cut, good[2]}},
        {"a line lost", {good[0], good[2]}},
        {"a character out of range", {bad_char, good[1], good[2]}},
        {"a line too long for the buffer", {good[0] + std::string(80, 'M'), good[1], good[2]}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(memory.begin(), memory.end(), 0);
        isp.reset();
        synchronize();
        say("W " + std::to_string(buffer) + " 88");
        std::string answers;
        for (const std::string& line : c.first_try) {
            answers += say(line);
        }
        EXPECT_EQ(answers, "RESEND\r\n");
        for (const std::string& line : good) {
            answers += say(line);
        }
        EXPECT_EQ(answers, "RESEND\r\nOK\r\n");
        EXPECT_TRUE(std::equal(data.begin(), data.end(), memory.begin() + 0x200));
    }
}

TEST_F(Isp_test, escape_abandons_a_transfer) {
    synchronize();
    say("W " + std::to_string(buffer) + " 88");
    say(uu_line(pattern(45).data(), 45));
    EXPECT_EQ(send("\x1B"), "");
    EXPECT_EQ(say("J"), "0\r\n196389\r\n");
    EXPECT_EQ(memory[0x200], 0) << "the unfinished block was not stored";
}

TEST_F(Isp_test, read_memory_sends_blocks_and_resends_on_request) {
    synchronize();
    auto data = pattern(45 * 20 + 8, 9);
    std::copy(data.begin(), data.end(), memory.begin() + 0x200);
    std::string first = say("R " + std::to_string(buffer) + " " + std::to_string(data.size()));
    ASSERT_EQ(first.substr(0, 3), "0\r\n");
    std::string block = first.substr(3);
    auto expected = uu_blocks(data);
    std::string first_block;
    for (size_t i = 0; i <= 20; ++i) {
        first_block += expected[i] + "\r\n";
    }
    EXPECT_EQ(block, first_block);
    EXPECT_EQ(say("RESEND"), first_block);
    EXPECT_EQ(say("what?"), "") << "only OK or RESEND move it on";
    EXPECT_EQ(say("OK"), expected[21] + "\r\n" + expected[22] + "\r\n");
    EXPECT_EQ(uu_bytes(expected[21]), std::vector<uint8_t>(data.end() - 8, data.end()));
    EXPECT_EQ(say("OK"), "");
    EXPECT_EQ(say("J"), "0\r\n196389\r\n");
}

// What a programming tool does for one sector, then for it again over a
// programmed sector, then with the erase left out.
TEST_F(Isp_test, programs_flash_through_the_iap_rules) {
    synchronize();
    say("U 23130");
    auto data = pattern(512, 3);
    auto load = [&](const std::vector<uint8_t>& bytes) {
        say("W " + std::to_string(buffer) + " " + std::to_string(bytes.size()));
        for (const std::string& line : uu_blocks(bytes)) {
            say(line);
        }
    };
    load(data);
    EXPECT_EQ(say("P 2 2"), "0\r\n");
    EXPECT_EQ(say("C 8192 " + std::to_string(buffer) + " 512"), "0\r\n");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), chip.flash().begin() + 8192));
    EXPECT_EQ(say("M 8192 " + std::to_string(buffer) + " 512"), "0\r\n");
    EXPECT_EQ(say("I 2 2"),
              "8\r\n8192\r\n" +
                  std::to_string(data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24) +
                  "\r\n");
    EXPECT_EQ(say("C 8192 " + std::to_string(buffer) + " 512"), "9\r\n")
        << "the prepare was used up";
    auto faults_before = chip.trace().of(sim::Event::Kind::fault).size();
    auto second = pattern(512, 77);
    load(second);
    say("P 2 2");
    EXPECT_EQ(say("C 8192 " + std::to_string(buffer) + " 512"), "0\r\n");
    EXPECT_EQ(chip.flash()[8192], data[0] & second[0]) << "programming only clears bits";
    EXPECT_GT(chip.trace().of(sim::Event::Kind::fault).size(), faults_before);
    say("P 2 2");
    EXPECT_EQ(say("E 2 2"), "0\r\n");
    EXPECT_EQ(say("I 2 2"), "0\r\n");
    EXPECT_TRUE(flash_erased()) << "sectors 1 and 3 were never touched";
    auto iap = chip.trace().of(sim::Event::Kind::iap);
    ASSERT_FALSE(iap.empty());
    EXPECT_EQ(iap.back().words[0], 52u) << "each went through the IAP routine";
    EXPECT_EQ(iap.back().words[3], 14746u) << "with the crystal frequency given";
}

TEST(Boot_choice, the_pin_first_then_the_vector_checksum) {
    sim::Chip chip;
    chip.drive_input(0, 14, true);
    EXPECT_EQ(sim::boot_choice(chip), sim::Boot::bad_checksum) << "erased flash";
    auto& flash = chip.flash();
    std::fill(flash.begin(), flash.begin() + 32, 0);
    EXPECT_EQ(sim::boot_choice(chip), sim::Boot::user_code);
    flash[0x14] = 1;
    EXPECT_EQ(sim::boot_choice(chip), sim::Boot::bad_checksum);
    flash[0x14] = 0;
    chip.drive_input(0, 14, false);
    EXPECT_EQ(sim::boot_choice(chip), sim::Boot::boot_pin);
}

// The loader on UART0, with the host at the far end of the line.
struct Boot_loader_test : testing::Test {
    sim::Chip chip;
    std::vector<uint8_t> memory = std::vector<uint8_t>(sim::ram_size);
    sim::Boot_loader loader{chip, memory};
    sim::Line& host = chip.line(0);

    Boot_loader_test() { loader.enter(); }
    // Sends a line and runs until the loader has nothing more to do.
    std::string exchange(std::string_view text) {
        host.send(text);
        EXPECT_EQ(loader.run_until(sim::never), sim::Boot_loader::Stop::idle);
        return host.take_received();
    }
};

TEST_F(Boot_loader_test, answers_at_the_line_rate) {
    EXPECT_EQ(exchange("?"), "Synchronized\r\n");
    // 1 byte in, 14 out, one byte time (10 bits at 115,200 baud) each.
    EXPECT_EQ(chip.now(), 15u * 5120);
    EXPECT_EQ(exchange("Synchronized\r\n14746\r\nA 0\r\nJ\r\n"),
              "Synchronized\r\nOK\r\n14746\r\nOK\r\nA 0\r\n0\r\n0\r\n196389\r\n");
}

TEST_F(Boot_loader_test, a_new_baud_rate_leaves_the_host_unheard) {
    exchange("?");
    exchange("Synchronized\r\n14746\r\nA 0\r\n");
    EXPECT_EQ(exchange("B 57600 1\r\n"), "0\r\n") << "the answer goes at the old rate";
    EXPECT_EQ(exchange("J\r\n"), "");
    EXPECT_EQ(chip.trace().of(sim::Event::Kind::dropped).size(), 3u)
        << "the host's bytes arrive garbled";
    loader.enter();
    EXPECT_EQ(exchange("?"), "Synchronized\r\n") << "a reset brings the line back";
}

TEST_F(Boot_loader_test, go_stops_once_its_answer_has_left) {
    exchange("?");
    exchange("Synchronized\r\n14746\r\nA 0\r\nU 23130\r\n");
    host.send("G 0 A\r\n");
    EXPECT_EQ(loader.run_until(sim::never), sim::Boot_loader::Stop::go);
    EXPECT_EQ(host.take_received(), "0\r\n");
    EXPECT_FALSE(chip.transmitting());
}

TEST_F(Boot_loader_test, stops_at_the_time_asked) {
    host.send("?");
    EXPECT_EQ(loader.run_until(5000), sim::Boot_loader::Stop::time);
    EXPECT_EQ(chip.now(), 5000u);
    EXPECT_EQ(host.received(), "");
}

} // namespace
