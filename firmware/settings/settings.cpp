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

} // namespace

void set_flags() {
    const uint32_t word = settings_word;
    for (const Channel& c : channels) {
        *c.enabled = bit_of(word, c.bit);
    }
    asc = bit_of(word, settings_ascii);
    auto_run = bit_of(word, settings_auto_run);

    select_range(word >> settings_range_shift, Range_order::settings);

    freq = static_cast<int>((word >> settings_rate_shift) & settings_rate_max);
    // A rate of 0 gives a period of 0, so a run ends after its first frame.
    // The test is explicit: dividing by zero is undefined, and the board's
    // divide (board/divide_arm.cpp) would answer all ones, a period of over a
    // minute.
    set_sample_period(freq == 0 ? 0 : pclk_hz / static_cast<uint32_t>(freq));

    BT_active = bit_of(word, settings_bluetooth);
}

} // namespace vane
