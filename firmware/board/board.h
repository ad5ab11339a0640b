// The board as the rest of the firmware sees it: bring-up, status LEDs, serial
// ports, Timer 0, the sensors' converters and range select, the settings
// sector through the boot ROM's flash routine, busy waits and the halt. Every other
// firmware folder reaches the hardware only through the operations named here;
// only board/ touches registers.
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
// Moves the chase one LED on: 2 to 0, 0 to 1, 1 to 2; no LED lit stays dark.
void step_led_chase();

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
// Looks once for a received byte on the selected port (UART1 when port is 1,
// else UART0) and takes it; never waits.
inline constexpr int no_key = -1;
int poll_key();
// Discards what both receivers hold: UART1 first, then UART0.
void receive_flush();
// Discards what UART0 holds (start-up, before the boot window).
void receive_flush_uart0();
// Waits until the Bluetooth module's status output says it has a link.
void wait_for_bt_link();

// Timer 0 (timer.cpp), the one time base: its match-0 value is the sample
// period in peripheral-clock ticks.
void set_sample_period(uint32_t ticks);
// Clears the match flag and starts a new period from zero.
void restart_timer();
bool period_elapsed();
void wait_for_period();

// The sensors (sensors.cpp). A converter's control and data registers.
struct Converter {
    Reg<uint32_t> control;
    Reg<uint32_t> data;
};
inline constexpr Converter ad0{AD0CR, AD0DR};
inline constexpr Converter ad1{AD1CR, AD1DR};
// The control word for a conversion of converter input `input` (0..7): that
// input alone, the clock divided down, powered up. Built at compile time, so
// the channel table keeps the word and a conversion only writes it.
constexpr uint32_t adc_control(unsigned input) {
    return (1u << input) | adcr_clock_div_256 | adcr_operational;
}
// One conversion: `control` (adc_control) selects the input; the converter
// is started, polled until done, and switched off. Answers 0..1023.
int convert(const Converter& converter, uint32_t control);
// The short low pulse the magnetometer wants before its X and Y axes are read.
void pulse_magnetometer();
// Drives the accelerometer's range select, 0..3 (1.5g, 2g, 4g, 6g). The quick
// range commands and set_flags write the two select pins in different orders;
// each caller keeps its own (sensors.cpp says why).
enum class Range_order : uint8_t { quick_command, settings };
void select_range(unsigned range, Range_order order);

// The settings sector (flash.cpp): its first word as stored, and the whole
// sector rewritten from a block of RAM through the boot ROM's routine.
inline constexpr uint32_t settings_block_size = 256;
uint32_t read_settings_sector_word();
void write_settings_sector(const uint8_t (&block)[settings_block_size]);

// The boot ROM's flash routine: takes the command table and the result table.
using IAP = void (*)(uint32_t command[], uint32_t result[]);
// The last call's entry, command and result tables (flash.cpp).
extern IAP iap_entry;
extern uint32_t command[5];
extern uint32_t result[2];

// Build-specific (backend_arm.cpp on the board, backend_host.cpp on the host).
void busy_wait(uint32_t iterations); // an empty counting loop
[[noreturn]] void halt();            // an endless loop until the board is reset
void iap_call(IAP entry, uint32_t command[], uint32_t result[]);
// The settings sector's address, which the link map places on the board.
uint32_t settings_sector_address();
// The address the chip sees RAM at `data` by, for the boot ROM's copy.
uint32_t chip_address(const void* data);

} // namespace vane
