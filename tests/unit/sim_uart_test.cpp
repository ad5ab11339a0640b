// The simulated UARTs: byte timing, FIFOs and status bits, the far end's
// arrival rate, overrun, the receive flush, and a divisor the host cannot read.
#include <gtest/gtest.h>

#include "sim/chip.h"

namespace {

constexpr uint32_t uart0 = 0xE000C000;
constexpr uint32_t thr = 0x00, fcr = 0x08, lcr = 0x0C, lsr = 0x14, dll = 0x00, dlm = 0x04;
constexpr uint8_t rdr = 1u << 0, oe = 1u << 1, thre = 1u << 5, temt = 1u << 6;
constexpr uint64_t byte_cycles = 5120; // 10 bits at 115,200 baud

struct Uart_test : testing::Test {
    sim::Chip chip;

    void set_divisor(uint32_t base, uint16_t divisor) {
        chip.write(base + lcr, 1, 0x83);
        chip.write(base + dlm, 1, divisor >> 8);
        chip.write(base + dll, 1, divisor & 0xFF);
        chip.write(base + fcr, 1, 1);
        chip.write(base + lcr, 1, 0x03);
    }
    uint8_t status(uint32_t base = uart0) { return static_cast<uint8_t>(chip.read(base + lsr, 1)); }
    std::vector<sim::Event> events(sim::Event::Kind kind) { return chip.trace().of(kind); }
};

TEST_F(Uart_test, reset_line_status_shows_an_idle_transmitter) {
    EXPECT_EQ(status(), thre | temt);
    chip.write(uart0 + lcr, 1, 0x80);
    EXPECT_EQ(chip.read(uart0 + dll, 1), 1u);
    EXPECT_EQ(chip.read(uart0 + dlm, 1), 0u);
}

TEST_F(Uart_test, bytes_leave_one_byte_time_apart_through_fifo_and_shift_register) {
    set_divisor(uart0, 32);
    chip.advance_to(1000);
    chip.write(uart0 + thr, 1, 'a');
    EXPECT_EQ(status(), thre) << "a lone byte goes straight to the shift register";
    chip.write(uart0 + thr, 1, 'b');
    EXPECT_EQ(status(), 0) << "the FIFO holds the second byte";
    EXPECT_EQ(chip.next_event(), 1000 + byte_cycles);

    chip.advance_to(1000 + byte_cycles - 1);
    EXPECT_EQ(chip.line(0).received(), "");
    chip.advance_to(1000 + byte_cycles);
    EXPECT_EQ(chip.line(0).received(), "a");
    EXPECT_EQ(status(), thre);
    chip.advance_to(1000 + 2 * byte_cycles - 1);
    EXPECT_EQ(chip.line(0).received(), "a");
    chip.advance_to(1000 + 2 * byte_cycles);
    EXPECT_EQ(chip.line(0).received(), "ab");
    EXPECT_EQ(status(), thre | temt);

    auto tx = events(sim::Event::Kind::tx);
    ASSERT_EQ(tx.size(), 2u);
    EXPECT_EQ(tx[0].cycle, 1000 + byte_cycles);
    EXPECT_EQ(tx[0].a, 0u);
    EXPECT_EQ(tx[0].b, uint32_t{'a'});
    EXPECT_EQ(tx[1].cycle, 1000 + 2 * byte_cycles);
}

TEST_F(Uart_test, writing_a_full_transmit_fifo_loses_the_byte_and_records_a_fault) {
    set_divisor(uart0, 32);
    std::string sent;
    for (int i = 0; i < 18; ++i) { // shift register + 16 in the FIFO + one too many
        chip.write(uart0 + thr, 1, 'A' + i);
        sent += static_cast<char>('A' + i);
    }
    ASSERT_EQ(events(sim::Event::Kind::fault).size(), 1u);
    chip.advance_to(20 * byte_cycles);
    EXPECT_EQ(chip.line(0).received(), sent.substr(0, 17));
}

TEST_F(Uart_test, on_byte_sees_each_byte_as_it_arrives) {
    set_divisor(uart0, 32);
    std::vector<uint64_t> seen;
    chip.line(0).on_byte = [&](uint8_t) { seen.push_back(chip.now()); };
    chip.write(uart0 + thr, 1, 'x');
    chip.write(uart0 + thr, 1, 'y');
    chip.advance_to(10 * byte_cycles);
    EXPECT_EQ(seen, (std::vector<uint64_t>{byte_cycles, 2 * byte_cycles}));
    EXPECT_EQ(chip.line(0).take_received(), "xy");
    EXPECT_EQ(chip.line(0).received(), "");
}

TEST_F(Uart_test, host_bytes_arrive_at_line_rate_from_the_given_cycle) {
    set_divisor(uart0, 32);
    chip.line(0).send("abc", 1000);
    chip.line(0).send("d"); // queues behind the others
    EXPECT_EQ(chip.line(0).pending(), 4u);
    EXPECT_EQ(chip.next_event(), 1000 + byte_cycles);

    chip.advance_to(1000 + byte_cycles - 1);
    EXPECT_EQ(status() & rdr, 0);
    chip.advance_to(1000 + byte_cycles);
    EXPECT_EQ(status() & rdr, rdr);
    EXPECT_EQ(chip.read(uart0, 1), uint32_t{'a'});
    EXPECT_EQ(status() & rdr, 0);

    chip.advance_to(1000 + 4 * byte_cycles);
    EXPECT_EQ(chip.line(0).pending(), 0u);
    auto rx = events(sim::Event::Kind::rx);
    ASSERT_EQ(rx.size(), 4u);
    for (size_t i = 0; i < rx.size(); ++i) {
        EXPECT_EQ(rx[i].cycle, 1000 + (i + 1) * byte_cycles);
        EXPECT_EQ(rx[i].b, static_cast<uint8_t>("abcd"[i]));
    }
}

TEST_F(Uart_test, a_full_receive_fifo_loses_later_bytes_and_flags_overrun_once) {
    set_divisor(uart0, 32);
    const std::string bytes = "0123456789ABCDEFGHIJ"; // 20
    chip.line(0).send(bytes);
    chip.advance_to(21 * byte_cycles);

    auto lost = events(sim::Event::Kind::rx_overrun);
    ASSERT_EQ(lost.size(), 4u);
    EXPECT_EQ(lost[0].b, uint32_t{'G'});
    EXPECT_EQ(lost[0].cycle, 17 * byte_cycles);
    EXPECT_EQ(status() & (rdr | oe), rdr | oe);
    EXPECT_EQ(status() & oe, 0) << "reading LSR clears the overrun flag";

    std::string read;
    while (status() & rdr) {
        read += static_cast<char>(chip.read(uart0, 1));
    }
    EXPECT_EQ(read, bytes.substr(0, 16));
}

TEST_F(Uart_test, receive_flush_discards_what_is_held_and_the_uart_keeps_receiving) {
    set_divisor(uart0, 32);
    chip.line(0).send("abc");
    chip.advance_to(3 * byte_cycles);
    chip.write(uart0 + fcr, 1, 2);

    auto flush = events(sim::Event::Kind::rx_flush);
    ASSERT_EQ(flush.size(), 1u);
    EXPECT_EQ(flush[0].a, 0u);
    EXPECT_EQ(flush[0].b, 3u);
    EXPECT_EQ(status() & rdr, 0);

    chip.line(0).send("z");
    chip.advance_to(chip.now() + byte_cycles);
    ASSERT_EQ(status() & rdr, rdr);
    EXPECT_EQ(chip.read(uart0, 1), uint32_t{'z'});
}

// Changing FCR's FIFO enable empties both FIFOs, as on the chip: a receive
// flush that also clears the enable (2) loses what was still to be sent; one
// that keeps it set (3) loses only what was received.
struct Fifo_enable_case {
    uint8_t flush;
    const char* reaches_the_line;
    size_t faults;
};
struct Fifo_enable_test : Uart_test, testing::WithParamInterface<Fifo_enable_case> {};

TEST_P(Fifo_enable_test, changing_the_enable_empties_the_transmit_fifo) {
    const Fifo_enable_case& c = GetParam();
    set_divisor(uart0, 32);
    chip.line(0).send("x");
    chip.advance_to(byte_cycles);
    for (char byte : std::string("abc")) {
        chip.write(uart0 + thr, 1, static_cast<uint8_t>(byte));
    }
    chip.write(uart0 + fcr, 1, c.flush);
    EXPECT_EQ(status() & rdr, 0) << "the received byte is gone either way";
    chip.advance_to(chip.now() + 4 * byte_cycles);
    EXPECT_EQ(chip.line(0).received(), c.reaches_the_line);
    EXPECT_EQ(events(sim::Event::Kind::fault).size(), c.faults);
}

INSTANTIATE_TEST_SUITE_P(Flush, Fifo_enable_test,
                         testing::Values(Fifo_enable_case{3, "abc", 0},
                                         Fifo_enable_case{2, "a", 1}));

// The host listens at 115,200 baud only: at any other divisor a byte either
// way is garbled. Its timing still follows the board's divisor.
TEST_F(Uart_test, any_divisor_but_the_hosts_drops_bytes_both_ways) {
    constexpr uint32_t uart1 = 0xE0010000;
    set_divisor(uart1, 64); // 57,600 baud
    chip.write(uart1 + thr, 1, 'q');
    chip.line(1).send("r");
    chip.advance_to(3 * byte_cycles);

    EXPECT_EQ(chip.line(1).received(), "");
    EXPECT_EQ(status(uart1) & rdr, 0);
    auto dropped = events(sim::Event::Kind::dropped);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].cycle, byte_cycles) << "the host's byte, at its own rate";
    EXPECT_EQ(dropped[0].b, uint32_t{'r'});
    EXPECT_EQ(dropped[1].cycle, 2 * byte_cycles) << "the board's byte, at half the rate";
    EXPECT_EQ(dropped[1].a, 1u);
    EXPECT_EQ(dropped[1].b, uint32_t{'q'});
}

// The host reads 8N1 frames only: another word length, parity, two stop bits
// or a break garble a byte either way. The board's frame lasts as long as its
// bits (16 clocks each at the divisor) whatever the host makes of it.
TEST_F(Uart_test, any_frame_but_eight_none_one_drops_bytes_both_ways) {
    struct Case {
        uint8_t lcr;
        uint64_t frame_bits;
    };
    for (Case c : {Case{0x02, 9}, Case{0x07, 11}, Case{0x0B, 11}, Case{0x43, 10}}) {
        sim::Chip fresh;
        fresh.write(uart0 + lcr, 1, 0x83);
        fresh.write(uart0 + dll, 1, 32);
        fresh.write(uart0 + lcr, 1, c.lcr);
        fresh.write(uart0 + thr, 1, 'q');
        fresh.line(0).send("r");
        fresh.advance_to(3 * byte_cycles);
        EXPECT_EQ(fresh.line(0).received(), "") << int{c.lcr};
        EXPECT_EQ(fresh.read(uart0 + lsr, 1) & rdr, 0u) << int{c.lcr};
        auto dropped = fresh.trace().of(sim::Event::Kind::dropped);
        ASSERT_EQ(dropped.size(), 2u) << int{c.lcr};
        uint64_t board_byte = c.frame_bits * 16 * 32;
        EXPECT_EQ(dropped[0].cycle, std::min(board_byte, byte_cycles)) << int{c.lcr};
        EXPECT_EQ(dropped[1].cycle, std::max(board_byte, byte_cycles)) << int{c.lcr};
    }
}

} // namespace
