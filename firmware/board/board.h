// The board as the rest of the firmware sees it: registers, pins, bring-up,
// status LEDs, serial ports, busy waits, the halt and the boot ROM's flash
// routine. Every other firmware folder reaches the hardware only through this.
#pragma once

#include <cstdint>

#include "board/registers.h"

namespace vane {

// Pins, as bit masks within their port.
inline constexpr uint32_t p0_bt_status = 1u << 18; // Bluetooth module status input
inline constexpr uint32_t p0_led0 = 1u << 21;      // lit when low
inline constexpr uint32_t p0_led1 = 1u << 22;      // lit when low
inline constexpr uint32_t p0_range_b = 1u << 31;   // accelerometer range select
inline constexpr uint32_t p1_range_a = 1u << 16;   // accelerometer range select
inline constexpr uint32_t p1_mag_pulse = 1u << 17; // magnetometer pulse output
inline constexpr uint32_t p1_led2 = 1u << 19;      // lit when low

// Bring-up (bringup.cpp)
void Initialize();
void feed();

// Status LEDs (leds.cpp): each exactly one register write.
void stat0_on();
void stat0_off();
void stat1_on();
void stat1_off();
void stat2_on();
void stat2_off();

// Serial ports (serial.cpp)
extern uint8_t port;     // 0 = UART0, 1 = UART1, anything else sends nothing
extern uint8_t check_BT; // 1 = hold each byte until the Bluetooth status input is high
void setup_uart0(int baud);
void setup_uart1(int baud, uint8_t want_ints);
void put_char(uint8_t c);
// put_char with the formatter's sink type.
int put_char_sink(int c);
uint8_t getc();
uint8_t getc2();
// Discards what both receivers hold: UART1 first, then UART0.
void receive_flush();

// The boot ROM's flash routine: takes the command table and the result table.
using IAP = void (*)(uint32_t command[], uint32_t result[]);

// Build-specific (backend_arm.cpp on the board, sim/host_backend.cpp on the host).
void busy_wait(uint32_t iterations); // an empty counting loop
[[noreturn]] void halt();            // an endless loop until the board is reset
void iap_call(IAP entry, uint32_t command[], uint32_t result[]);

} // namespace vane
