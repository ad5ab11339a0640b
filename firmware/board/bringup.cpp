// One-time bring-up: the PLL to 4 x 14.7456 MHz, the memory accelerator, the
// peripheral clock, pin functions and directions, the outputs' first levels,
// and Timer 0 running.
#include "board/board.h"

namespace vane {

namespace {

constexpr uint8_t pll_m4_p2 = 0x23;
constexpr uint8_t pll_enable = 1;
constexpr uint8_t pll_enable_connect = 3;
constexpr uint8_t mam_full = 2;
constexpr uint8_t mam_fetch_cycles = 4;
constexpr uint8_t vpb_full_speed = 1;

// UARTs 0 and 1, A/D inputs on P0.12, 13, 15 and P0.25..30; P0.18, the LEDs
// and P0.31 stay GPIO.
constexpr uint32_t pinsel0 = 0xCF050005;
constexpr uint32_t pinsel1 = 0x15540000;

constexpr uint32_t p0_outputs = p0_range_b | p0_led1 | p0_led0;
constexpr uint32_t p1_outputs = p1_led2 | p1_mag_pulse | p1_range_a;

constexpr uint32_t t0_start_period = 0x48000; // 200 Hz

} // namespace

void feed() {
    PLLFEED = 0xAA;
    PLLFEED = 0x55;
}

void Initialize() {
    PLLCFG = pll_m4_p2;
    feed();
    PLLCON = pll_enable;
    feed();
    while ((PLLSTAT & pllstat_plock) == 0) {}
    PLLCON = pll_enable_connect;
    feed();

    MAMCR = mam_full;
    MAMTIM = mam_fetch_cycles;
    VPBDIV = vpb_full_speed;

    PINSEL0 = pinsel0;
    PINSEL1 = pinsel1;

    IODIR0 = p0_outputs;
    IODIR1 = p1_outputs;
    // LEDs dark, pulse line high, accelerometer range 1.5g.
    IOSET0 = p0_led1 | p0_led0;
    IOSET1 = p1_led2 | p1_mag_pulse;
    IOCLR0 = p0_range_b;
    IOCLR1 = p1_range_a;

    T0MR0 = t0_start_period;
    T0MCR = t0mcr_flag_restart;
    T0TCR = t0tcr_run;
}

} // namespace vane
