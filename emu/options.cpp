// vane-emu's command line (emu/options.h): the options, their help texts and
// the checks that need more than one option at a time.
#include "emu/options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "common/hex.h"
#include "common/version.h"
#include "common/wiring.h"
#include "emu/endpoints.h"

namespace emu {

namespace {

// A finite number above 0 and at most `most`. CLI11's own range check would
// let NaN through and print the limits of a double.
CLI::Validator above_zero(double most) {
    std::string limit = std::to_string(static_cast<int64_t>(most));
    return CLI::Validator(
        [most, limit](std::string& text) -> std::string {
            double value = 0;
            if (CLI::detail::lexical_cast(text, value) && std::isfinite(value) && value > 0 &&
                value <= most) {
                return {};
            }
            return "expected a number above 0 and at most " + limit + ", not " + text;
        },
        "");
}

// A whole number from 0 up, as a seed is: CLI11 alone would take -1 for 2^64 - 1.
CLI::Validator whole_number() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
                return {};
            }
            return "expected a whole number from 0 up, not " + text;
        },
        "");
}

// Virtual seconds that a run may last: far beyond any use, well inside the
// 64-bit cycle count.
constexpr double longest_run = 1e9;
// Cycles per instruction: the slowest ARM7TDMI-S instruction with flash wait
// states takes a few dozen.
constexpr double highest_cpi = 1000;

// An option whose value the help names `type` ("FILE"), with no check here:
// what it names is read or parsed further later.
template <typename T>
void named_option(CLI::App& app, const std::string& name, T& target, const std::string& type,
                  const std::string& help) {
    app.add_option(name, target, help)->type_name(type);
}

// The options that are parsed further once CLI11 has checked them.
struct Typed {
    std::array<std::string, 2> uart{"pty", "pty"};
    std::string bt = "auto";
    std::string keys; // empty: follow the board
    std::string gdb;
    std::string jitter;
};

void add_options(CLI::App& app, Options& o, Typed& typed) {
    named_option(app, "IMAGE", o.image, "",
                 "board image: ELF, .bin or Intel HEX, programmed before the board boots; "
                 "without it the board boots what --flash FILE holds, or the installed image "
                 "when that is none");
    app.add_option("--uart0", typed.uart[0],
                   "UART0 (wired serial): pty, pty:LINK, stdio, tcp:PORT, "
                   "tcp:HOST:PORT or none")
        ->capture_default_str();
    app.add_option("--uart1", typed.uart[1], "UART1 (Bluetooth module), as --uart0")
        ->type_name("ENDPOINT")
        ->capture_default_str();
    app.add_option("--bt", typed.bt,
                   "Bluetooth status input: auto (high while a client is on UART1), on, off")
        ->check(CLI::IsMember({"auto", "on", "off"}))
        ->capture_default_str();
    named_option(app, "--flash", o.flash, "FILE",
                 "the board's flash, kept in FILE across runs (512 kB, written as the board "
                 "writes; created erased if missing)");
    app.add_flag("--isp", o.isp,
                 "hold P0.14 low at reset: the board starts in its serial boot loader on UART0");
    app.add_flag("--overwrite-settings", o.overwrite_settings,
                 "program an image that covers the settings sector (" +
                     vane::hex_short(sim::settings_sector) +
                     "), and so the saved settings, all the same");
    app.add_option("--sensor", o.sensors,
                   "NAME=SOURCE, NAME one of magx magy magz accx accy accz pitch roll yaw, "
                   "SOURCE const:V | sine:AMP,OFFSET,HZ | noise:MEAN,SPREAD,SEED | csv:FILE; "
                   "drives that input instead of the motion")
        ->allow_extra_args(false)
        ->type_name("NAME=SOURCE");
    app.add_option("--motion", o.motion,
                   "how the board moves: still[:ROLL,PITCH,YAW], tumble[:SEED], "
                   "spin:AXIS:DEG_PER_S[:SECONDS], wander[:SEED], vibrate:AXIS:HZ:G, "
                   "pendulum:METRES,DEG, magnet:UT:SECONDS[:START], cart:G,SECONDS[@AT], or a "
                   "CSV FILE of timed poses or rates; +cart:G,SECONDS[@AT] after any carries it "
                   "on a cart")
        ->type_name("SCENARIO|FILE")
        ->capture_default_str();
    app.add_option("--board-seed", o.board_seed,
                   "the board's own sensor errors (offsets, sensitivities, axes, iron, drift) "
                   "drawn from N")
        ->check(whole_number())
        ->capture_default_str();
    named_option(app, "--board-errors", o.board_errors, "FILE",
                 "the board's sensor errors from FILE (as --show-board-errors prints them)");
    app.add_flag("--show-board-errors", o.show_board_errors,
                 "print the board's sensor errors as JSON (for --board-errors) and exit");
    named_option(app, "--sensor-profile", o.sensor_profile, "FILE",
                 "the sensors' nominal figures from FILE instead of the built-in profile "
                 "(share/vane/sensor_profile.json): the whole profile, or only the figures "
                 "it changes");
    app.add_option("--gravity", o.gravity, "local gravity in m/s^2 (default from the profile)")
        ->check(above_zero(100))
        ->type_name("M_PER_S2");
    named_option(app, "--field", o.field, "UT,INCL,DECL",
                 "the Earth's field: strength in uT, inclination below the horizontal and "
                 "declination east of north in degrees (default from the profile)");
    app.add_option("--disturb", o.disturbances,
                   "a magnetic disturbance, fixed in the world: step or magnet (passing), UT "
                   "microtesla along DIRECTION (east, north, up, west, south, down; default "
                   "east) for SECONDS from AT seconds on; may be given more than once")
        ->allow_extra_args(false)
        ->type_name("SHAPE:UT,SECONDS@AT[:DIRECTION]");
    named_option(app, "--truth", o.truth, "FILE",
                 "write the board's true motion, field and the noise-free counts to FILE, a CSV "
                 "row per conversion with its frame's counter");
    app.add_option("--seed", o.seed, "seed of the sensors' white noise")
        ->check(whole_number())
        ->capture_default_str();
    app.add_option("--cpu", o.engine,
                   "the CPU engine: unicorn, or interp (the interpreter, counting cycles as "
                   "the chip spends them)")
        ->transform(CLI::CheckedTransformer(std::map<std::string, Engine>{
            {"unicorn", Engine::unicorn}, {"interp", Engine::interp}}))
        ->envname("VANE_CPU")
        ->default_str("unicorn");
    app.add_option("--cpi", o.cpi, "peripheral-clock cycles per instruction (unicorn)")
        ->check(above_zero(highest_cpi))
        ->capture_default_str();
    app.add_flag("--fast", o.fast, "run unpaced, as fast as possible (deterministic)");
    app.add_option("--ahead", o.ahead_ms,
                   "paced: let the board run up to MS milliseconds ahead of the wall clock "
                   "while its firmware works or sends; more sends a stream's frames in fewer "
                   "bursts, which costs the host less, and takes a key up to that much later")
        ->check(above_zero(max_ahead_ms))
        ->type_name("MS")
        ->capture_default_str();
    app.add_option("--for", o.for_seconds, "stop after SECONDS of virtual time")
        ->check(above_zero(longest_run))
        ->type_name("SECONDS");
    app.add_option("--power-cut-at", o.power_cut_at,
                   "cut the board's power at SECONDS of virtual time (inside a flash write, "
                   "that write is left part done), then bring it back")
        ->check(above_zero(longest_run))
        ->type_name("SECONDS");
    app.add_flag("--stats", o.stats, "print time, instructions, stack use and bytes at exit");
    named_option(app, "--trace", o.trace, "FILE", "write the chip's events to FILE as JSON lines");
    app.add_flag("--console", o.console,
                 "show both ports in this terminal and send the keys to the board's command port");
    app.add_option("--keys", typed.keys,
                   "with --console: the port the keys go to (default: the board's command port, "
                   "the one it chose at power-up)")
        ->check(CLI::IsMember({"uart0", "uart1"}));
    named_option(app, "--gdb", typed.gdb, "[HOST:]PORT",
                 "serve GDB's remote protocol on PORT (127.0.0.1 unless HOST is given)");
    app.add_flag("--gdb-wait", o.gdb_wait,
                 "with --gdb: hold the CPU at the reset vector until a debugger attaches");
    named_option(app, "--line-jitter", typed.jitter, "MS[,SEED]",
                 "delay each burst of the board's output to the UARTs' clients by a further "
                 "random 0..MS milliseconds (uniform, from SEED, default 1), as a busy line does");
}

// "MS[,SEED]" as --line-jitter takes it.
std::optional<Line_jitter> parse_jitter(const std::string& text) {
    Line_jitter j;
    char* end = nullptr;
    j.most_ms = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(j.most_ms) || j.most_ms < 0 || j.most_ms > 10000) {
        return std::nullopt;
    }
    if (*end == ',') {
        const char* seed = end + 1;
        unsigned long value = std::strtoul(seed, &end, 10);
        if (end == seed || value > 0xffffffffUL) {
            return std::nullopt;
        }
        j.seed = static_cast<uint32_t>(value);
    }
    return *end == 0 ? std::optional<Line_jitter>(j) : std::nullopt;
}

} // namespace

void say(const std::string& line) {
    std::fprintf(stderr, "vane-emu: %s\n", line.c_str());
}

std::optional<int> parse_options(int argc, char** argv, Options& options) {
    Typed typed;
    CLI::App app{"Runs the board image on the emulated board.", "vane-emu"};
    add_options(app, options, typed);
    app.set_version_flag("--version", vane::version_line("vane-emu"), "print the version and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        say(e.what());
        return exit_usage;
    }
    if (!options.board_errors.empty() && app.count("--board-seed")) {
        say("give --board-seed N or --board-errors FILE, not both");
        return exit_usage;
    }
    options.bt = typed.bt == "on"    ? Bt_status::on
                 : typed.bt == "off" ? Bt_status::off
                                     : Bt_status::automatic;
    if (!typed.keys.empty()) {
        options.keys_uart = typed.keys == "uart0" ? 0 : 1;
    }
    if (options.console && !typed.keys.empty() && app.count("--" + typed.keys)) {
        say("--console takes the keys port " + typed.keys + "; drop --" + typed.keys +
            " or choose the other with --keys");
        return exit_usage;
    }
    for (int uart = 0; uart < 2; ++uart) {
        std::string error;
        auto endpoint = vane::parse_endpoint(typed.uart[uart], error);
        if (!endpoint) {
            say("--uart" + std::to_string(uart) + ": " + error);
            return exit_usage;
        }
        options.endpoints[uart] = *endpoint;
    }
    if (!typed.gdb.empty()) {
        std::string error;
        auto endpoint = vane::parse_endpoint("tcp:" + typed.gdb, error);
        if (!endpoint) {
            say("--gdb " + typed.gdb + ": expected PORT or HOST:PORT");
            return exit_usage;
        }
        options.gdb = *endpoint;
    }
    if (!typed.jitter.empty()) {
        auto jitter = parse_jitter(typed.jitter);
        if (!jitter) {
            say("--line-jitter " + typed.jitter +
                ": expected MS[,SEED], MS from 0 to 10000 milliseconds");
            return exit_usage;
        }
        Port::set_line_jitter(*jitter);
    }
    if (options.gdb_wait && !options.gdb) {
        say("--gdb-wait holds the CPU for a debugger: give --gdb [HOST:]PORT as well");
        return exit_usage;
    }
    if (options.endpoints[0].kind == vane::Endpoint::Kind::stdio &&
        options.endpoints[1].kind == vane::Endpoint::Kind::stdio) {
        say("--uart0 and --uart1 cannot both be stdio: there is one standard input");
        return exit_usage;
    }
    return std::nullopt;
}

} // namespace emu
