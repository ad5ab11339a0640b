// vane: log, monitor and configure a Vane V4 board, real or emulated.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "common/version.h"
#include "tools/vane/boards_log.h"
#include "tools/vane/broker.h"
#include "tools/vane/calibrate.h"
#include "tools/vane/dashboard/dashboard.h"
#include "tools/vane/log_file.h"
#include "tools/vane/log_mcap.h"
#include "tools/vane/log_run.h"
#include "tools/vane/monitor.h"
#include "tools/vane/motion_view.h"
#include "tools/vane/noise.h"
#include "tools/vane/replay.h"
#include "vane/board.h"

namespace {

using namespace vane::tool;
using vane::Error;
using vane::rate_max;
using vane::rate_min;

volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) {
    interrupted = 1;
}

// Signals only raise the flag, so every loop ends through its own exit path
// and the destructors put the line and the terminal back.
void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &sa, nullptr);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

struct Options {
    std::string device;
    std::vector<std::string> devices; // -d as given, in order
    Broker_options broker;
    bool json = false;
    vane::Change_words set;
    std::string channels;
    bool ascii = false, binary = false;
    uint64_t frames = 0;
    double seconds = 0;
    std::string output;
    std::string format = "csv";            // of the log: csv or mcap
    std::vector<std::string> export_files; // LOG.csv OUT.mcap
    double timeout = 2;
    Dashboard_options dashboard;
    Motion_cli motion;
    Calibrate_options calibrate;
    Noise_options noise;
    Replay_options replay; // file empty: a board
};

Millis timeout_of(const Options& o) {
    return Millis(static_cast<Millis::rep>(o.timeout * 1000));
}

// The run --channels, --ascii and --binary ask for; with `watched` a person
// ends it.
vane::Run_request run_request(const Options& o, bool watched) {
    vane::Run_request r;
    if (!o.channels.empty()) {
        std::vector<std::string> names;
        std::istringstream list(o.channels);
        for (std::string name; std::getline(list, name, ',');) {
            names.push_back(name);
        }
        r.channels = names;
    }
    if (o.ascii || o.binary) {
        r.ascii = o.ascii;
    }
    r.watched = watched;
    return r;
}

void show_settings(const Options& o) {
    vane::Board board(o.device, timeout_of(o));
    board.interrupt_on(&interrupted);
    vane::Settings s = board.settings();
    std::cout << (o.json ? to_json(s) + "\n" : describe(s));
}

void set_settings(const Options& o) {
    vane::Change change = vane::change_from_words(o.set, "--");
    vane::Board board(o.device, timeout_of(o));
    board.interrupt_on(&interrupted);
    vane::Settings now = board.apply(change);
    std::cout << (o.json ? to_json(now) + "\n" : describe(now));
}

// With auto run on, the space that ends a run opens the menu.
void note_menu_open() {
    std::cerr << "vane: the board is now in its menu (auto run is on); \"vane settings\" "
                 "leaves it, and the board streams again\n";
}

// Progress on a terminal only: a script's stderr gets the summary alone.
bool show_progress() {
    return isatty(STDERR_FILENO) != 0;
}

// Where the channels and format come from elsewhere (`why`), asking for them is refused.
void refuse_format_options(const Options& o, const std::string& why) {
    if (!o.channels.empty() || o.ascii || o.binary) {
        throw Error(why + ": drop --channels, --ascii and --binary");
    }
}

void log_several(const Options& o) {
    refuse_format_options(o, "with several boards each one's channels and format are read from "
                             "its menu");
    Log_file file(o.output);
    Log_options options{o.frames, o.seconds, nullptr};
    for (const std::string& line :
         log_boards(o.devices, timeout_of(o), options, file, interrupted)) {
        std::cerr << "vane: " << line << "\n";
    }
}

void log_broker(const Options& o) {
    refuse_format_options(o, "through the broker the channels come with the frames");
    Log_file file(o.output);
    Log_options options{o.frames, o.seconds, nullptr};
    // The summary comes once the log has ended, after the lines it prints itself.
    const std::string summary = log_from_broker(o.broker, options, file, interrupted);
    std::cerr << "vane: " << summary << "\n";
}

// Units and orientation for a run that has started, when asked for: what
// calibration applies is said; a refusal stops the run before it goes up.
std::unique_ptr<vane::Motion> start_motion(const Options& o, vane::Board& board) {
    if (!o.motion.wanted()) {
        return nullptr;
    }
    std::string note;
    std::unique_ptr<vane::Motion> motion;
    try {
        motion = make_motion(o.motion, o.device, board.channels(), *board.run_settings(), note);
    } catch (const Error&) {
        board.stop();
        throw;
    }
    std::cerr << "vane: " << note << "\n";
    return motion;
}

// What a run reads: the board on the device, or a recording played back as
// one (--replay), whose run is the recorded one and ends with its last frame.
struct Source {
    std::unique_ptr<vane::Board> board;
    uint64_t frames = 0; // the replay's frames
    // The replay reached its recording's end, and so ended the run.
    bool replay_ended() const { return board->replay() && !board->streaming(); }
};

Source open_source(const Options& o, bool watched) {
    if (o.motion.wanted() && !o.channels.empty()) {
        throw Error("--units and --orientation need the board's range and rate, read from its "
                    "menu: leave out --channels (vane set --channels chooses them)");
    }
    Source s;
    if (o.replay.file.empty()) {
        s.board = std::make_unique<vane::Board>(o.device, timeout_of(o));
        s.board->interrupt_on(&interrupted);
        s.board->start(run_request(o, watched));
        return s;
    }
    refuse_format_options(o, "a replay's channels and format are the recording's");
    vane::Replay recording = read_replay(o.replay);
    s.board = std::make_unique<vane::Board>(recording);
    s.frames = s.board->replay_place().frames;
    if (!recording.recording.damage.empty()) {
        std::cerr << "vane: " << o.replay.file << ": " << recording.recording.damage
                  << "; replaying the " << s.frames << " frames before it\n";
    }
    vane::Run_request run;
    run.watched = watched;
    s.board->start(run);
    if (o.motion.wanted() && !s.board->run_settings()) {
        throw Error(o.replay.file + " does not say its rate and range (a CSV without its side "
                                    "file): --units and --orientation need them");
    }
    return s;
}

double now_unix() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void log(const Options& o) {
    if (o.motion.wanted() && (!o.broker.url.empty() || o.devices.size() > 1)) {
        throw Error("--units and --orientation are for one board read directly (-d DEVICE)");
    }
    bool mcap = o.format == "mcap";
    if (mcap && (!o.broker.url.empty() || o.devices.size() > 1)) {
        throw Error("--format mcap is for one board read directly (-d DEVICE)");
    }
    if (mcap && (o.output.empty() || o.output == "-") && isatty(STDOUT_FILENO)) {
        throw Error("--format mcap writes binary: give -o FILE, or send it to a pipe");
    }
    if (!o.replay.file.empty() && (!o.broker.url.empty() || o.devices.size() > 1)) {
        throw Error("--replay takes the place of the board: drop -d and --mqtt");
    }
    if (!o.broker.url.empty()) {
        return log_broker(o);
    }
    if (o.devices.size() > 1) {
        return log_several(o);
    }
    // Made before the board is touched; it takes an earlier log's place only
    // once frames arrive.
    Log_file file(o.output);
    Source source = open_source(o, false);
    vane::Board& board = *source.board;
    const std::vector<std::string> channels = board.channels();
    Log_info info{board.name(), now_unix(), board.ascii(), channels, board.run_settings(), {}};
    Log_options options{o.frames, o.seconds, nullptr};
    if (source.frames) {
        // A replay ends with its last frame, as a board's run ends when stopped.
        options.frames = o.frames ? std::min(o.frames, source.frames) : source.frames;
    }
    std::unique_ptr<vane::Motion> motion = start_motion(o, board);
    Csv_format format;
    if (motion) {
        bool units = o.motion.units;
        bool orientation = o.motion.orientation;
        std::string header = motion_header(*motion, channels, units, orientation);
        format.header = mcap ? counts_and_motion(csv_header(channels), header) : header;
        format.rows = [&motion, units, orientation, mcap, unit_values = std::vector<double>(),
                       numbers = std::vector<double>(), motion_text = std::string()](
                          const vane::Batch& batch, std::string& out) mutable {
            unit_values.clear();
            numbers.clear();
            motion->convert(batch, unit_values, numbers);
            if (!mcap) {
                motion_rows(batch, unit_values, numbers, units, orientation, out);
                return;
            }
            // Each frame's counts and motion on one row.
            motion_text.clear();
            motion_rows(batch, unit_values, numbers, units, orientation, motion_text);
            std::string_view rest = motion_text;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                std::size_t end = rest.find('\n') + 1;
                out += counts_and_motion(
                    csv_row(batch.frames[i], batch.host_time[i], batch.frame_time[i]),
                    rest.substr(0, end));
                rest.remove_prefix(end);
            }
        };
        std::istringstream columns(header);
        for (std::string column; std::getline(columns, column, ',');) {
            info.columns.push_back(column.substr(0, column.find('\n')));
        }
    }
    // An MCAP log has no side file: its metadata record says the same.
    std::unique_ptr<Mcap_sink> mcap_sink;
    if (mcap) {
        mcap_sink = std::make_unique<Mcap_sink>(
            file, mcap_metadata(o.motion, board.name(), log_info_json(info)));
    } else {
        file.describe(std::move(info));
    }
    Csv_sink& out = mcap_sink ? static_cast<Csv_sink&>(*mcap_sink) : file;
    bool progress = show_progress();
    if (progress) {
        options.progress = [](const Log_summary& s) {
            std::cerr << "\r\x1b[Kvane: " << progress_line(s) << std::flush;
        };
    }
    auto end_progress = [&] {
        if (progress) {
            std::cerr << "\r\x1b[K" << std::flush;
        }
    };
    Log_summary summary;
    try {
        summary = log_run(board, options, out, interrupted, motion ? &format : nullptr);
    } catch (const Run_failed& e) {
        end_progress();
        if (!source.replay_ended() || e.summary.rows_kept != source.frames) {
            throw;
        }
        summary = e.summary; // every frame of the recording is in the log
        summary.rows_kept.reset();
    }
    end_progress();
    std::cerr << "vane: " << summary_line(summary) << "\n";
    if (summary.menu_open) {
        note_menu_open();
    }
}

void export_log(const Options& o) {
    const std::string& csv = o.export_files[0];
    const std::string& mcap = o.export_files[1];
    std::string side_file;
    std::string device;
    if (std::ifstream side(side_file_name(csv)); side) {
        std::ostringstream text;
        text << side.rdbuf();
        side_file = text.str();
        auto j = nlohmann::json::parse(side_file, nullptr, false);
        if (j.is_object() && j.value("device", nlohmann::json()).is_string()) {
            device = j["device"].get<std::string>();
        }
    }
    uint64_t rows = export_mcap(csv, mcap, mcap_metadata(o.motion, device, side_file));
    std::cerr << "vane: " << rows << " rows from " << csv << " in " << mcap << "\n";
}

void watch(const Options& o) {
    // A person at a terminal watches the run and ends it.
    Source source = open_source(o, isatty(STDIN_FILENO) && isatty(STDOUT_FILENO));
    std::unique_ptr<vane::Motion> motion = start_motion(o, *source.board);
    bool menu_open = false;
    try {
        menu_open = monitor(*source.board, interrupted, motion.get());
    } catch (const Error& e) {
        if (!source.replay_ended()) {
            throw;
        }
        std::cerr << "vane: the recording " << o.replay.file << " has ended ("
                  << source.board->counts().frames << " frames replayed)\n";
    }
    if (menu_open) {
        note_menu_open();
    }
}

// Limits far beyond any use and well inside what the clocks and counters
// hold: a year of seconds; a year of frames at the top rate is 6.5e10.
constexpr double longest_seconds = 366.0 * 24 * 3600;
constexpr uint64_t most_frames = 100'000'000'000;

// CLI11 takes "-1" for the largest unsigned number, lets NaN through its
// range checks and words them with the limits of a double; these say what
// the option needs.
CLI::Validator whole_number(uint64_t most) {
    return CLI::Validator(
        [most](std::string& text) {
            bool digits = !text.empty() && text.size() <= 20 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
            uint64_t value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
            if (digits && value >= 1 && value <= most) {
                return std::string();
            }
            return "must be a whole number of 1 or more, at most " + std::to_string(most) +
                   " (not '" + text + "')";
        },
        "N");
}

// A finite number of seconds above `least` (or from it, when `from`) and at most `most`.
CLI::Validator seconds(double least, bool from, double most, const std::string& wording) {
    return CLI::Validator(
        [=](std::string& text) {
            char* end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            bool number = end != text.c_str() && *end == 0 && std::isfinite(value);
            if (number && (from ? value >= least : value > least) && value <= most) {
                return std::string();
            }
            return wording + " (not '" + text + "')";
        },
        "SECONDS");
}

// The options every subcommand takes, before or after its name.
void add_common_options(CLI::App& app, Options& o) {
    // The options before the subcommand may come after it too, as people type them.
    app.fallthrough();
    app.set_version_flag("--version", vane::version_line("vane"), "print the version and exit");
    app.add_option("-d,--device", o.devices,
                   "serial device, any path to it (/dev/ttyUSB0, /dev/rfcomm0, the emulator's pty "
                   "link), or tcp:HOST:PORT; default $VANE_DEVICE or /dev/ttyUSB0; log takes "
                   "several")
        ->allow_extra_args(false)
        ->type_name("DEVICE");
    app.add_option("--timeout", o.timeout, "seconds to wait for each answer from the board")
        ->check(seconds(0.1, true, 600, "must be from 0.1 to 600 seconds"))
        ->capture_default_str();
}

// The one device of a subcommand that takes one.
void one_device(const Options& o) {
    if (o.devices.size() > 1) {
        throw Error("only log takes several devices (see vane --help)");
    }
}

// --board names the board for its calibration too; through a broker it is
// which board to read.
void board_on_broker(Options& o, const std::string& command) {
    if (o.motion.board.empty()) {
        throw Error("--mqtt URL needs --board NAME (see vane " + command + " --help)");
    }
    o.broker.name = o.motion.board;
}

void add_broker_options(CLI::App* c, Options& o) {
    c->add_option("--mqtt-credentials", o.broker.credentials_file,
                  "file of the broker's user name (line 1) and password (line 2), mode 600; "
                  "else $VANE_MQTT_USERNAME and $VANE_MQTT_PASSWORD")
        ->type_name("FILE");
    c->add_option("--mqtt-ca", o.broker.ca_file, "CA certificate file for mqtts://")
        ->type_name("FILE");
}

// The calibration and sensor profile behind units and orientation.
void add_motion_options(CLI::App* c, Options& o) {
    c->add_option("--calibration", o.motion.calibration,
                  "calibration file to apply (default: the board's own, if vane calibrate "
                  "made one)");
    c->add_flag("--no-calibration", o.motion.no_calibration, "nominal units only");
    c->add_flag("--force", o.motion.force,
                "apply a calibration made for another board, range or sensor profile");
    c->add_option("--board", o.motion.board,
                  "the board's name: the one its calibration file is named for (default: "
                  "from the device), and with --mqtt the board read through the broker");
    c->add_option("--sensor-profile", o.motion.profile,
                  "sensor profile (default: the installed share/vane/sensor_profile.json)");
}

// Where the channels and frame format of a run come from when not read from the menu.
void add_format_options(CLI::App* c, Options& o, const std::string& ascii_help) {
    c->add_option("--channels", o.channels,
                  "channels, e.g. magx,accz (default: read from the board's menu, which saves "
                  "on leaving)");
    auto* ascii = c->add_flag("--ascii", o.ascii, ascii_help);
    c->add_flag("--binary", o.binary, "decode binary frames")->excludes(ascii);
}

// The pace and stretch of a recording played back as the board (replay.h);
// `what` is what they apply to, in their help.
void add_pace_options(CLI::App* c, Options& o, const std::string& what) {
    c->add_option("--speed", o.replay.speed, what + "at K times the recorded pace")
        ->check(CLI::Range(0.01, 1000.0))
        ->type_name("K");
    c->add_flag("--fast", o.replay.fast, what + "as fast as the frames are read");
    c->add_option("--from", o.replay.from, what + "from this many seconds in")
        ->check(CLI::NonNegativeNumber)
        ->type_name("S");
    c->add_option("--to", o.replay.to, what + "up to this many seconds in")
        ->check(CLI::NonNegativeNumber)
        ->type_name("S");
}

void add_replay_options(CLI::App* c, Options& o) {
    c->add_option("--replay", o.replay.file,
                  "read a recording (CSV of counts or MCAP) played back as the board, at its "
                  "recorded pace")
        ->type_name("FILE");
    add_pace_options(c, o, "--replay ");
}

// A subcommand: registered with its options; `run` carries it out once the
// command line is parsed. Only log takes several devices.
struct Subcommand {
    CLI::App* app;
    std::function<void(Options&)> run;
    bool several_devices = false;
};

Subcommand settings_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "settings", "show the board's settings (read from its menu; leaving the menu saves and "
                    "applies them, and with auto run on the board then streams)");
    c->add_flag("--json", o.json, "print JSON");
    return {c, show_settings};
}

Subcommand set_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "set", "change settings through the board's menu; its only exit, key 9, saves them to "
               "flash and applies them (a port change takes effect at the next power-up)");
    c->add_option("--channels", o.set.channels,
                  "exactly these channels, e.g. magx,accz (all, none)");
    c->add_option("--enable", o.set.enable, "switch these channels on");
    c->add_option("--disable", o.set.disable, "switch these channels off");
    c->add_option("--output", o.set.output, "frame format of auto run: binary or ascii");
    c->add_option("--auto-run", o.set.auto_run, "stream at power-up and after the menu: on or off");
    c->add_option("--range", o.set.range, "accelerometer range: 1.5g, 2g, 4g or 6g");
    c->add_option("--rate", o.set.rate,
                  "sample rate in Hz, a whole number from " + std::to_string(rate_min) + " to " +
                      std::to_string(rate_max));
    c->add_option("--port", o.set.port, "output port: serial or bluetooth");
    c->add_flag("--json", o.json, "print the new settings as JSON");
    return {c, set_settings};
}

// What a log writes and when it stops.
void add_log_output_options(CLI::App* c, Options& o) {
    c->add_option("-n,--frames", o.frames, "stop after this many frames")
        ->check(whole_number(most_frames));
    c->add_option("--seconds", o.seconds, "stop after this many seconds")
        ->check(seconds(0, false, longest_seconds,
                        "must be more than 0 and at most " +
                            std::to_string(static_cast<uint64_t>(longest_seconds)) + " seconds"));
    c->add_option("-o,--output", o.output,
                  "CSV file (default: standard output); a file gets a side file FILE.json "
                  "with the device, frame format, columns, settings and settings word");
    c->add_flag("--units", o.motion.units,
                "values in g, deg/s and uT (columns named NAME_UNIT), calibrated when a "
                "calibration is given or found");
    c->add_flag("--orientation", o.motion.orientation,
                "add the orientation: quaternion qw,qx,qy,qz (board to x north, y west, z up) "
                "and roll_deg,pitch_deg,yaw_deg (each the way its rate turns) and flags");
    add_motion_options(c, o);
    c->add_option("--format", o.format,
                  "csv, or mcap: the frames, and with --units and --orientation those too, as "
                  "JSON messages in an MCAP file (zstd chunks, indexed), its metadata the "
                  "settings, the board's name, calibration and sensor profile (to a file or a "
                  "pipe)")
        ->check(CLI::IsMember({"csv", "mcap"}))
        ->capture_default_str();
}

Subcommand log_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "log", "stream frames to CSV (counter,host_time,<channels>,frame_time) and print a "
               "summary; without --channels the channels are read from the board's menu, and "
               "leaving it saves");
    add_format_options(c, o, "decode ASCII frames (as auto run sends them)");
    add_log_output_options(c, o);
    add_replay_options(c, o);
    c->add_option("--mqtt", o.broker.url,
                  "log board --board NAME through the broker at mqtt://HOST[:PORT] (or "
                  "mqtts://) instead of a device");
    c->add_flag("--from-window", o.broker.from_window,
                "with --mqtt: start with the batches the publisher still keeps (some 5 "
                "minutes), not with the next one");
    add_broker_options(c, o);
    return {c,
            [](Options& o) {
                if (!o.broker.url.empty()) {
                    one_device(o);
                    board_on_broker(o, "log");
                }
                log(o);
            },
            true};
}

// A recording played as the board it was, its frames logged as `vane log`
// logs a board's: standard output by default, so that it shows as it plays.
Subcommand replay_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "replay", "play a recording (a CSV of counts with its side file, or MCAP) as the board "
                  "it was, at its recorded pace: its frames logged as vane log logs a board's; "
                  "log, monitor, publish and dashboard take --replay FILE the same way");
    c->add_option("file", o.replay.file, "the recording")->required()->type_name("FILE");
    add_pace_options(c, o, "");
    add_log_output_options(c, o);
    return {c, log};
}

Subcommand calibrate_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "calibrate", "calibrate the board's accelerometer, rate channels and magnetometer, live "
                     "(saying what to do) or from a log; writes a calibration file");
    c->add_option("--from", o.calibrate.from,
                  "a CSV of counts from vane log with all nine channels, instead of the board");
    c->add_option("-o,--output", o.calibrate.output,
                  "calibration file (default: ~/.config/vane/BOARD.calibration.json)");
    c->add_option("--board", o.calibrate.board, "the board's name (default: from the device)");
    c->add_option("--sensor-profile", o.calibrate.profile, "sensor profile");
    c->add_option("--seconds", o.calibrate.seconds,
                  "live: stop after this many seconds and fit what there is")
        ->check(seconds(0, false, longest_seconds, "must be more than 0 seconds"));
    c->add_option("--poses", o.calibrate.poses,
                  "live: still poses to gather, the six faces among them, the rest any way "
                  "up (more poses fit the field's turn and show the fit's residuals)")
        ->check(CLI::Range(6, 100))
        ->capture_default_str();
    c->add_option("--range", o.calibrate.range, "the log's accelerometer range (--from)")
        ->capture_default_str();
    c->add_option("--rate", o.calibrate.rate, "the log's frames a second (--from)")
        ->check(CLI::Range(rate_min, rate_max))
        ->capture_default_str();
    return {c, [](Options& o) {
                o.calibrate.timeout = timeout_of(o);
                if (o.calibrate.from.empty()) {
                    calibrate_live(o.calibrate, o.device, interrupted);
                } else {
                    calibrate_from_log(o.calibrate, o.device);
                }
            }};
}

Subcommand monitor_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "monitor",
        "live view of the channels; q or Ctrl-C quits, other keys go to the board (during a "
        "run it acts only on a space, which stops it; then e.g. ) and # restart it at 50 Hz)");
    add_format_options(c, o, "decode ASCII frames");
    c->add_flag("--units", o.motion.units, "show each channel in g, deg/s and uT too");
    c->add_flag("--orientation", o.motion.orientation, "show roll, pitch and yaw");
    add_motion_options(c, o);
    add_replay_options(c, o);
    return {c, watch};
}

Subcommand export_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "export", "write a CSV log of vane log's as MCAP (as vane log --format mcap writes it), "
                  "its metadata from the log's side file and the board's calibration");
    c->add_option("files", o.export_files, "LOG.csv OUT.mcap")->required()->expected(2);
    c->add_option("--board", o.motion.board,
                  "the board's name (default: from the side file's device)");
    c->add_option("--calibration", o.motion.calibration,
                  "calibration file to describe (default: the board's own, if any)");
    c->add_flag("--no-calibration", o.motion.no_calibration, "describe no calibration");
    c->add_option("--sensor-profile", o.motion.profile, "sensor profile to describe");
    return {c, [](Options& o) { export_log(o); }};
}

Subcommand noise_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "noise", "noise figures of a still board from each channel's Allan deviation: white "
                 "noise, bias instability, rate random walk and quantisation, recorded live "
                 "(--seconds) or from a recording (--from); a table, and the curves and "
                 "figures in BASE.csv and BASE.json");
    c->add_option("--from", o.noise.from, "a recording of vane log's, CSV or MCAP");
    c->add_option("--seconds", o.noise.seconds,
                  "live: record the still board this long (Ctrl-C keeps what there is)")
        ->check(seconds(0, false, longest_seconds, "must be more than 0 seconds"));
    c->add_option("-o,--output", o.noise.output,
                  "BASE of the curves' CSV and the figures' JSON (default: the recording's "
                  "name with .allan, or noise live)");
    c->add_option("--profile-out", o.noise.profile_out,
                  "write this board's noise figures (white noise, bias instability) as a "
                  "sensor-profile file of those figures alone, for vane-emu --sensor-profile")
        ->type_name("FILE");
    c->add_option("--sensor-profile", o.noise.profile, "sensor profile the counts are read with");
    return {c, [](Options& o) {
                o.noise.timeout = timeout_of(o);
                if (!o.noise.from.empty()) {
                    noise_from(o.noise);
                } else if (o.noise.seconds > 0) {
                    noise_live(o.noise, o.device, interrupted);
                } else {
                    throw Error("noise needs --seconds S (record the board) or --from FILE");
                }
            }};
}

Subcommand dashboard_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "dashboard", "live plots, settings and recording in a web page on this machine; prints "
                     "the URL to open (with this run's token); Ctrl-C ends it");
    c->add_option("--listen", o.dashboard.listen, "HOST:PORT to serve on; port 0 takes a free one")
        ->capture_default_str();
    c->add_flag("--open", o.dashboard.open, "open the page in the browser ($BROWSER)");
    add_motion_options(c, o);
    c->add_option("--record-dir", o.dashboard.record_dir, "folder for the page's recordings")
        ->capture_default_str();
    add_replay_options(c, o);
    c->add_option("--mqtt", o.broker.url,
                  "watch board --board NAME through the broker at mqtt://HOST[:PORT] (or "
                  "mqtts://), read-only, instead of a device");
    add_broker_options(c, o);
    return {c, [](Options& o) {
                if (!o.broker.url.empty()) {
                    if (!o.replay.file.empty()) {
                        throw Error("--replay takes the place of the board: drop --mqtt");
                    }
                    board_on_broker(o, "dashboard");
                }
                o.dashboard.device = o.device;
                o.dashboard.motion = o.motion;
                o.dashboard.timeout = timeout_of(o);
                o.dashboard.broker = o.broker;
                o.dashboard.replay = o.replay;
                dashboard(o.dashboard, interrupted);
            }};
}

Subcommand publish_command(CLI::App& app, Options& o) {
    auto* c = app.add_subcommand(
        "publish", "publish the board's frames, settings and status on an MQTT broker, and carry "
                   "out settings changes sent to vane/NAME/set (as the broker's ACL allows)");
    c->add_option("--mqtt", o.broker.url, "the broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
        ->required();
    c->add_option("--name", o.broker.name, "the board's name on the broker (vane/NAME/...)")
        ->required();
    c->add_flag("--json", o.broker.json, "publish JSON batches (default: the binary form)");
    c->add_option("--buffer", o.broker.buffer_batches,
                  "the last batches (of about 0.1 s) kept, to send once the broker is back "
                  "and again when a subscriber asks for a gap; older ones asked are lost")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    add_replay_options(c, o);
    add_broker_options(c, o);
    return {c, [](Options& o) {
                publish(o.device, timeout_of(o), o.broker, interrupted,
                        o.replay.file.empty() ? nullptr : &o.replay);
            }};
}

// Carries out the subcommand given; returns the exit status.
int run(const Subcommand& command, Options& o) {
    try {
        if (!command.several_devices) {
            one_device(o);
        }
        command.run(o);
    } catch (const Run_failed& e) {
        // What was got follows the reason the run ended.
        std::cerr << "vane: " << e.what() << "\n";
        std::cerr << "vane: " << summary_line(e.summary) << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "vane: " << e.what() << "\n";
        return 1;
    }
    return 0; // Ctrl-C is the ordinary end of a log or a monitor
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    const char* env = std::getenv("VANE_DEVICE");
    o.device = env ? env : "/dev/ttyUSB0";

    CLI::App app{"vane: log, monitor and configure a Vane V4 board, real or emulated", "vane"};
    app.require_subcommand(1);
    add_common_options(app, o);
    const Subcommand commands[] = {settings_command(app, o), set_command(app, o),
                                   log_command(app, o),      calibrate_command(app, o),
                                   monitor_command(app, o),  export_command(app, o),
                                   noise_command(app, o),    dashboard_command(app, o),
                                   publish_command(app, o),  replay_command(app, o)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e); // --help, --version
        }
        std::cerr << "vane: " << e.what() << " (see vane --help)\n";
        return 1;
    }
    catch_signals();
    if (!o.devices.empty()) {
        o.device = o.devices.back();
    }
    for (const Subcommand& command : commands) {
        if (*command.app) {
            return run(command, o);
        }
    }
    return 1; // CLI11 requires one subcommand
}
