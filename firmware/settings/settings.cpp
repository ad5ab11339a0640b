// The settings word's decoded globals, and applying the word to the board.
#include "settings/settings.h"

namespace vane {

uint8_t magx_on, magy_on, magz_on, accx_on, accy_on, accz_on, pitch_on, roll_on, yaw_on;
uint8_t asc, auto_run, BT_active;
int freq;

int magx, magy, magz, accx, accy, accz, pitch, roll, yaw;

namespace {

uint8_t bit_of(uint32_t word, uint32_t bit) {
    return (word & bit) != 0 ? 1 : 0;
}

// The range-select outputs' writes, two per range, in the order the board
// has always made them.
struct Pin_write {
    Reg<uint32_t> reg;
    uint32_t pins;
};
constexpr Pin_write range_writes[4][2] = {
    {{IOCLR0, p0_range_b}, {IOCLR1, p1_range_a}},
    {{IOSET1, p1_range_a}, {IOCLR0, p0_range_b}},
    {{IOSET0, p0_range_b}, {IOCLR1, p1_range_a}},
    {{IOSET0, p0_range_b}, {IOSET1, p1_range_a}},
};

} // namespace

void set_flags() {
    const uint32_t word = settings_word;
    for (const Channel& c : channels) {
        *c.enabled = bit_of(word, c.bit);
    }
    asc = bit_of(word, settings_ascii);
    auto_run = bit_of(word, settings_auto_run);

    for (const Pin_write& w : range_writes[(word >> settings_range_shift) & 3]) {
        w.reg = w.pins;
    }

    freq = static_cast<int>((word >> settings_rate_shift) & settings_rate_max);
    // A rate of 0 would divide by zero; the board's division answers 0 then,
    // and so does this one.
    T0MR0 = freq == 0 ? 0 : pclk_hz / static_cast<uint32_t>(freq);

    BT_active = bit_of(word, settings_bluetooth);
}

} // namespace vane
