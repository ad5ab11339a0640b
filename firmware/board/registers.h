// The chip's registers the firmware uses, in address order, with the widths the
// firmware accesses them at, and the bit values it relies on beside them.
#pragma once

#include "board/reg.h"

namespace vane {

// Timer 0
inline constexpr Reg<uint32_t> T0IR{0xE0004000};
inline constexpr Reg<uint32_t> T0TCR{0xE0004004};
inline constexpr Reg<uint32_t> T0MCR{0xE0004014};
inline constexpr Reg<uint32_t> T0MR0{0xE0004018};
inline constexpr uint32_t t0ir_mr0 = 1u << 0;     // match-0 flag; write 1 to clear
inline constexpr uint32_t t0tcr_run = 1;          // counting
inline constexpr uint32_t t0tcr_run_reset = 3;    // running but held at zero
inline constexpr uint32_t t0mcr_flag_restart = 3; // flag and restart on match 0

// UART0
inline constexpr Reg<uint8_t> U0RBR{0xE000C000}; // read
inline constexpr Reg<uint8_t> U0THR{0xE000C000}; // write
inline constexpr Reg<uint8_t> U0DLL{0xE000C000}; // while LCR bit 7 is set
inline constexpr Reg<uint8_t> U0IER{0xE000C004};
inline constexpr Reg<uint8_t> U0DLM{0xE000C004}; // while LCR bit 7 is set
inline constexpr Reg<uint8_t> U0FCR{0xE000C008};
inline constexpr Reg<uint8_t> U0LCR{0xE000C00C};
inline constexpr Reg<uint8_t> U0LSR{0xE000C014};

// UART1
inline constexpr Reg<uint8_t> U1RBR{0xE0010000};
inline constexpr Reg<uint8_t> U1THR{0xE0010000};
inline constexpr Reg<uint8_t> U1DLL{0xE0010000};
inline constexpr Reg<uint8_t> U1IER{0xE0010004};
inline constexpr Reg<uint8_t> U1DLM{0xE0010004};
inline constexpr Reg<uint8_t> U1FCR{0xE0010008};
inline constexpr Reg<uint8_t> U1LCR{0xE001000C};
inline constexpr Reg<uint8_t> U1LSR{0xE0010014};

inline constexpr uint8_t lsr_rdr = 1u << 0;   // a received byte is waiting
inline constexpr uint8_t lsr_thre = 1u << 5;  // transmit holding register empty
inline constexpr uint8_t lcr_8n1_dlab = 0x83; // 8N1, divisor registers reachable
inline constexpr uint8_t lcr_8n1 = 0x03;      // 8N1, divisor registers hidden
inline constexpr uint8_t fcr_fifo_enable = 1;
inline constexpr uint8_t fcr_rx_reset = 2;
// The receive flush: reset the receive FIFO and keep the FIFO enable set. The
// enable must stay set for the UART to work, and any change of it empties
// the transmit FIFO too, losing the tail of whatever was just sent.
inline constexpr uint8_t fcr_rx_flush = fcr_fifo_enable | fcr_rx_reset;

// GPIO ports 0 and 1 (legacy, on the peripheral bus)
inline constexpr Reg<uint32_t> IOPIN0{0xE0028000};
inline constexpr Reg<uint32_t> IOSET0{0xE0028004};
inline constexpr Reg<uint32_t> IODIR0{0xE0028008};
inline constexpr Reg<uint32_t> IOCLR0{0xE002800C};
inline constexpr Reg<uint32_t> IOPIN1{0xE0028010};
inline constexpr Reg<uint32_t> IOSET1{0xE0028014};
inline constexpr Reg<uint32_t> IODIR1{0xE0028018};
inline constexpr Reg<uint32_t> IOCLR1{0xE002801C};

// Pin connect block
inline constexpr Reg<uint32_t> PINSEL0{0xE002C000};
inline constexpr Reg<uint32_t> PINSEL1{0xE002C004};

// A/D converters 0 and 1
inline constexpr Reg<uint32_t> AD0CR{0xE0034000};
inline constexpr Reg<uint32_t> AD0DR{0xE0034004};
inline constexpr Reg<uint32_t> AD1CR{0xE0060000};
inline constexpr Reg<uint32_t> AD1DR{0xE0060004};
inline constexpr uint32_t adcr_clock_div_256 = 0xFFu << 8; // 230 kHz, under the 4.5 MHz limit
inline constexpr uint32_t adcr_operational = 1u << 21;     // powered up
inline constexpr uint32_t adcr_start_now = 1u << 24;
inline constexpr uint32_t addr_done = 1u << 31;
inline constexpr uint32_t addr_result_mask = 0xFFC0; // bits 15..6
inline constexpr unsigned addr_result_shift = 6;

// System control: memory accelerator, PLL, peripheral-bus divider
inline constexpr Reg<uint8_t> MAMCR{0xE01FC000};
inline constexpr Reg<uint8_t> MAMTIM{0xE01FC004};
inline constexpr Reg<uint8_t> PLLCON{0xE01FC080};
inline constexpr Reg<uint8_t> PLLCFG{0xE01FC084};
inline constexpr Reg<uint16_t> PLLSTAT{0xE01FC088};
inline constexpr Reg<uint8_t> PLLFEED{0xE01FC08C};
inline constexpr Reg<uint8_t> VPBDIV{0xE01FC100};
inline constexpr uint16_t pllstat_plock = 1u << 10;

// Vectored interrupt controller
inline constexpr Reg<uint32_t> VICIntEnClr{0xFFFFF014};
inline constexpr Reg<uint32_t> VICVectAddr{0xFFFFF030};
inline constexpr uint32_t vic_uart1 = 1u << 7;

// The boot ROM's in-application-programming entry (Thumb state).
inline constexpr uint32_t iap_address = 0x7FFFFFF1;

// The processor and peripheral clock, fixed by the board's crystal and PLL.
inline constexpr uint32_t pclk_hz = 58982400;

} // namespace vane
