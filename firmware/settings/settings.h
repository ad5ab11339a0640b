// The settings word, its decoded globals, the channel table and the flash copy
// of the settings.
#pragma once

#include <cstdint>

#include "board/board.h"

// A block of RAM outside every linker section (the link map places the
// symbols; the host build defines them). settings_word is its first
// word. Declared outside the namespace so that a debugger finds the linker's
// symbols under these names and gives them these types.
extern "C" uint8_t settings_block[vane::settings_block_size];
extern "C" uint32_t settings_word;

namespace vane {

using ::settings_block;
using ::settings_word;

inline constexpr uint32_t settings_default = 0x018640FF;

// Decoded flags (0 or 1) and rate.
extern uint8_t magx_on, magy_on, magz_on, accx_on, accy_on, accz_on, pitch_on, roll_on, yaw_on;
extern uint8_t asc, auto_run, BT_active;
extern int freq;

// Channel values (0..1023), written by the streaming loop.
extern int magx, magy, magz, accx, accy, accz, pitch, roll, yaw;

// One sensor channel. Row order is the order in every frame and in the menu.
struct Channel {
    const char* label; // menu list text, e.g. "Magneto X = "
    int* value;
    uint8_t* enabled;
    uint32_t bit; // its bit in settings_word
    const Converter* converter;
    uint32_t control; // adc_control of the converter input the sensor is wired to
};

inline constexpr Channel channels[] = {
    {"Magneto X = ", &magx, &magx_on, 1u << 0, &ad0, adc_control(4)},
    {"Magneto Y = ", &magy, &magy_on, 1u << 1, &ad0, adc_control(5)},
    {"Magneto Z = ", &magz, &magz_on, 1u << 24, &ad0, adc_control(0)},
    {"Accel X = ", &accx, &accx_on, 1u << 2, &ad0, adc_control(1)},
    {"Accel Y = ", &accy, &accy_on, 1u << 3, &ad0, adc_control(2)},
    {"Accel Z = ", &accz, &accz_on, 1u << 4, &ad0, adc_control(3)},
    {"Pitch = ", &pitch, &pitch_on, 1u << 5, &ad1, adc_control(3)},
    {"Roll = ", &roll, &roll_on, 1u << 6, &ad1, adc_control(4)},
    {"Yaw = ", &yaw, &yaw_on, 1u << 7, &ad1, adc_control(5)},
};
inline constexpr unsigned channel_count = sizeof(channels) / sizeof(channels[0]);

// settings_word fields
inline constexpr uint32_t settings_ascii = 1u << 8;
inline constexpr uint32_t settings_auto_run = 1u << 9;
inline constexpr unsigned settings_range_shift = 10; // 2 bits
inline constexpr unsigned settings_rate_shift = 12;  // 11 bits
inline constexpr uint32_t settings_rate_max = 2047;
inline constexpr uint32_t settings_bluetooth = 1u << 23;

// Decodes settings_word into the flags and rate and applies range and rate to
// the hardware.
void set_flags();

// Writes the whole settings block to the settings sector.
void save_settings();
// The start-up load: the sector's first word, or the default (saved) when the
// sector is blank.
void load_settings();

} // namespace vane
