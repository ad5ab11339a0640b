// The session's run loop (emu/session.h): run a slice, pass on what the board
// sent, take what the endpoints have, then pace or wait for input.
#include "emu/session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <vector>

#include "common/wiring.h"
#include "emu/internal.h"

namespace emu {

namespace {

using internal::hex;

// An unattached pty is looked at this often for a client: each look wakes
// the process, which is most of what an idle paced board costs.
constexpr int pty_look_ms = 100;
// A clean stop waits until the board has made no flash call for this long of
// its time: the firmware's save is a prepare, an erase, a prepare and a copy
// a few microseconds apart, and a stop between erase and copy would leave the
// settings sector blank. At most flash_work_limit is run on for it.
constexpr uint64_t flash_quiet = sim::pclk_hz / 50;
constexpr uint64_t flash_work_limit = sim::pclk_hz * 5;

volatile sig_atomic_t signal_seen = 0;
int signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    signal_seen = sig;
    [[maybe_unused]] ssize_t n = write(signal_pipe[1], "", 1);
}

} // namespace

void install_signal_handlers() {
    if (pipe(signal_pipe) == 0) {
        for (int fd : signal_pipe) {
            fcntl(fd, F_SETFL, O_NONBLOCK);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) makes a write fail with an error, which
    // the flash file reports, instead of killing the emulator mid-save.
    signal(SIGXFSZ, SIG_IGN);
}

int stop_signal() {
    return signal_seen;
}

Session::Session(Board& board, const Options& options, std::FILE* trace)
    : board_(board), options_(options),
      ahead_(static_cast<uint64_t>(
          std::llround(options.ahead_ms * static_cast<double>(sim::pclk_hz) / 1000))),
      bt_(options.bt) {
    // A long run cannot keep every event in memory: they are passed on as
    // they happen (the board counts the bytes itself).
    board.chip().trace().keep = false;
    board.chip().trace().on_event = [this, trace](const sim::Event& e) {
        if (e.kind == sim::Event::Kind::iap_end) {
            flash_call_ended_ = e.cycle;
        }
        if (debugger_) {
            debugger_->trace(e);
        }
        if (trace && trace_errno_ == 0) {
            std::string line = sim::to_json(e);
            line += '\n';
            if (std::fwrite(line.data(), 1, line.size(), trace) != line.size()) {
                trace_errno_ = errno != 0 ? errno : EIO; // the run ends between slices
            }
        }
    };
    if (options.for_seconds) {
        end_ = static_cast<uint64_t>(
            std::llround(*options.for_seconds * static_cast<double>(sim::pclk_hz)));
    }
    if (options.power_cut_at) {
        board.chip().cut_power_at(static_cast<uint64_t>(
            std::llround(*options.power_cut_at * static_cast<double>(sim::pclk_hz))));
    }
    for (int uart = 0; uart < 2; ++uart) {
        board.chip().line(uart).on_byte = [this, uart](uint8_t b) {
            output_[uart].push_back(static_cast<char>(b));
        };
    }
}

bool Session::open_endpoints(std::string& error) {
    for (int uart = 0; uart < 2; ++uart) {
        if (options_.console && uart == options_.keys_uart) {
            continue;
        }
        const vane::Endpoint& endpoint = options_.endpoints[uart];
        if (options_.console && endpoint.kind == vane::Endpoint::Kind::stdio) {
            error = "--uart" + std::to_string(uart) +
                    ": stdio is this terminal, which --console already uses";
            return false;
        }
        std::string why;
        ports_[uart] = Port::open(endpoint, uart, why);
        if (!ports_[uart]) {
            error = why;
            return false;
        }
    }
    // UART0's pty gets the reset lines a pty lacks, for a flashing tool; the
    // run goes on without them if they cannot be offered.
    if (ports_[0] && !ports_[0]->device().empty()) {
        std::string why;
        control_ = Control::open(ports_[0]->device(), why);
        if (!control_) {
            say("uart0: no reset control for flashing tools: " + why);
        }
    }
    if (options_.gdb) {
        debugger_ = Debugger::open(*options_.gdb, board_, options_.gdb_wait, error);
        if (!debugger_) {
            return false;
        }
        debugger_->session_command = [this](const std::string& command) {
            return session_command(command);
        };
    }
    if (options_.console) {
        bool terminal = isatty(1) != 0;
        console_ = std::make_unique<Console>(options_.keys_uart, terminal, terminal);
    }
    return true;
}

// The monitor commands that change what the session drives.
std::optional<std::string> Session::session_command(const std::string& command) {
    const std::pair<const char*, Bt_status> levels[] = {
        {"bt on", Bt_status::on}, {"bt off", Bt_status::off}, {"bt auto", Bt_status::automatic}};
    for (const auto& [text, level] : levels) {
        if (command == text) {
            bt_ = level;
            update_bluetooth();
            return std::string{};
        }
    }
    return std::nullopt;
}

// While a debugger holds the CPU the board's time stands still: only the
// endpoints and the debugger are served (bytes that come in wait in the
// lines). Returns whether the board may run a slice.
bool Session::held_by_debugger() {
    if (!debugger_) {
        return false;
    }
    bool held = false;
    while (!stopping() && !debugger_->kill_wanted()) {
        if (debugger_->step_wanted()) {
            debugger_->step();
            deliver_output();
            held = true;
            continue;
        }
        if (!debugger_->holds_cpu()) {
            break;
        }
        held = true;
        wait(std::nullopt);
    }
    if (held) {
        pacer_.anchor(board_.now()); // no catch-up for the time held
    }
    return stopping() || debugger_->kill_wanted();
}

bool Session::stopping() const {
    return signal_seen || trace_errno_ != 0 || (console_ && console_->quit_requested());
}

int Session::run() {
    update_bluetooth();
    pacer_.anchor(board_.now());
    for (;;) {
        if (trace_errno_ != 0) {
            say(options_.trace + ": cannot write the trace: " + std::strerror(trace_errno_));
            return exit_usage;
        }
        if (held_by_debugger() || stopping()) {
            if (stopping()) {
                finish_flash_work();
            }
            return exit_ok;
        }
        uint64_t target = jump_to_end_    ? end_
                          : options_.fast ? std::min(board_.now() + fast_slice, end_)
                                          : paced_target();
        bool in_boot_loader = board_.boot_state() != sim::Boot::user_code;
        // Paced, a board that has only to wait rests level with the wall
        // clock; until it may sleep, time goes on in slices while it waits.
        uint64_t rest = sim::never;
        if (!options_.fast && !jump_to_end_) {
            if (may_sleep()) {
                rest = pacer_.cycle_now();
            } else {
                board_.chip().schedule(target, [] {});
            }
        }
        Board::Result r = held_ ? *held_ : board_.run_until(target, rest);
        held_.reset();
        if (in_boot_loader && board_.boot_state() == sim::Boot::user_code) {
            note_go();
        }
        deliver_output();
        if (r.why == Board::Stop::power_cut) {
            power_back();
            continue;
        }
        if (debugger_ && debugger_->after_slice(r)) {
            continue;
        }
        if (r.why == Board::Stop::halted || r.why == Board::Stop::fault) {
            report(r);
            return r.why == Board::Stop::halted ? exit_halted : exit_fault;
        }
        if (board_.now() >= end_) {
            // Paced, the run ends as the wall clock reaches its end: the
            // board is ahead by its lead, or further when its time jumped
            // past the end (a flash erase the end fell inside).
            while (!options_.fast && !stopping()) {
                std::optional<std::chrono::nanoseconds> left = pacer_.wait_for(end_);
                if (!left) {
                    break;
                }
                wait(left);
            }
            return exit_ok;
        }
        if (options_.fast || console_) {
            pump(); // otherwise a paced run's waiting takes what comes
        }
        if (r.why == Board::Stop::idle && options_.fast && !idle_fast(r)) {
            return exit_ok;
        }
        if (!options_.fast) {
            pace(r);
        }
    }
}

// A console that follows the board learns its command port from the polls
// of its receivers, slice by slice: until then the board may not sleep, and
// goes in slices as short as the console's count was made for, one at a
// time also when behind the wall clock (a board whose first boot saves its
// settings picks its port only just before 1 s).
bool Session::may_sleep() const {
    return !console_ || !console_->follows_the_board() || console_->keys_uart();
}

// A paced slice runs to a little ahead of the wall clock; a board behind it
// catches up by at most a slice more at a time, so input is still taken
// between. While the console follows the board, slices keep their length
// whatever the load: the port it learns from them must not depend on how
// busy this machine is.
uint64_t Session::paced_target() {
    uint64_t now = board_.now();
    if (!may_sleep()) {
        return std::min(now + follow_slice, end_);
    }
    uint64_t wall = pacer_.cycle_now();
    uint64_t behind = wall > now ? std::min(wall - now, ahead_) : 0;
    return std::min(now + behind + ahead_, end_);
}

// A stop asked for cleanly (a signal, the console's quit) lets the flash work
// under way finish first: the board runs on, unpaced and given no input, until
// it has been quiet on flash for flash_quiet, goes idle or stops. Only a kill
// or a power cut leaves a save part done.
void Session::finish_flash_work() {
    uint64_t limit = board_.now() + flash_work_limit;
    while (flash_call_ended_ && board_.now() < *flash_call_ended_ + flash_quiet &&
           board_.now() < limit) {
        Board::Result r = board_.run_until(std::min(*flash_call_ended_ + flash_quiet, limit));
        deliver_output();
        if (r.why != Board::Stop::time) {
            return;
        }
    }
}

// The supply failed (--power-cut-at, the console's key): what the flash
// holds now is what the board finds as the power comes straight back.
void Session::power_back() {
    char text[64];
    std::snprintf(text, sizeof text, "power cut at %.6f s; power back on",
                  static_cast<double>(board_.now()) / static_cast<double>(sim::pclk_hz));
    if (console_) {
        console_->note(text);
    } else {
        say(text);
    }
    board_.power_cycle();
    host_spoke_.reset();
    flash_call_ended_.reset(); // the cut has ended whatever was under way
}

void Session::report(const Board::Result& r) {
    if (!r.message.empty()) {
        say(r.message);
    } else if (r.why == Board::Stop::halted) {
        say("board halted at " + hex(r.pc) + " (branch to itself)");
    } else {
        say("board fault at " + hex(r.pc));
    }
}

// What the board sent during the last slice goes to whoever listens.
void Session::deliver_output() {
    for (int uart = 0; uart < 2; ++uart) {
        sim::Line& line = board_.chip().line(uart);
        line.take_received(); // already passed on byte by byte; keep memory flat
        if (console_) {
            console_->show(uart, output_[uart]); // nothing: time passed, for a frame held
        }
        if (output_[uart].empty()) {
            continue;
        }
        if (ports_[uart]) {
            ports_[uart]->write(output_[uart]);
        }
        output_[uart].clear();
    }
}

// Bytes from the endpoints go onto the lines; attachment moves the Bluetooth
// status.
void Session::pump() {
    char drain[64];
    while (signal_seen && signal_pipe[0] >= 0 && read(signal_pipe[0], drain, sizeof drain) > 0) {}
    std::string keys;
    if (console_) {
        console_->follow(board_.chip().receive_polls(0), board_.chip().receive_polls(1));
        keys = console_->read_keys();
        carry_out(console_->take_commands());
    }
    // Before the ports: a tool that had its reset answered sends only then.
    if (control_) {
        control_->service([this](bool into_boot_loader) {
            return reset_board(into_boot_loader, "by the control of uart0");
        });
    }
    for (int uart = 0; uart < 2; ++uart) {
        std::string input;
        if (ports_[uart]) {
            ports_[uart]->service(input);
        }
        if (console_ && console_->keys_uart() == uart) {
            input += keys;
        }
        if (!input.empty()) {
            if (uart == 0 && board_.boot_state() != sim::Boot::user_code && !host_spoke_) {
                host_spoke_ = board_.now();
            }
            board_.chip().line(uart).send(input, board_.now());
            sent_to_board_ += input.size();
        }
    }
    if (debugger_) {
        debugger_->service();
    }
    update_bluetooth();
}

// The boot loader has started code: how long the dialogue that led there took
// on the board's clock, which is how long programming the flash takes.
void Session::note_go() {
    std::string line = "the boot loader's Go started the code";
    if (host_spoke_) {
        char took[64];
        std::snprintf(took, sizeof took, ", %.3f s after the host's first byte",
                      static_cast<double>(board_.now() - *host_spoke_) /
                          static_cast<double>(sim::pclk_hz));
        line += took;
    }
    say(line);
    host_spoke_.reset();
}

// The reset button, with P0.14 held low meanwhile when `into_boot_loader`;
// said in the console or on stderr, naming who asked (`by`, or nothing for
// the console's own keys). Returns what was said.
std::string Session::reset_board(bool into_boot_loader, const char* by) {
    board_.reset(into_boot_loader);
    host_spoke_.reset();
    reset_since_idle_ = true;
    std::string text = std::string("reset") + (*by ? " " : "") + by +
                       (into_boot_loader ? " with P0.14 low: the board waits in its serial boot "
                                           "loader on UART0"
                                         : "");
    if (console_) {
        console_->note(text);
    } else {
        say(text);
    }
    return text;
}

// The console's commands other than quit, which stopping() sees.
void Session::carry_out(const std::vector<Console::Command>& commands) {
    for (Console::Command command : commands) {
        if (command == Console::Command::reset ||
            command == Console::Command::reset_into_boot_loader) {
            reset_board(command == Console::Command::reset_into_boot_loader, "");
        } else if (command == Console::Command::power_cut) {
            board_.chip().cut_power_at(board_.now()); // the next slice meets it
        }
    }
}

bool Session::client_on_bluetooth() const {
    // A console that follows the board serves whichever port it chooses.
    if (console_ && (console_->follows_the_board() || console_->keys_uart() == 1)) {
        return true;
    }
    return ports_[1] && ports_[1]->attached();
}

void Session::update_bluetooth() {
    bool level = bt_ == Bt_status::on || (bt_ == Bt_status::automatic && client_on_bluetooth());
    if (bt_level_ && *bt_level_ == level) {
        return;
    }
    board_.chip().drive_input(sim::bt_status.port, sim::bt_status.pin, level);
    bt_level_ = level;
}

bool Session::input_may_come() const {
    for (const auto& port : ports_) {
        if (port && port->may_receive()) {
            return true;
        }
    }
    // A debugger may always come and stop the board.
    return (console_ && console_->input_open()) || debugger_;
}

// Waits for the endpoints, the terminal or a signal, at most `timeout`
// (nothing: no limit); then takes what came. Returns whether anything came
// or changed for the board.
bool Session::wait(std::optional<std::chrono::nanoseconds> timeout) {
    std::vector<pollfd> fds;
    if (signal_pipe[0] >= 0) {
        fds.push_back({signal_pipe[0], POLLIN, 0});
    }
    bool look_again = false;
    for (const auto& port : ports_) {
        if (!port) {
            continue;
        }
        port->add_pollfds(fds);
        look_again = look_again || port->needs_polling();
        if (std::optional<std::chrono::nanoseconds> held = port->release_in();
            held && (!timeout || *held < *timeout)) {
            timeout = held;
        }
    }
    if (console_ && console_->input_open()) {
        fds.push_back({0, POLLIN, 0});
    }
    if (control_) {
        control_->add_pollfds(fds);
    }
    if (debugger_) {
        debugger_->add_pollfds(fds);
    }
    constexpr std::chrono::nanoseconds look = std::chrono::milliseconds(pty_look_ms);
    if (look_again && (!timeout || *timeout > look)) {
        timeout = look;
    }
    timespec ts{};
    if (timeout) {
        ts.tv_sec = static_cast<time_t>(timeout->count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(timeout->count() % 1'000'000'000);
    }
    bool came = ppoll(fds.data(), fds.size(), timeout ? &ts : nullptr, nullptr) > 0;
    if (!came && !std::ranges::any_of(ports_, [](const auto& p) {
            return p && p->needs_polling() && p->attachment_moved();
        })) {
        // Only time passed: output held for later may be due, nothing else.
        for (const auto& port : ports_) {
            if (port) {
                port->flush();
            }
        }
        return false;
    }
    catch_up();
    std::optional<bool> level = bt_level_;
    uint64_t sent = sent_to_board_;
    pump();
    return came || level != bt_level_ || sent != sent_to_board_;
}

// A paced board asleep in a poll is brought to the wall clock's time before
// anything from outside reaches it, as it would be there on the board. Short
// of the event it sleeps until: nothing happens on the way.
void Session::catch_up() {
    if (!asleep_until_ || held_) {
        return;
    }
    uint64_t at = std::min(pacer_.cycle_now(), *asleep_until_ - 1);
    if (at <= board_.now()) {
        return;
    }
    board_.chip().schedule(at, [] {}); // time goes on while the firmware waits
    Board::Result r = board_.run_until(at);
    deliver_output();
    if (r.why != Board::Stop::time && r.why != Board::Stop::idle) {
        held_ = r;
    }
}

// The unpaced board has nothing to do until input comes: with --for the rest
// of the run is uneventful and is skipped; otherwise wait for input. Returns
// false when no input can ever come.
bool Session::idle_fast(const Board::Result& r) {
    if (end_ != sim::never) {
        board_.chip().schedule(end_, [] {});
        jump_to_end_ = true;
        return true;
    }
    if (!input_may_come()) {
        say("board idle at " + hex(r.pc) + " with no input to come");
        return false;
    }
    uint64_t before = board_.chip().line(0).pending() + board_.chip().line(1).pending();
    // The board went idle with nothing on its lines, so bytes there now came
    // while its output went out (a quick client answering it): run on.
    if (before > 0) {
        return true;
    }
    reset_since_idle_ = false;
    while (!stopping()) {
        wait(std::nullopt);
        uint64_t after = board_.chip().line(0).pending() + board_.chip().line(1).pending();
        if (after != before || bt_changed_since_idle() || reset_since_idle_ ||
            (debugger_ && debugger_->holds_cpu())) {
            break;
        }
    }
    return true;
}

bool Session::bt_changed_since_idle() {
    bool changed = bt_level_ != bt_at_idle_;
    bt_at_idle_ = bt_level_;
    return changed;
}

// Holds virtual time to the wall clock: waits, serving the endpoints, until
// the wall clock has caught up with the board; or, while the firmware only
// polls, until its next event (the end of the run at the latest), or until
// something from outside comes.
void Session::pace(const Board::Result& r) {
    if (pacer_.forgive_lag(board_.now())) {
        return;
    }
    uint64_t wake = board_.now();
    if ((r.waiting || r.why == Board::Stop::idle) && may_sleep()) {
        wake = std::max(wake, std::min(board_.chip().next_event(), end_));
        asleep_until_ = wake;
    }
    bool waited = false;
    while (!stopping()) {
        std::optional<std::chrono::nanoseconds> timeout;
        if (wake != sim::never) {
            timeout = pacer_.wait_for(wake);
            if (!timeout) {
                break;
            }
        }
        waited = true;
        if (wait(timeout) && asleep_until_) {
            break;
        }
    }
    if (!waited) {
        wait(std::chrono::nanoseconds(0)); // what came while the slice ran
    }
    catch_up(); // the sleep's time passed on the board too
    asleep_until_.reset();
}

} // namespace emu
