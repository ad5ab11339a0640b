// vane-emu's GDB side (emu/debugger.h): the board behind the stub's target
// interface, the client's comings and goings, and the monitor commands.
#include "emu/debugger.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "emu/statistics.h"

namespace emu {

namespace {

using gdb::Point;

// Console text kept for a client that cannot be shown it yet (the CPU held).
constexpr size_t trace_backlog = 64 * 1024;

Board::Watch watch_kind(Point kind) {
    return kind == Point::read    ? Board::Watch::read
           : kind == Point::write ? Board::Watch::write
                                  : Board::Watch::access;
}

Point point_kind(Board::Watch kind) {
    return kind == Board::Watch::read    ? Point::read
           : kind == Board::Watch::write ? Point::write
                                         : Point::access;
}

gdb::Stop stop_for(const Board::Result& r) {
    gdb::Stop stop;
    stop.signal = SIGTRAP;
    switch (r.why) {
    case Board::Stop::watchpoint:
        stop.watch = true;
        stop.kind = point_kind(r.watch);
        stop.data_address = r.data_address;
        break;
    case Board::Stop::halted:
        stop.note = r.message;
        break;
    case Board::Stop::fault:
        stop.signal = SIGSEGV;
        stop.note = r.message;
        break;
    default:
        break;
    }
    return stop;
}

} // namespace

// The board as the stub sees it; what the stub asks for that needs the
// session (run, step, leave) is noted here for the session's loop.
struct Debugger::Target : gdb::Target {
    Debugger& debugger;
    Board& board;
    std::vector<uint32_t> breakpoints;
    std::vector<Board::Watchpoint> watchpoints;
    bool step = false;
    gdb::Resume how;
    bool interrupted = false;
    bool detached = false;
    bool killed = false;

    Target(Debugger& d, Board& b) : debugger(d), board(b) {}

    uint32_t read_register(int n) override { return board.cpu_register(n); }
    void write_register(int n, uint32_t value) override { board.set_cpu_register(n, value); }
    size_t read_memory(uint32_t address, uint8_t* out, size_t length) override {
        return board.read_memory(address, out, length);
    }
    bool write_memory(uint32_t address, const uint8_t* data, size_t length) override {
        return board.write_memory(address, data, length);
    }

    // Watchpoints are served in RAM and on peripheral registers: flash
    // cannot change under the CPU but through the boot ROM.
    bool watchable(uint32_t address, uint32_t length) const {
        for (const sim::Window& w : board.chip().windows()) {
            bool inside = address - w.base < w.size && length <= w.size - (address - w.base);
            if (inside &&
                (w.kind == sim::Window::Kind::ram || w.kind == sim::Window::Kind::peripheral)) {
                return true;
            }
        }
        return false;
    }

    bool insert_point(Point kind, uint32_t address, uint32_t length) override {
        if (kind == Point::software || kind == Point::hardware) {
            breakpoints.push_back(address);
            board.set_breakpoints(breakpoints);
            return true;
        }
        if (length == 0 || !watchable(address, length)) {
            return false;
        }
        watchpoints.push_back({address, length, watch_kind(kind)});
        board.set_watchpoints(watchpoints);
        return true;
    }

    bool remove_point(Point kind, uint32_t address, uint32_t length) override {
        if (kind == Point::software || kind == Point::hardware) {
            auto at = std::find(breakpoints.begin(), breakpoints.end(), address);
            if (at == breakpoints.end()) {
                return false;
            }
            breakpoints.erase(at);
            board.set_breakpoints(breakpoints);
            return true;
        }
        auto at = std::find_if(watchpoints.begin(), watchpoints.end(), [&](const auto& w) {
            return w.address == address && w.length == length && w.kind == watch_kind(kind);
        });
        if (at == watchpoints.end()) {
            return false;
        }
        watchpoints.erase(at);
        board.set_watchpoints(watchpoints);
        return true;
    }

    // Everything the client set goes with it.
    void clear_points() {
        if (!breakpoints.empty()) {
            breakpoints.clear();
            board.set_breakpoints({});
        }
        if (!watchpoints.empty()) {
            watchpoints.clear();
            board.set_watchpoints({});
        }
    }

    void resume(const gdb::Resume& r) override {
        how = r;
        step = r.step;
    }
    void interrupt() override { interrupted = true; }
    std::string monitor(const std::string& command) override { return debugger.monitor(command); }
    void detach() override { detached = true; }
    void kill() override { killed = true; }
};

std::unique_ptr<Debugger> Debugger::open(const vane::Endpoint& endpoint, Board& board, bool wait,
                                         std::string& error) {
    std::unique_ptr<Debugger> d(new Debugger(board, wait));
    d->port_ = Port::open(endpoint, "gdb", error);
    if (!d->port_) {
        return nullptr;
    }
    if (wait) {
        std::fprintf(stderr, "vane-emu: the CPU waits at the reset vector for a debugger\n");
    }
    return d;
}

Debugger::Debugger(Board& board, bool wait) : board_(board), waiting_(wait) {}

Debugger::~Debugger() = default;

void Debugger::add_pollfds(std::vector<pollfd>& fds) const {
    port_->add_pollfds(fds);
}

bool Debugger::holds_cpu() const {
    return stub_ ? !stub_->running() : waiting_;
}

bool Debugger::step_wanted() const {
    return stub_ && stub_->running() && target_->step;
}

void Debugger::service() {
    std::string input;
    port_->service(input);
    if (port_->attached() && !stub_) {
        attach();
    } else if (!port_->attached() && stub_) {
        detach(); // the client went away without a word
        return;
    }
    if (!stub_) {
        return;
    }
    if (!input.empty()) {
        send(stub_->receive(input));
    }
    if (target_->interrupted) {
        target_->interrupted = false;
        if (stub_->running()) {
            gdb::Stop stop;
            stop.signal = SIGINT;
            report(stop);
        }
    }
    if (target_->detached || target_->killed) {
        kill_ = target_->killed;
        port_->hang_up();
        detach();
        return;
    }
    if (stub_->running() && !trace_text_.empty()) {
        send(stub_->console(trace_text_));
        trace_text_.clear();
    }
}

// A client that connects finds the CPU stopped where it was.
void Debugger::attach() {
    waiting_ = false;
    target_ = std::make_unique<Target>(*this, board_);
    stub_ = std::make_unique<gdb::Stub>(*target_);
    trace_ = false;
    trace_text_.clear();
}

void Debugger::detach() {
    target_->clear_points();
    stub_.reset();
    target_.reset();
    trace_ = false;
    trace_text_.clear();
}

void Debugger::send(const std::string& bytes) {
    if (!bytes.empty()) {
        port_->write(bytes);
    }
}

void Debugger::report(const gdb::Stop& stop) {
    if (!trace_text_.empty()) {
        send(stub_->console(trace_text_));
        trace_text_.clear();
    }
    send(stub_->stopped(stop));
}

// A range step goes on while the PC stays in the range, the instruction
// stepped was all there was to it, and the client has not interrupted.
void Debugger::step() {
    constexpr int steps_between_looks = 4096;
    const gdb::Resume how = target_->how;
    target_->step = false;
    for (int n = 1;; ++n) {
        Board::Result r = board_.step();
        bool in_range = r.pc >= how.start && r.pc < how.end;
        if (r.why != Board::Stop::stepped || !in_range) {
            report(stop_for(r));
            return;
        }
        if (n % steps_between_looks == 0) {
            service(); // Ctrl-C ends the range there, and a client gone ends it all
            if (!stub_ || !stub_->running()) {
                return;
            }
        }
    }
}

bool Debugger::after_slice(const Board::Result& r) {
    if (!stub_ || !stub_->running()) {
        return false;
    }
    switch (r.why) {
    case Board::Stop::breakpoint:
    case Board::Stop::watchpoint:
    case Board::Stop::halted:
    case Board::Stop::fault:
        report(stop_for(r));
        return true;
    default:
        return false;
    }
}

void Debugger::trace(const sim::Event& e) {
    if (trace_ && stub_ && trace_text_.size() < trace_backlog) {
        trace_text_ += sim::to_json(e) + "\n";
    }
}

namespace {

// The monitor commands (the session serves bt), for `monitor help` and the
// answer to one that is not among them.
struct Monitor_command {
    const char* usage;
    const char* what;
};
constexpr Monitor_command monitor_commands[] = {
    {"reset", "the reset button; the CPU then waits at the reset vector"},
    {"reset isp", "the same with P0.14 low: the board waits in its serial boot loader"},
    {"stats", "virtual time, instructions, stack use and bytes per port, as --stats"},
    {"trace on|off", "the chip's events in this console while the board runs, as --trace"},
    {"sensor NAME=SOURCE", "what a channel's sensor reads, as --sensor"},
    {"bt on|off|auto", "the Bluetooth status input, as --bt"},
    {"help", "this list"},
};

std::string monitor_help() {
    std::string text;
    for (const Monitor_command& c : monitor_commands) {
        char line[160];
        std::snprintf(line, sizeof line, "monitor %-20s %s\n", c.usage, c.what);
        text += line;
    }
    return text;
}

} // namespace

std::string Debugger::monitor(const std::string& line) {
    if (line == "help") {
        return monitor_help();
    }
    std::string command = line.substr(0, line.find(' '));
    std::string args = line.size() > command.size() ? line.substr(command.size() + 1) : "";
    if (command == "reset" && (args.empty() || args == "isp")) {
        board_.reset(args == "isp");
        return args.empty() ? "board reset; the CPU waits at the reset vector"
                            : "board reset into its serial boot loader (UART0)";
    }
    if (command == "stats" && args.empty()) {
        std::string text;
        for (const std::string& s : describe(board_.stats())) {
            text += s + "\n";
        }
        return text;
    }
    if (command == "trace" && (args == "on" || args == "off")) {
        trace_ = args == "on";
        return trace_ ? "the chip's events go to this console while the board runs" : "";
    }
    if (command == "sensor" && !args.empty()) {
        std::string error;
        return set_sensor(board_.chip(), args, error) ? "" : "sensor " + error;
    }
    if (session_command) {
        if (auto answer = session_command(line)) {
            return *answer;
        }
    }
    std::string known;
    for (const Monitor_command& c : monitor_commands) {
        known += std::string(known.empty() ? "" : ", ") + c.usage;
    }
    return "unknown monitor command '" + line + "'; there are: " + known;
}

} // namespace emu
