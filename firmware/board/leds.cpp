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

} // namespace vane
