// vane-emu --gdb: one GDB client at a time on a TCP port, the stub that
// speaks to it (emu/gdb_stub.h), and the board as the stub's target. The
// session asks it between slices whether the CPU may run: while a client
// holds the CPU the board's time stands still.
#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "emu/board.h"
#include "emu/endpoints.h"
#include "emu/gdb_stub.h"

namespace emu {

class Debugger {
  public:
    // Listens on `endpoint` (a TCP one). With `wait` the CPU is held at the
    // reset vector until the first client comes. On failure returns nothing
    // and sets `error` to one line.
    static std::unique_ptr<Debugger> open(const vane::Endpoint& endpoint, Board& board, bool wait,
                                          std::string& error);
    ~Debugger();

    void add_pollfds(std::vector<pollfd>& fds) const;
    // Takes a new client (the CPU stops for it), its packets, Ctrl-C and its
    // going away (the board runs on). Never waits.
    void service();
    // The CPU stands still: a client holds it, or no client has come yet
    // under `wait`.
    bool holds_cpu() const;
    // The client asked for one instruction; step() executes and reports it.
    bool step_wanted() const;
    void step();
    // The client asked to end the run.
    bool kill_wanted() const { return kill_; }
    // A slice ended: a stop the client must hear of (breakpoint, watchpoint,
    // halt, fault) is reported, and the CPU is then held. Returns whether it was.
    bool after_slice(const Board::Result& r);
    // The chip's events, shown in the client's console after `monitor trace on`.
    void trace(const sim::Event& e);

    // Monitor commands the session serves ("bt on"): returns the answer,
    // or nothing when the command is not the session's.
    std::function<std::optional<std::string>(const std::string& command)> session_command;

    struct Target;

  private:
    Debugger(Board& board, bool wait);
    void attach();
    void detach();
    void send(const std::string& bytes);
    void report(const gdb::Stop& stop);
    std::string monitor(const std::string& command);

    Board& board_;
    std::unique_ptr<Port> port_;
    std::unique_ptr<Target> target_;
    std::unique_ptr<gdb::Stub> stub_;
    bool waiting_;
    bool kill_ = false;
    bool trace_ = false;
    std::string trace_text_;
};

} // namespace emu
