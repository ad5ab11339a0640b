// vane-emu: boots the real board image on the emulated board and offers its
// two serial ports on this machine (pty, stdio, TCP), either paced to the wall
// clock for people and host programs, or as fast as it goes for scripts.
//
// Exit status: 0 when the run ended as asked (--for reached, a signal, the
// user quit), 1 for a bad command line or input file, 2 when the board
// faulted, 3 when the firmware halted (spins on a branch to itself, as after
// the boot window).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "emu/board.h"
#include "emu/console.h"
#include "emu/endpoints.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_fault = 2;
constexpr int exit_halted = 3;

// Paced runs advance in short slices so that keys and bytes from a client
// reach the board within a couple of milliseconds; unpaced ones in longer
// slices, as only the endpoints' turn-around depends on it.
constexpr uint64_t paced_slice = sim::pclk_hz / 500;
constexpr uint64_t fast_slice = sim::pclk_hz / 100;
// Falling further behind the wall clock than this (a slow machine, a stop in
// a debugger) is forgiven instead of being caught up in a burst.
constexpr auto max_lag = std::chrono::milliseconds(100);
// An unattached pty is looked at this often for a client.
constexpr int pty_look_ms = 50;

struct Options {
    std::string image;
    std::array<std::string, 2> uart{"pty", "pty"};
    std::array<vane::Endpoint, 2> endpoints;
    std::string bt = "auto";
    std::string flash;
    std::vector<std::string> sensors;
    double cpi = emu::Config{}.cpi;
    uint32_t seed = 1;
    bool fast = false;
    std::optional<double> for_seconds;
    bool stats = false;
    std::string trace;
    bool console = false;
    std::string keys = "uart1";
};

volatile sig_atomic_t stop_signal = 0;
int signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    stop_signal = sig;
    [[maybe_unused]] ssize_t n = write(signal_pipe[1], "", 1);
}

void install_signal_handlers() {
    if (pipe(signal_pipe) == 0) {
        for (int fd : signal_pipe)
            fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void say(const std::string& line) {
    std::fprintf(stderr, "vane-emu: %s\n", line.c_str());
}

std::string hex32(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

bool install_sensors(sim::Chip& chip, const Options& options, std::string& error) {
    emu::install_default_sensors(chip, options.seed);
    for (const std::string& text : options.sensors) {
        auto eq = text.find('=');
        std::string name = text.substr(0, eq);
        const emu::Sensor_input* found = nullptr;
        for (const emu::Sensor_input& s : emu::sensor_inputs)
            if (s.name == name)
                found = &s;
        if (eq == std::string::npos || !found) {
            error = "--sensor " + text +
                    ": expected NAME=SOURCE with NAME one of magx magy magz accx accy accz pitch "
                    "roll yaw";
            return false;
        }
        std::string why;
        auto source = emu::parse_sensor(text.substr(eq + 1), why);
        if (!source) {
            error = "--sensor " + text + ": " + why;
            return false;
        }
        chip.set_analog(found->converter, found->input, std::move(*source));
    }
    return true;
}

// One run of the board against its endpoints.
class Session {
  public:
    // Events go to `trace` as JSON lines when it is given.
    Session(emu::Board& board, const Options& options, std::FILE* trace)
        : board_(board), options_(options) {
        // A long run cannot keep every event in memory: they are passed on
        // as they happen, and the bytes are counted here.
        board.chip().trace().keep = false;
        board.chip().trace().on_event = [this, trace](const sim::Event& e) {
            if (e.a < 2 && e.kind == sim::Event::Kind::tx)
                ++bytes_sent_[e.a];
            if (e.a < 2 && e.kind == sim::Event::Kind::rx)
                ++bytes_received_[e.a];
            if (trace) {
                std::string line = sim::to_json(e);
                line += '\n';
                std::fwrite(line.data(), 1, line.size(), trace);
            }
        };
        if (options.for_seconds)
            end_ = uint64_t(std::llround(*options.for_seconds * double(sim::pclk_hz)));
        for (int uart = 0; uart < 2; ++uart) {
            board.chip().line(uart).on_byte = [this, uart](uint8_t b) {
                output_[uart].push_back(char(b));
            };
        }
    }

    bool open_endpoints(std::string& error) {
        int keys = options_.keys == "uart0" ? 0 : 1;
        for (int uart = 0; uart < 2; ++uart) {
            if (options_.console && uart == keys)
                continue;
            const vane::Endpoint& endpoint = options_.endpoints[uart];
            if (options_.console && endpoint.kind == vane::Endpoint::Kind::stdio) {
                error = "--uart" + std::to_string(uart) +
                        ": stdio is this terminal, which --console already uses";
                return false;
            }
            std::string why;
            ports_[uart] = emu::Port::open(endpoint, uart, why);
            if (!ports_[uart]) {
                error = why;
                return false;
            }
        }
        if (options_.console)
            console_ = std::make_unique<emu::Console>(keys, isatty(1) != 0);
        return true;
    }

    emu::Console* console() { return console_.get(); }

    // Runs until the board stops or the run is ended; returns the exit status.
    int run() {
        update_bluetooth();
        anchor();
        for (;;) {
            if (stop_signal || (console_ && console_->quit_requested()))
                return exit_ok;
            uint64_t slice = options_.fast ? fast_slice : paced_slice;
            uint64_t target = jump_to_end_ ? end_ : std::min(board_.now() + slice, end_);
            if (!options_.fast)
                board_.chip().schedule(target, [] {}); // time goes on while the firmware waits
            emu::Board::Result r = board_.run_until(target);
            deliver_output();
            if (r.why == emu::Board::Stop::halted || r.why == emu::Board::Stop::fault) {
                report(r);
                return r.why == emu::Board::Stop::halted ? exit_halted : exit_fault;
            }
            if (board_.now() >= end_)
                return exit_ok;
            pump();
            if (r.why == emu::Board::Stop::idle && options_.fast && !idle_fast(r))
                return exit_ok;
            if (!options_.fast)
                pace(r.why == emu::Board::Stop::idle);
        }
    }

    void print_stats() const {
        emu::Stats s = board_.stats();
        char line[160];
        std::snprintf(line, sizeof line, "virtual time %.6f s (%llu cycles), %llu instructions",
                      double(s.cycles) / double(sim::pclk_hz), (unsigned long long)s.cycles,
                      (unsigned long long)s.instructions);
        say(line);
        say("stack high-water " + std::to_string(s.stack_high_water) + " of 1024 bytes");
        for (int uart = 0; uart < 2; ++uart)
            say("uart" + std::to_string(uart) + ": board sent " +
                std::to_string(bytes_sent_[uart]) + " bytes, received " +
                std::to_string(bytes_received_[uart]));
    }

  private:
    using wall_clock = std::chrono::steady_clock;

    void anchor() {
        anchor_wall_ = wall_clock::now();
        anchor_cycle_ = board_.now();
    }

    wall_clock::time_point wall_due() const {
        auto ns = (board_.now() - anchor_cycle_) * 1'000'000'000ull / sim::pclk_hz;
        return anchor_wall_ + std::chrono::nanoseconds(ns);
    }

    void report(const emu::Board::Result& r) {
        if (!r.message.empty())
            say(r.message);
        else if (r.why == emu::Board::Stop::halted)
            say("board halted at " + hex32(r.pc) + " (branch to itself)");
        else
            say("board fault at " + hex32(r.pc));
    }

    // What the board sent during the last slice goes to whoever listens.
    void deliver_output() {
        for (int uart = 0; uart < 2; ++uart) {
            sim::Line& line = board_.chip().line(uart);
            line.take_received(); // already passed on byte by byte; keep memory flat
            if (output_[uart].empty())
                continue;
            if (ports_[uart])
                ports_[uart]->write(output_[uart]);
            if (console_)
                console_->show(uart, output_[uart]);
            output_[uart].clear();
        }
    }

    // Bytes from the endpoints go onto the lines; attachment moves the
    // Bluetooth status.
    void pump() {
        char drain[64];
        while (signal_pipe[0] >= 0 && read(signal_pipe[0], drain, sizeof drain) > 0) {}
        for (int uart = 0; uart < 2; ++uart) {
            std::string input;
            if (ports_[uart])
                ports_[uart]->service(input);
            if (console_ && console_->keys_uart() == uart)
                input += console_->read_keys();
            if (!input.empty())
                board_.chip().line(uart).send(input, board_.now());
        }
        update_bluetooth();
    }

    bool client_on_bluetooth() const {
        if (console_ && console_->keys_uart() == 1)
            return true;
        return ports_[1] && ports_[1]->attached();
    }

    void update_bluetooth() {
        bool level = options_.bt == "on" || (options_.bt == "auto" && client_on_bluetooth());
        if (bt_level_ && *bt_level_ == level)
            return;
        board_.chip().drive_input(0, 18, level);
        bt_level_ = level;
    }

    bool input_may_come() const {
        for (const auto& port : ports_)
            if (port && port->may_receive())
                return true;
        return console_ && console_->input_open();
    }

    // Waits for the endpoints, the terminal or a signal, at most `timeout_ms`
    // (-1: no limit); then takes what came.
    void wait(int timeout_ms) {
        std::vector<pollfd> fds;
        if (signal_pipe[0] >= 0)
            fds.push_back({signal_pipe[0], POLLIN, 0});
        bool look_again = false;
        for (const auto& port : ports_) {
            if (!port)
                continue;
            port->add_pollfds(fds);
            look_again = look_again || port->needs_polling();
        }
        if (console_ && console_->input_open())
            fds.push_back({0, POLLIN, 0});
        if (look_again && (timeout_ms < 0 || timeout_ms > pty_look_ms))
            timeout_ms = pty_look_ms;
        poll(fds.data(), fds.size(), timeout_ms);
        pump();
    }

    // The unpaced board has nothing to do until input comes: with --for the
    // rest of the run is uneventful and is skipped; otherwise wait for input.
    // Returns false when no input can ever come.
    bool idle_fast(const emu::Board::Result& r) {
        if (end_ != sim::never) {
            board_.chip().schedule(end_, [] {});
            jump_to_end_ = true;
            return true;
        }
        if (!input_may_come()) {
            say("board idle at " + hex32(r.pc) + " with no input to come");
            return false;
        }
        uint64_t before = board_.chip().line(0).pending() + board_.chip().line(1).pending();
        while (!stop_signal && !(console_ && console_->quit_requested())) {
            wait(-1);
            uint64_t after = board_.chip().line(0).pending() + board_.chip().line(1).pending();
            if (after != before || bt_changed_since_idle())
                break;
        }
        return true;
    }

    bool bt_changed_since_idle() {
        bool changed = bt_level_ != bt_at_idle_;
        bt_at_idle_ = bt_level_;
        return changed;
    }

    // Holds virtual time to the wall clock: waits, serving the endpoints,
    // until the wall clock has caught up with the board.
    void pace(bool idle) {
        auto now = wall_clock::now();
        auto due = wall_due();
        if (now > due + max_lag) {
            anchor();
            return;
        }
        while (!stop_signal && !(console_ && console_->quit_requested())) {
            now = wall_clock::now();
            if (now >= due)
                break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
            wait(int(left) + 1);
        }
        if (idle)
            anchor(); // time stood still in the board; do not make up for it
    }

    emu::Board& board_;
    const Options& options_;
    uint64_t end_ = sim::never;
    bool jump_to_end_ = false;
    std::array<std::unique_ptr<emu::Port>, 2> ports_;
    std::unique_ptr<emu::Console> console_;
    std::array<std::string, 2> output_;
    std::array<uint64_t, 2> bytes_sent_{};
    std::array<uint64_t, 2> bytes_received_{};
    std::optional<bool> bt_level_;
    std::optional<bool> bt_at_idle_;
    wall_clock::time_point anchor_wall_;
    uint64_t anchor_cycle_ = 0;
};

// A finite number above 0 and at most `most`. CLI11's own range check would
// let NaN through and print the limits of a double.
CLI::Validator above_zero(double most) {
    std::string limit = std::to_string(int64_t(most));
    return CLI::Validator(
        [most, limit](std::string& text) -> std::string {
            double value = 0;
            if (CLI::detail::lexical_cast(text, value) && std::isfinite(value) && value > 0 &&
                value <= most)
                return {};
            return "expected a number above 0 and at most " + limit + ", not " + text;
        },
        "");
}

// Virtual seconds that a run may last: far beyond any use, well inside the
// 64-bit cycle count.
constexpr double longest_run = 1e9;
// Cycles per instruction: the slowest ARM7TDMI-S instruction with flash wait
// states takes a few dozen.
constexpr double highest_cpi = 1000;

void add_options(CLI::App& app, Options& o) {
    app.add_option("IMAGE", o.image, "board image: ELF, .bin or Intel HEX")
        ->required()
        ->type_name("");
    app.add_option("--uart0", o.uart[0],
                   "UART0 (wired serial): pty, pty:LINK, stdio, tcp:PORT, "
                   "tcp:HOST:PORT or none")
        ->capture_default_str();
    app.add_option("--uart1", o.uart[1], "UART1 (Bluetooth module), as --uart0")
        ->type_name("ENDPOINT")
        ->capture_default_str();
    app.add_option("--bt", o.bt,
                   "Bluetooth status input: auto (high while a client is on UART1), on, off")
        ->check(CLI::IsMember({"auto", "on", "off"}))
        ->capture_default_str();
    app.add_option("--flash", o.flash,
                   "keep the board's flash in FILE across runs (512 kB; created if missing)")
        ->type_name("FILE");
    app.add_option("--sensor", o.sensors,
                   "NAME=SOURCE, NAME one of magx magy magz accx accy accz pitch roll yaw, "
                   "SOURCE const:V | sine:AMP,OFFSET,HZ | noise:MEAN,SPREAD,SEED | csv:FILE")
        ->allow_extra_args(false)
        ->type_name("NAME=SOURCE");
    app.add_option("--seed", o.seed, "seed of the default sensors' noise")->capture_default_str();
    app.add_option("--cpi", o.cpi, "peripheral-clock cycles per instruction")
        ->check(above_zero(highest_cpi))
        ->capture_default_str();
    app.add_flag("--fast", o.fast, "run unpaced, as fast as possible (deterministic)");
    app.add_option("--for", o.for_seconds, "stop after SECONDS of virtual time")
        ->check(above_zero(longest_run))
        ->type_name("SECONDS");
    app.add_flag("--stats", o.stats, "print time, instructions, stack use and bytes at exit");
    app.add_option("--trace", o.trace, "write the chip's events to FILE as JSON lines")
        ->type_name("FILE");
    app.add_flag("--console", o.console,
                 "show both ports in this terminal and send the keys to one of them");
    app.add_option("--keys", o.keys, "with --console: the port the keys go to")
        ->check(CLI::IsMember({"uart0", "uart1"}))
        ->capture_default_str();
}

int run(int argc, char** argv) {
    Options options;
    CLI::App app{"Runs the board image on the emulated board.", "vane-emu"};
    add_options(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        say(e.what());
        return exit_usage;
    }
    if (options.console && app.count("--uart" + std::string(options.keys == "uart0" ? "0" : "1"))) {
        say("--console takes the keys port " + options.keys + "; drop --" + options.keys +
            " or choose the other with --keys");
        return exit_usage;
    }

    std::string error;
    for (int uart = 0; uart < 2; ++uart) {
        auto endpoint = vane::parse_endpoint(options.uart[uart], error);
        if (!endpoint) {
            say("--uart" + std::to_string(uart) + ": " + error);
            return exit_usage;
        }
        options.endpoints[uart] = *endpoint;
    }
    if (options.endpoints[0].kind == vane::Endpoint::Kind::stdio &&
        options.endpoints[1].kind == vane::Endpoint::Kind::stdio) {
        say("--uart0 and --uart1 cannot both be stdio: there is one standard input");
        return exit_usage;
    }
    auto image = emu::load_image(options.image, error);
    if (!image) {
        say(error);
        return exit_usage;
    }
    if (uint32_t sum = emu::vector_sum(*image); sum != 0) {
        say(options.image + ": vector checksum is " + hex32(sum) +
            ", not 0: the boot loader would not start it; fill word 0x14 (make image does)");
        return exit_usage;
    }
    std::optional<std::vector<uint8_t>> flash;
    if (!options.flash.empty()) {
        flash = emu::load_flash_file(options.flash, error);
        if (!flash || !emu::check_flash_file_writable(options.flash, error)) {
            say(error);
            return exit_usage;
        }
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace(nullptr, std::fclose);
    if (!options.trace.empty()) {
        trace.reset(std::fopen(options.trace.c_str(), "w"));
        if (!trace) {
            say(options.trace + ": cannot write the trace");
            return exit_usage;
        }
    }

    emu::Board board(*image, emu::Config{options.cpi}, flash ? &*flash : nullptr);
    if (!install_sensors(board.chip(), options, error)) {
        say(error);
        return exit_usage;
    }
    install_signal_handlers();
    Session session(board, options, trace.get());
    if (!session.open_endpoints(error)) {
        say(error);
        return exit_usage;
    }
    if (emu::Console* console = session.console()) {
        std::string text = "keys go to " + options.keys;
        if (!options.flash.empty())
            text += "; settings are kept in " + options.flash;
        console->note(text + "; quit with Ctrl-] then q, or Ctrl-C twice");
    }

    int status = session.run();
    if (stop_signal)
        say(std::string("stopped by ") + (stop_signal == SIGINT    ? "SIGINT"
                                          : stop_signal == SIGTERM ? "SIGTERM"
                                                                   : "SIGHUP"));
    if (options.stats)
        session.print_stats();
    if (!options.flash.empty() &&
        !emu::save_flash_file(options.flash, board.chip().flash(), error)) {
        say(error);
        return exit_usage;
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        say(std::string("internal error: ") + e.what());
        return exit_fault;
    }
}
