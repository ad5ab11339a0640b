// Timer 0, the firmware's one time base. Bring-up starts it counting with
// restart on match 0; after that only the match value and the flag change.
#include "board/board.h"

namespace vane {

void set_sample_period(uint32_t ticks) {
    T0MR0 = ticks;
}

void restart_timer() {
    T0IR = t0ir_mr0;
    T0TCR = t0tcr_run_reset;
    T0TCR = t0tcr_run;
}

bool period_elapsed() {
    return (T0IR & t0ir_mr0) != 0;
}

void wait_for_period() {
    while (!period_elapsed()) {}
}

} // namespace vane
