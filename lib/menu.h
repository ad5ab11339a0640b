// What the board's configuration menu shows, as data: the channel names the
// library uses, the settings a user can change, and parsers for the menu's
// screens. The texts are the board's own, including its spellings; the
// parsers ignore only how many CRs precede each LF (the board's formatter
// turns every LF into CR LF, so its "\r\n" reaches the line as CR CR LF).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wiring.h"
#include "vane/board.h"

namespace vane::detail {

struct Channel_info {
    const char* name;  // on the command line and in the CSV header
    const char* label; // in the menu's channel list
};

// The menu's labels in its key order ("1" is the first row), which is frame order.
inline constexpr std::array<const char*, sim::sensor_inputs.size()> channel_labels = {
    "Magneto X = ", "Magneto Y = ", "Magneto Z = ", "Accel X = ", "Accel Y = ",
    "Accel Z = ",   "Pitch = ",     "Roll = ",      "Yaw = ",
};
// The channels by the board's wiring (common/wiring.h), with their labels.
constexpr std::array<Channel_info, channel_labels.size()> make_channel_table() {
    std::array<Channel_info, channel_labels.size()> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = {sim::sensor_inputs[i].name.data(), channel_labels[i]};
    }
    return table;
}
inline constexpr auto channel_table = make_channel_table();
inline constexpr unsigned channel_total = channel_table.size();

inline constexpr std::array<std::string_view, 4> range_names{"1.5g", "2g", "4g", "6g"};
using vane::rate_max;
using vane::rate_min;

using Channel_set = std::array<bool, channel_total>;

struct Board_settings {
    Channel_set channels{};
    bool ascii = false;
    bool auto_run = false;
    int range = 0; // index into range_names
    int rate = 100;
    bool bluetooth = false;
};

// What the main screen shows (everything but the channels).
struct Main_screen {
    bool ascii = false;
    bool auto_run = false;
    int range = 0;
    int rate = 0;
    bool bluetooth = false;
};

// Screen texts, in the form the parsers compare lines against (no CR, no LF).
namespace text {
inline constexpr std::string_view title = "Vane V4 setup, version 1.0";
inline constexpr std::string_view rule = "========================================";
inline constexpr std::string_view item1 = "1) View/edit active channel list";
inline constexpr std::string_view item2 = "2) Change output mode, curerntly ";
inline constexpr std::string_view item3 = "3) Set Auto run mode, curerntly ";
inline constexpr std::string_view item4 = "4) Set accelerometer sensitivity, currently ";
inline constexpr std::string_view item5 = "5) Set output frequency, currently ";
inline constexpr std::string_view item6 = "6) Change output port, currently ";
inline constexpr std::string_view item9 = "9) Save settings and run unit";
inline constexpr std::string_view channel_prompt1 =
    "Press the number of the channel you wish to change,";
inline constexpr std::string_view channel_prompt2 = "or press x to exit";
inline constexpr std::string_view range_title = "Set to:";
inline constexpr std::string_view range_last = "4) 6g";
inline constexpr std::string_view rate_prompt =
    "Press [i] to increase, [d] to decrease, [x] to exit";
inline constexpr std::string_view rate_step = "     \r"; // before each new rate
inline constexpr std::string_view port_notice = vane::port_notice;
inline constexpr std::string_view exiting = "Exiting...";
inline constexpr std::string_view overrun = "Too much data.  Please lower your sample frequency";
// Not the firmware's: the chip's serial boot loader answers "?" with this.
inline constexpr std::string_view boot_loader_sync = "Synchronized";
} // namespace text

// Splits at LF and drops the CRs before each LF. A last line without its LF
// is kept as it is.
std::vector<std::string_view> screen_lines(std::string_view text);

// Where the first complete line `line` in `text` ends (just past its LF), or
// npos.
std::size_t line_end(std::string_view text, std::string_view line);

// The screens end in a fixed line; each parser takes text that ends with it
// and checks the screen's lines. `before` receives whatever arrived ahead of
// the screen (a notice, or bytes of a run that was ending); for the main
// screen that includes the line break the screen opens with.
std::optional<Main_screen> parse_main_screen(std::string_view text, std::string& before,
                                             std::string& error);
std::optional<Channel_set> parse_channel_list(std::string_view text, std::string& before,
                                              std::string& error);
bool parse_range_screen(std::string_view text, std::string& before, std::string& error);

// The screen a stretch of the board's text leaves it in, read from how the
// text ends: the main screen, the channel list, the range screen, the rate
// editor (showing a rate), or none of them (a run, a message, nothing).
enum class Screen { main, channels, range, rate, unknown };
Screen screen_at_end(std::string_view text);

// The rate editor's next value after `key`, as the board computes it.
int rate_after(int rate, char key);
// Keys that take the editor from `from` to `to` (fewest presses).
std::string rate_keys(int from, int to);

// Channel names: "magx,accz", "all" or "none". On failure returns nothing and
// sets `error`.
std::optional<Channel_set> parse_channels(std::string_view list, std::string& error);
std::string channel_names(const Channel_set& set, std::string_view separator);
unsigned channel_count(const Channel_set& set);

// The board's settings word as its firmware lays the settings out (a bit per
// channel, output mode, auto run, a 2-bit range, an 11-bit rate, the port).
// Bits 25 to 31 hold nothing the menu shows and are given as 0.
uint32_t settings_word(const Board_settings& settings);

std::string describe(const Board_settings& s);
std::string to_json(const Board_settings& s);
// The same fields as a JSON value, for documents that hold the settings.
void to_json(nlohmann::json& j, const Board_settings& s);
// The same fields read back (a broker's settings topic); none when any is
// missing or not what that JSON holds.
std::optional<Board_settings> settings_from_json(const nlohmann::json& j);

// The board's text in a message: its first `printable_most` bytes, anything
// but printable ASCII as \xNN.
inline constexpr std::size_t printable_most = 80;
std::string printable(std::string_view text);
// The same of the text's last bytes.
std::string printable_end(std::string_view text);

} // namespace vane::detail
