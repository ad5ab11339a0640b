// The two serial ports, both polled: UART0 on the TTL connector, UART1 on the
// Bluetooth module, whose status output (P0.18) tells when it has a link.
#include "board/board.h"

namespace vane {

uint8_t port = 1;
uint8_t check_BT;

namespace {

struct Uart {
    Reg<uint8_t> rbr;
    Reg<uint8_t> thr;
    Reg<uint8_t> dll;
    Reg<uint8_t> dlm;
    Reg<uint8_t> fcr;
    Reg<uint8_t> lcr;
    Reg<uint8_t> lsr;
};
constexpr Uart uart0{U0RBR, U0THR, U0DLL, U0DLM, U0FCR, U0LCR, U0LSR};
constexpr Uart uart1{U1RBR, U1THR, U1DLL, U1DLM, U1FCR, U1LCR, U1LSR};

// Divisors for 16 clocks per bit at the peripheral clock (checked below).
struct Divisor {
    int baud;
    uint8_t high;
    uint8_t low;
};
constexpr Divisor divisors[] = {
    {1200, 12, 0},    {2400, 6, 0},     {4800, 3, 0},     {9600, 1, 0x80},
    {19200, 0, 0xC0}, {38400, 0, 0x60}, {57600, 0, 0x40}, {115200, 0, 0x20},
};
constexpr bool divisors_fit_the_clock() {
    for (const Divisor& d : divisors) {
        if ((uint32_t{d.high} << 8 | d.low) != pclk_hz / (16 * static_cast<uint32_t>(d.baud))) {
            return false;
        }
    }
    return true;
}
static_assert(divisors_fit_the_clock());

void setup(const Uart& u, int baud) {
    u.lcr = lcr_8n1_dlab;
    // A rate not in the table keeps whatever divisor the UART had.
    for (const Divisor& d : divisors) {
        if (d.baud == baud) {
            u.dlm = d.high;
            u.dll = d.low;
            break;
        }
    }
    u.fcr = fcr_fifo_enable;
    u.lcr = lcr_8n1;
}

void send(const Uart& u, uint8_t c) {
    while ((u.lsr & lsr_thre) == 0) {}
    u.thr = c;
}

uint8_t receive(const Uart& u) {
    while ((u.lsr & lsr_rdr) == 0) {}
    return u.rbr;
}

} // namespace

void setup_uart0(int baud) {
    setup(uart0, baud);
}

void setup_uart1(int baud, uint8_t want_ints) {
    setup(uart1, baud);
    if (want_ints == 0) {
        VICIntEnClr = vic_uart1;
        U1IER = 0;
    }
}

void wait_for_bt_link() {
    while ((IOPIN0 & p0_bt_status) == 0) {}
}

void put_char(uint8_t c) {
    if (check_BT == 1) {
        wait_for_bt_link();
    }
    if (port == 0) {
        send(uart0, c);
    } else if (port == 1) {
        send(uart1, c);
    }
}

int put_char_sink(int c) {
    put_char(static_cast<uint8_t>(c));
    return c;
}

uint8_t getc() {
    return receive(uart0);
}

uint8_t getc2() {
    return receive(uart1);
}

int poll_key() {
    const bool bluetooth = port == 1;
    const uint8_t status = bluetooth ? U1LSR : U0LSR;
    if ((status & lsr_rdr) == 0) {
        return no_key;
    }
    return bluetooth ? U1RBR : U0RBR;
}

void receive_flush() {
    U1FCR = fcr_rx_flush;
    receive_flush_uart0();
}

void receive_flush_uart0() {
    U0FCR = fcr_rx_flush;
}

} // namespace vane
