// The status LEDs, lit when their pin is low. Each switch is one write to a
// set or clear register, so it moves only its own pin.
#include "board/board.h"

namespace vane {

void stat0_on() {
    IOCLR0 = p0_led0;
}
void stat0_off() {
    IOSET0 = p0_led0;
}
void stat1_on() {
    IOCLR0 = p0_led1;
}
void stat1_off() {
    IOSET0 = p0_led1;
}
void stat2_on() {
    IOCLR1 = p1_led2;
}
void stat2_off() {
    IOSET1 = p1_led2;
}

// The LEDs hold no state in memory; which one is lit is read back from the
// pins, so a chase left half-way by an earlier run carries on from there.
void step_led_chase() {
    const uint32_t pins0 = IOPIN0;
    const uint32_t pins1 = IOPIN1;
    if ((pins1 & p1_led2) == 0) {
        stat2_off();
        stat0_on();
    } else if ((pins0 & p0_led0) == 0) {
        stat0_off();
        stat1_on();
    } else if ((pins0 & p0_led1) == 0) {
        stat1_off();
        stat2_on();
    }
}

} // namespace vane
