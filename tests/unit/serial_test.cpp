// The serial ports on the simulated chip: setup, the Bluetooth status wait,
// port selection, polled reads and the receive flush.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "unit/firmware_fixture.h"

#include "board/board.h"

namespace {

using namespace vane;

constexpr uint64_t byte_cycles = 5120; // one byte at 115,200 baud

struct Serial_test : Firmware_test {
    // Both ports as main leaves them, run outside any test's own run.
    Serial_test() {
        run([] {
            setup_uart0(115200);
            setup_uart1(115200, 0);
        });
        chip.trace().clear();
    }

    // The divisor latch of `uart`, read as the firmware would reach it.
    uint32_t divisor(int uart) {
        const uint32_t base = uart == 0 ? 0xE000C000 : 0xE0010000;
        const uint32_t lcr = chip.read(base + 0xC, 1);
        chip.write(base + 0xC, 1, lcr | 0x80);
        const uint32_t value = chip.read(base + 4, 1) << 8 | chip.read(base, 1);
        chip.write(base + 0xC, 1, lcr);
        return value;
    }
};

TEST_F(Serial_test, setup_sets_the_divisor_for_each_rate_in_the_table) {
    struct {
        int baud;
        uint32_t divisor;
    } const rates[] = {{1200, 3072}, {2400, 1536}, {4800, 768}, {9600, 384},
                       {19200, 192}, {38400, 96},  {57600, 64}, {115200, 32}};
    for (const auto& r : rates) {
        run([&] {
            setup_uart0(r.baud);
            setup_uart1(r.baud, 1);
        });
        EXPECT_EQ(divisor(0), r.divisor) << r.baud;
        EXPECT_EQ(divisor(1), r.divisor) << r.baud;
        EXPECT_EQ(chip.read(0xE000C00C, 1), 3u);
        EXPECT_EQ(chip.read(0xE001000C, 1), 3u);
    }
}

TEST_F(Serial_test, an_unknown_rate_keeps_the_divisor_and_still_sets_fifo_and_line_control) {
    // From a rate other than the one the line's far end uses, so a divisor
    // reset to that rate would show too.
    run([] {
        setup_uart0(9600);
        U0LCR = 0;
    });
    ASSERT_EQ(divisor(0), 384u);
    run([] { setup_uart0(300); });
    EXPECT_EQ(divisor(0), 384u);
    EXPECT_EQ(chip.read(0xE000C00C, 1), 3u);

    // A byte waiting in the receiver survives: FIFO control gets 1, not a
    // flush. (What the register holds cannot be read back.)
    run([] { setup_uart0(115200); });
    chip.line(0).send("k");
    chip.advance_to(chip.now() + 2 * byte_cycles);
    chip.trace().clear();
    run([] { setup_uart0(300); });
    EXPECT_EQ(divisor(0), 32u);
    EXPECT_TRUE(events(sim::Event::Kind::rx_flush).empty());
    EXPECT_EQ(chip.read(0xE000C014, 1) & 1u, 1u) << "the byte still waits";
}

TEST_F(Serial_test, sent_bytes_go_to_the_selected_port_only) {
    struct {
        uint8_t port;
        std::string on0, on1;
    } const cases[] = {{0, "x", ""}, {1, "", "x"}, {2, "", ""}, {255, "", ""}};
    for (const auto& c : cases) {
        port = c.port;
        ASSERT_EQ(run([] { put_char('x'); }), Ending::returned);
        chip.advance_to(chip.now() + 2 * byte_cycles);
        EXPECT_EQ(out(0), c.on0) << int{c.port};
        EXPECT_EQ(out(1), c.on1) << int{c.port};
    }
}

TEST_F(Serial_test, a_port_that_is_neither_uart_skips_the_transmitter_wait) {
    // Two bytes on each UART keep its transmit FIFO busy for a byte time.
    ASSERT_EQ(run([] {
                  U0THR = 'a';
                  U0THR = 'b';
                  U1THR = 'a';
                  U1THR = 'b';
              }),
              Ending::returned);
    ASSERT_EQ(chip.read(0xE000C014, 1) & 0x20u, 0u);
    ASSERT_EQ(chip.read(0xE0010014, 1) & 0x20u, 0u);
    struct {
        uint8_t port;
        bool waits;
    } const cases[] = {{2, false}, {0, true}};
    for (const auto& c : cases) {
        port = c.port;
        const uint64_t called = chip.now();
        ASSERT_EQ(run([] { put_char('x'); }), Ending::returned);
        EXPECT_EQ(chip.now() - called > byte_cycles / 2, c.waits) << "port " << int{c.port};
    }
    chip.advance_to(chip.now() + 4 * byte_cycles);
    EXPECT_EQ(out(0), "abx");
    EXPECT_EQ(out(1), "ab");
}

TEST_F(Serial_test, uart1_interrupts_are_switched_off_only_when_not_wanted) {
    chip.write(0xE0010004, 1, 7); // U1IER, with the divisor registers hidden
    ASSERT_EQ(run([] { setup_uart1(115200, 1); }), Ending::returned);
    EXPECT_EQ(chip.read(0xE0010004, 1), 7u);
    ASSERT_EQ(run([] { setup_uart1(115200, 0); }), Ending::returned);
    EXPECT_EQ(chip.read(0xE0010004, 1), 0u);
}

TEST_F(Serial_test, bytes_are_sent_unchanged) {
    port = 0;
    run([] {
        for (int c = 0; c < 256; ++c) {
            put_char(static_cast<uint8_t>(c));
        }
    });
    chip.advance_to(chip.now() + 20 * byte_cycles);
    std::string all;
    for (int c = 0; c < 256; ++c) {
        all += static_cast<char>(c);
    }
    EXPECT_EQ(out(0), all);
}

TEST_F(Serial_test, the_bluetooth_wait_holds_each_byte_until_the_status_input_rises) {
    for (uint8_t selected : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
        chip.drive_input(0, 18, false);
        chip.trace().clear();
        port = selected;
        check_BT = 1;
        const uint64_t rise = chip.now() + 1'000'000;
        chip.schedule(rise, [this] { chip.drive_input(0, 18, true); });
        ASSERT_EQ(run([] { put_char('b'); }), Ending::returned);
        EXPECT_GE(chip.now(), rise) << "port " << int{selected};
        chip.advance_to(chip.now() + 2 * byte_cycles);
        const auto sent = events(sim::Event::Kind::tx);
        if (selected == 2) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << "port " << int{selected};
        EXPECT_EQ(sent[0].a, selected);
        EXPECT_EQ(sent[0].b, uint32_t{'b'});
        EXPECT_GT(sent[0].cycle, rise);
        EXPECT_EQ(out(selected), "b");
    }
}

TEST_F(Serial_test, without_the_bluetooth_wait_a_low_status_input_holds_nothing) {
    // Were the input polled, a low level with nothing to raise it would leave
    // put_char waiting for ever, which the simulation ends as idle.
    chip.drive_input(0, 18, false);
    check_BT = 0;
    EXPECT_EQ(run([] { put_char('n'); }), Ending::returned);
    check_BT = 1;
    EXPECT_EQ(run([] { put_char('n'); }), Ending::idle);
    chip.advance_to(chip.now() + 2 * byte_cycles);
    EXPECT_EQ(out(1), "n");
}

TEST_F(Serial_test, each_read_waits_for_a_byte_on_its_own_port) {
    chip.line(0).send("ab", chip.now() + 100'000);
    chip.line(1).send("cd", chip.now() + 200'000);
    std::string got;
    ASSERT_EQ(run([&] {
                  got += static_cast<char>(getc2());
                  got += static_cast<char>(getc());
                  got += static_cast<char>(getc());
                  got += static_cast<char>(getc2());
              }),
              Ending::returned);
    EXPECT_EQ(got, "cabd");
    EXPECT_EQ(run([] { getc(); }), Ending::idle);
    EXPECT_EQ(run([] { getc2(); }), Ending::idle);
}

TEST_F(Serial_test, the_flush_discards_what_both_receivers_hold_uart1_first) {
    chip.line(0).send("123");
    chip.line(1).send("45");
    chip.advance_to(chip.now() + 4 * byte_cycles);
    ASSERT_EQ(run([] { receive_flush(); }), Ending::returned);
    const auto flushes = events(sim::Event::Kind::rx_flush);
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_EQ(flushes[0].a, 1u);
    EXPECT_EQ(flushes[0].b, 2u);
    EXPECT_EQ(flushes[1].a, 0u);
    EXPECT_EQ(flushes[1].b, 3u);
    // The ports still work after it.
    chip.line(0).send("z");
    uint8_t got = 0;
    ASSERT_EQ(run([&] { got = getc(); }), Ending::returned);
    EXPECT_EQ(got, 'z');
}

} // namespace
