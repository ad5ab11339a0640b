// The emulated board boots as the chip does: the image in flash when its
// vectors sum to 0, otherwise (or with P0.14 held low at reset) the serial
// boot loader on UART0, whose Go starts the CPU in the state it names.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/flash_map.h"
#include "support/board_texts.h"
#include "support/emulated_board.h"
#include "support/uuencode.h"

namespace {

using Stop = emu::Board::Stop;
using support::banner;

struct Boot : support::Emulated_board_test {
    // Sends `bytes` on UART0 and runs until `text` has come back.
    std::string ask(std::string_view bytes, std::string_view text) {
        seen[0].clear();
        key(0, bytes);
        await(0, text, 0.5);
        return seen[0];
    }
};

TEST_F(Boot, erased_flash_waits_in_the_boot_loader) {
    board = std::make_unique<emu::Board>(emu::Image{},
                                         emu::Config{.engine = support::engine_under_test()});
    EXPECT_EQ(board->boot_state(), sim::Boot::bad_checksum);
    EXPECT_EQ(board->run_until(cycles(1)).why, Stop::idle) << "nothing to do until the host speaks";
    EXPECT_EQ(ask("?", "\r\n"), "Synchronized\r\n");
    EXPECT_EQ(board->stats().instructions, 0u) << "the CPU ran none of flash";
}

TEST_F(Boot, the_boot_pin_at_reset_and_the_reset_button) {
    boot(std::nullopt, true, emu::Config{.boot_pin_low = true});
    EXPECT_EQ(board->boot_state(), sim::Boot::boot_pin);
    EXPECT_TRUE(chip().level(0, 14)) << "released once the boot ROM has looked";
    run_for(0.1);
    EXPECT_EQ(seen[0] + seen[1], "") << "the image did not run";

    board->reset(false);
    EXPECT_EQ(board->boot_state(), sim::Boot::user_code);
    start_up();
    EXPECT_EQ(banner_bytes[0], banner.size());

    board->reset(true);
    EXPECT_EQ(board->boot_state(), sim::Boot::boot_pin);
    EXPECT_EQ(ask("?", "\r\n"), "Synchronized\r\n");
}

TEST_F(Boot, go_starts_the_image) {
    boot(std::nullopt, true, emu::Config{.boot_pin_low = true});
    ask("?", "\r\n");
    seen[0].clear();
    key(0, "Synchronized\r\n14746\r\nA 0\r\nG 0 A\r\nU 23130\r\nG 0 A\r\n");
    start_up();
    EXPECT_EQ(board->boot_state(), sim::Boot::user_code);
    // Go is locked until Unlock; the image's banner follows Go's answer.
    std::string expected =
        "Synchronized\r\nOK\r\n14746\r\nOK\r\nA 0\r\n0\r\n15\r\n0\r\n0\r\n" + banner;
    EXPECT_EQ(seen[0].substr(0, expected.size()), expected);
}

// A program put in flash through the loader as a programming tool does
// (Write to RAM, Prepare, Copy), then Go in Thumb state to it. In ARM state
// its first two halfwords are one conditional AND that does not run, and
// nothing after them halts where the Thumb branch does.
TEST_F(Boot, go_in_thumb_state_runs_thumb_code) {
    board = std::make_unique<emu::Board>(emu::Image{},
                                         emu::Config{.engine = support::engine_under_test()});
    constexpr uint8_t thumb[] = {0x5A, 0x20,  // movs r0, #0x5A
                                 0x01, 0x30,  // adds r0, #1
                                 0xFE, 0xE7}; // b .
    std::vector<uint8_t> block(256, 0xFF);
    std::copy(std::begin(thumb), std::end(thumb), block.begin());
    const std::string at = std::to_string(sim::sector_start(1));
    const std::string buffer = std::to_string(sim::ram_base + 0x200);
    std::string lines = "Synchronized\r\n14746\r\nA 0\r\nU 23130\r\nW " + buffer + " 256\r\n";
    for (const std::string& line : support::uu_blocks(block)) {
        lines += line + "\r\n";
    }
    lines += "P 1 1\r\nC " + at + " " + buffer + " 256\r\nG " + at + " T\r\n";
    ask("?", "\r\n");
    seen[0].clear();
    key(0, lines);
    run_while_not([] { return false; }, 0.5);
    ASSERT_EQ(last.why, Stop::halted) << last.message << "; the loader said " << seen[0];
    EXPECT_EQ(last.pc, sim::sector_start(1) + 4);
    std::array<uint32_t, 17> r = board->registers();
    EXPECT_EQ(r[0], 0x5Bu);
    EXPECT_NE(r[16] & 0x20, 0u) << "CPSR " << std::hex << r[16];
}

} // namespace
