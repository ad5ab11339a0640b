// UART0 and UART1 (one class, two instances), and the far end of each line.
//
// Modelled: the divisor latch behind LCR bit 7, a 16-byte transmit FIFO with
// a shift register behind it, a 16-byte receive FIFO, LSR bits 0 (byte
// waiting), 1 (overrun, cleared by reading LSR), 5 (transmit FIFO empty) and
// 6 (transmit FIFO and shift register empty), and FCR's FIFO resets. A byte
// takes as many bit times as LCR's frame has (start, data, parity, stop), 16
// clocks each at the divisor in force when it starts. The far end is a host
// fixed at 115,200 baud 8N1 (divisor 32, LCR 3): a byte sent or received at
// any other divisor or frame, or during a break, is garbled and recorded as
// dropped.
// Left out: interrupts (IER is storage, IIR is not modelled), the 1.5 stop
// bits of a 5-bit word (counted as 2), the scratch, transmit-enable
// and modem registers (named, and refused as not modelled), the receive
// trigger level.
//
// FCR bit 0 is the FIFO enable, which software must keep set; any change of
// it empties both FIFOs, as on the chip, so bytes still waiting to be sent are
// lost (recorded as a fault). Caveat: what the chip's receiver does while the
// bit is clear is not described; here it keeps receiving.
//
// Caveat: a byte written to THR with the transmit FIFO full is lost, as on the
// chip; it is recorded as a fault, since correct firmware waits for THRE.
#include <algorithm>

#include "sim/devices.h"

namespace sim {
namespace {

enum : uint32_t { rbr = 0x00, ier = 0x04, fcr = 0x08, lcr = 0x0C, lsr = 0x14 };

constexpr Reg_info uart0_registers[] = {
    {rbr, 1, "RBR/THR/DLL"},
    {ier, 1, "IER/DLM"},
    {fcr, 1, "FCR"},
    {lcr, 1, "LCR"},
    {lsr, 1, "LSR", Access::read_only},
    {0x1C, 1, "SCR", Access::unmodelled},
    {0x30, 1, "TER", Access::unmodelled},
};

// UART1 has the modem control and status registers besides.
constexpr Reg_info uart1_registers[] = {
    {rbr, 1, "RBR/THR/DLL"},
    {ier, 1, "IER/DLM"},
    {fcr, 1, "FCR"},
    {lcr, 1, "LCR"},
    {0x10, 1, "MCR", Access::unmodelled},
    {lsr, 1, "LSR", Access::read_only},
    {0x18, 1, "MSR", Access::unmodelled},
    {0x1C, 1, "SCR", Access::unmodelled},
    {0x30, 1, "TER", Access::unmodelled},
};

constexpr size_t fifo_depth = 16;
constexpr uint64_t clocks_per_bit = 16;
constexpr uint64_t bits_per_byte = 10; // start, 8 data, stop
constexpr uint32_t host_divisor = 32;  // 115,200 baud at the board's clock
constexpr uint8_t host_frame = 0x03;   // LCR: 8 data bits, no parity, 1 stop bit
constexpr uint8_t lcr_frame = 0x7F;    // word length, stop bits, parity, break
constexpr uint64_t host_byte_cycles = clocks_per_bit * bits_per_byte * host_divisor;

constexpr uint8_t lsr_rdr = 1u << 0;
constexpr uint8_t lsr_oe = 1u << 1;
constexpr uint8_t lsr_thre = 1u << 5;
constexpr uint8_t lsr_temt = 1u << 6;
constexpr uint8_t fcr_fifo_enable = 1u << 0;
constexpr uint8_t fcr_rx_reset = 1u << 1;
constexpr uint8_t fcr_tx_reset = 1u << 2;

} // namespace

void Far_end::send(std::string_view bytes, uint64_t cycle) {
    moved_ = true;
    uint64_t start = std::max({cycle, now_, line_free_});
    for (char c : bytes) {
        start += host_byte_cycles; // the byte is in once its stop bit is over
        queue_.emplace_back(start, static_cast<uint8_t>(c));
    }
    line_free_ = start;
}

uint8_t Far_end::take_arrival() {
    uint8_t byte = queue_.front().second;
    queue_.pop_front();
    return byte;
}

void Far_end::deliver(uint8_t byte) {
    received_ += static_cast<char>(byte);
    if (on_byte) {
        on_byte(byte);
    }
}

std::span<const Reg_info> Uart::registers() const {
    if (index_ == 0) {
        return uart0_registers;
    }
    return uart1_registers;
}

void Uart::reset() {
    dll_ = 1;
    dlm_ = 0;
    ier_ = 0;
    fcr_ = 0;
    lcr_ = 0;
    overrun_ = false;
    rbr_ = 0;
    rx_fifo_.clear();
    tx_fifo_.clear();
    shifting_ = false;
    shift_byte_ = 0;
    shift_done_ = never;
    receive_polls_ = 0; // counted from power-up
}

uint32_t Uart::read(uint32_t offset, unsigned) {
    switch (offset) {
    case rbr:
        if (dlab()) {
            return dll_;
        }
        if (!rx_fifo_.empty()) {
            rbr_ = rx_fifo_.front();
            rx_fifo_.pop_front();
        }
        return rbr_;
    case ier:
        return dlab() ? dlm_ : ier_;
    case fcr:
        refuse("reading this offset gives IIR, the interrupt identification, which is not modelled",
               Fault::Kind::unmodelled);
    case lcr:
        return lcr_;
    case lsr: {
        uint32_t status = lsr_thre | lsr_temt;
        if (!rx_fifo_.empty()) {
            status |= lsr_rdr;
        }
        if (overrun_) {
            status |= lsr_oe;
        }
        if (!tx_fifo_.empty()) {
            status &= ~uint32_t{lsr_thre | lsr_temt};
        } else if (shifting_) {
            status &= ~uint32_t{lsr_temt};
        } else {
            ++receive_polls_;
        }
        overrun_ = false;
        return status;
    }
    }
    refuse("no such register");
}

void Uart::write(uint32_t offset, unsigned, uint32_t value) {
    auto byte = static_cast<uint8_t>(value);
    switch (offset) {
    case rbr:
        if (dlab()) {
            dll_ = byte;
        } else if (tx_fifo_.size() == fifo_depth) {
            ctx_.fault("UART" + std::to_string(index_) +
                       " THR written with the transmit FIFO full: byte " + std::to_string(byte) +
                       " lost");
        } else {
            tx_fifo_.push_back(byte);
            if (!shifting_) {
                start_shifting(ctx_.now);
            }
        }
        return;
    case ier:
        (dlab() ? dlm_ : ier_) = byte;
        return;
    case fcr:
        if ((fcr_ ^ byte) & fcr_fifo_enable) {
            if (!tx_fifo_.empty()) {
                ctx_.fault("UART" + std::to_string(index_) + " FCR bit 0 changed: " +
                           std::to_string(tx_fifo_.size()) + " bytes in the transmit FIFO lost");
            }
            tx_fifo_.clear();
            if (!rx_fifo_.empty()) {
                byte |= fcr_rx_reset;
            }
        }
        fcr_ = byte;
        if (byte & fcr_rx_reset) {
            ctx_.record(ctx_.now, Event::Kind::rx_flush, index_,
                        static_cast<uint32_t>(rx_fifo_.size()));
            rx_fifo_.clear();
        }
        if (byte & fcr_tx_reset) {
            tx_fifo_.clear();
        }
        return;
    case lcr:
        lcr_ = byte;
        return;
    }
    refuse("no such register");
}

void Uart::start_shifting(uint64_t cycle) {
    shift_byte_ = tx_fifo_.front();
    tx_fifo_.pop_front();
    shifting_ = true;
    // A zero divisor stops the baud clock on the chip; count it as 1 rather
    // than send in no time at all.
    shift_done_ = cycle + clocks_per_bit * frame_bits() * std::max<uint32_t>(divisor(), 1);
}

uint64_t Uart::frame_bits() const {
    uint64_t data = 5 + (lcr_ & 3u);
    uint64_t stop = (lcr_ & 4u) ? 2 : 1;
    uint64_t parity = (lcr_ & 8u) ? 1 : 0;
    return 1 + data + parity + stop;
}

bool Uart::host_can_read() const {
    return divisor() == host_divisor && (lcr_ & lcr_frame) == host_frame;
}

void Uart::finish_shifting() {
    uint64_t done = shift_done_;
    shifting_ = false;
    shift_done_ = never;
    if (!host_can_read()) {
        ctx_.record(done, Event::Kind::dropped, index_, shift_byte_);
    } else {
        ctx_.record(done, Event::Kind::tx, index_, shift_byte_);
        far_end_.deliver(shift_byte_);
    }
    if (!tx_fifo_.empty()) {
        start_shifting(done);
    }
}

void Uart::arrive() {
    uint64_t at = far_end_.next_arrival();
    uint8_t byte = far_end_.take_arrival();
    if (!host_can_read()) {
        ctx_.record(at, Event::Kind::dropped, index_, byte);
    } else if (rx_fifo_.size() == fifo_depth) {
        overrun_ = true;
        ctx_.record(at, Event::Kind::rx_overrun, index_, byte);
    } else {
        rx_fifo_.push_back(byte);
        ctx_.record(at, Event::Kind::rx, index_, byte);
    }
}

void Uart::advance_to(uint64_t cycle) {
    for (;;) {
        uint64_t tx_at = shift_done_;
        uint64_t rx_at = far_end_.next_arrival();
        if (std::min(tx_at, rx_at) > cycle) {
            return;
        }
        if (tx_at <= rx_at) {
            finish_shifting();
        } else {
            arrive();
        }
    }
}

uint64_t Uart::next_event() const {
    return std::min(shift_done_, far_end_.next_arrival());
}

} // namespace sim
