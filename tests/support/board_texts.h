// The board's texts as they reach the line: the banner, the menu's screens and
// its messages. Spelled out here, not taken from the firmware, so the tests
// compare the firmware against an independent copy ("curerntly" included).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace support {

// What the board's formatter sends for `text`: every LF preceded by a CR.
std::string wire(std::string_view text);

// The menu's main screen for these settings.
struct Menu_state {
    bool ascii = false;
    bool auto_run = false;
    const char* range = "1.5g";
    int freq = 100;
    bool bluetooth = true;
};
inline constexpr std::array<const char*, 4> range_names = {"1.5g", "2g", "4g", "6g"};

// As the firmware formats them (LF alone) and, without _text, as they arrive.
std::string main_screen_text(const Menu_state& state);
std::string main_screen(const Menu_state& state);
// The channel list screen, each channel on or off, in frame order.
std::string channel_list_text(const std::array<bool, 9>& on);
std::string channel_list(const std::array<bool, 9>& on);

inline constexpr std::array<const char*, 9> channel_labels = {
    "Magneto X = ", "Magneto Y = ", "Magneto Z = ", "Accel X = ", "Accel Y = ",
    "Accel Z = ",   "Pitch = ",     "Roll = ",      "Yaw = "};

// Texts on the line.
inline const std::string banner = wire("UART0 setup...\r\n");
inline const std::string main_screen_end = wire("9) Save settings and run unit\r\n");
inline const std::string exiting = wire("Exiting...\r\n");
inline const std::string reset_message =
    wire("\r\nPlease reset your Vane for the settings to take effect.\r\n");
inline const std::string overrun_message =
    wire("\r\n\nToo much data.  Please lower your sample frequency\r\n\n");

} // namespace support
