// One run of vane-emu: the board against its endpoints (ports, the console),
// slice by slice, paced to the wall clock or as fast as it goes, until the
// board stops, the run's time is up, or a signal or the user ends it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/board.h"
#include "emu/console.h"
#include "emu/control.h"
#include "emu/debugger.h"
#include "emu/endpoints.h"
#include "emu/options.h"
#include "emu/pacing.h"

namespace emu {

// SIGINT, SIGTERM and SIGHUP end the run between slices, once the flash work
// under way is done (a save's erase is followed by its copy); SIGPIPE is
// ignored (a client gone is seen on the write). Call once before run().
void install_signal_handlers();
// The signal that ended the run, or 0.
int stop_signal();

class Session {
  public:
    // Events go to `trace` as JSON lines when it is given.
    Session(Board& board, const Options& options, std::FILE* trace);

    bool open_endpoints(std::string& error);
    Console* console() { return console_.get(); }

    // Runs until the board stops or the run is ended; returns the exit status.
    int run();

  private:
    bool stopping() const;
    void finish_flash_work();
    void power_back();
    void report(const Board::Result& r);
    void deliver_output();
    void pump();
    void carry_out(const std::vector<Console::Command>& commands);
    std::string reset_board(bool into_boot_loader, const char* by);
    void note_go();
    bool client_on_bluetooth() const;
    void update_bluetooth();
    bool input_may_come() const;
    bool wait(std::optional<std::chrono::nanoseconds> timeout);
    void catch_up();
    uint64_t paced_target();
    bool may_sleep() const;
    bool idle_fast(const Board::Result& r);
    bool bt_changed_since_idle();
    void pace(const Board::Result& r);
    bool held_by_debugger();
    std::optional<std::string> session_command(const std::string& command);

    Board& board_;
    const Options& options_;
    const uint64_t ahead_; // cycles a paced slice may run past the wall clock
    uint64_t end_ = sim::never;
    bool jump_to_end_ = false;
    std::array<std::unique_ptr<Port>, 2> ports_;
    std::unique_ptr<Console> console_;
    std::unique_ptr<Control> control_; // UART0's reset lines, when it is a pty
    bool reset_since_idle_ = false;
    std::unique_ptr<Debugger> debugger_;
    Bt_status bt_;
    std::array<std::string, 2> output_;
    std::optional<bool> bt_level_;
    std::optional<bool> bt_at_idle_;
    std::optional<uint64_t> host_spoke_;       // when the host first spoke to the boot loader
    std::optional<uint64_t> flash_call_ended_; // the cycle the last IAP call returned at
    Pacer pacer_;
    // While a paced board sleeps in a poll: the cycle it sleeps until.
    std::optional<uint64_t> asleep_until_;
    // A stop the catching up met, for the run loop to take as its slice's.
    std::optional<Board::Result> held_;
    uint64_t sent_to_board_ = 0; // bytes from the endpoints put on the lines
    int trace_errno_ = 0;        // why the trace could not be written, once it could not
};

} // namespace emu
