// The sensors' side of the board: the A/D conversions, the magnetometer's
// set/reset pulse and the accelerometer's two range-select inputs.
#include "board/board.h"

namespace vane {

namespace {

constexpr uint32_t pulse_iterations = 15;

// Each range's two writes to the select pins, in the order set_flags makes
// them: P0.31 first, except for 2g. The quick range commands make the same two
// writes with P1.16's always first. Neither order matters to the
// accelerometer, but each is what its caller has put on the pins from the
// start, and a trace of the pins compares them write for write, so both stay.
struct Pin_write {
    Reg<uint32_t> reg;
    uint32_t pins;
};
constexpr Pin_write range_writes[4][2] = {
    {{IOCLR0, p0_range_b}, {IOCLR1, p1_range_a}}, // 1.5g
    {{IOSET1, p1_range_a}, {IOCLR0, p0_range_b}}, // 2g
    {{IOSET0, p0_range_b}, {IOCLR1, p1_range_a}}, // 4g
    {{IOSET0, p0_range_b}, {IOSET1, p1_range_a}}, // 6g
};

} // namespace

int convert(const Converter& converter, uint32_t control) {
    converter.control = control;
    converter.control = converter.control | adcr_start_now;
    uint32_t data = converter.data;
    while ((data & addr_done) == 0) {
        data = converter.data;
    }
    converter.control = 0;
    return static_cast<int>((data & addr_result_mask) >> addr_result_shift);
}

void pulse_magnetometer() {
    IOCLR1 = p1_mag_pulse;
    busy_wait(pulse_iterations);
    IOSET1 = p1_mag_pulse;
}

void select_range(unsigned range, Range_order order) {
    const Pin_write* writes = range_writes[range & 3];
    const unsigned first =
        order == Range_order::quick_command && writes[0].pins != p1_range_a ? 1 : 0;
    writes[first].reg = writes[first].pins;
    writes[1 - first].reg = writes[1 - first].pins;
}

} // namespace vane
