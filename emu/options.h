// vane-emu's command line: every option with its default, parsed and checked
// once here, so that the rest of the program reads enums and endpoints rather
// than the strings that were typed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "emu/board.h"
#include "emu/pacing.h"

namespace emu {

// What drives the Bluetooth module's status input.
enum class Bt_status {
    automatic, // high while a client is attached to UART1
    on,
    off,
};

struct Options {
    std::string image; // empty: boot what the flash file holds
    bool isp = false;  // P0.14 held low at reset
    std::array<vane::Endpoint, 2> endpoints;
    Bt_status bt = Bt_status::automatic;
    std::string flash;
    bool overwrite_settings = false;
    std::vector<std::string> sensors;
    // The sensors' world (emu/world.cpp): how the board moves, the board's
    // own errors, the nominal figures, the environment.
    std::string motion = "still";
    uint64_t board_seed = 1;
    std::string board_errors; // a file; instead of drawing from board_seed
    bool show_board_errors = false;
    std::string sensor_profile; // empty: the built-in data/sensor_profile.json
    std::optional<double> gravity;
    std::string field;                     // "UT,INCLINATION,DECLINATION"
    std::vector<std::string> disturbances; // --disturb, as sim::parse_disturbance reads them
    std::string truth;                     // --truth FILE
    Engine engine = Config{}.engine;
    double cpi = Config{}.cpi;
    uint32_t seed = 1;
    bool fast = false;
    // Paced: how far ahead of the wall clock the board may run while its
    // firmware works or sends, in milliseconds (emu/pacing.h).
    double ahead_ms = default_ahead_ms;
    std::optional<double> for_seconds;
    std::optional<double> power_cut_at; // seconds of virtual time
    bool stats = false;
    std::string trace;
    bool console = false;
    // With --console: the UART the keys go to; none: the board's command port.
    std::optional<int> keys_uart;
    std::optional<vane::Endpoint> gdb; // --gdb: where the GDB stub listens
    bool gdb_wait = false;             // hold the CPU at reset until a debugger attaches
};

// Exit status of a run that ended as asked; the others say why it did not.
inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 1;  // a bad command line or input file
inline constexpr int exit_fault = 2;  // the board faulted
inline constexpr int exit_halted = 3; // the firmware halted

// Parses the command line into `options`. Returns the exit status to end
// with at once (help asked for, or a bad command line, said on stderr), or
// nothing to go on.
std::optional<int> parse_options(int argc, char** argv, Options& options);

// One line on stderr, "vane-emu: ...".
void say(const std::string& line);

} // namespace emu
