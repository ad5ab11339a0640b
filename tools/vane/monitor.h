// `vane monitor`: a live view of a run, one row per channel.
#pragma once

#include <csignal>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "tools/vane/log_csv.h"
#include "vane/board.h"
#include "vane/motion.h"

namespace vane::tool {

// The board's text while it is not streaming (a menu screen, a message), as
// a terminal would show it: lines split at LF, a CR alone returning to the
// start of the line (the rate editor redraws its rate so), anything not
// printable dropped. Keeps the last `height` lines.
class Text_pane {
  public:
    explicit Text_pane(std::size_t height = 14) : height_(height) {}
    void feed(std::string_view bytes);
    void clear();
    // The lines, the unfinished one last (if any).
    std::vector<std::string> lines() const;
    bool empty() const { return done_.empty() && current_.empty(); }

  private:
    std::size_t height_;
    std::deque<std::string> done_;
    std::string current_;
    bool carriage_return_ = false;
};

// Reads the run `board` has started until q or Ctrl-C (keys typed otherwise
// go to the board), a signal, or
// an error; stops the run (unless the line closed) and restores the terminal
// on every way out. Returns whether the board went to its menu when the run
// stopped; a failure throws Run_failed, with what the monitor got.
// With `motion`, each channel is shown in units too, and the orientation
// when it gives one; range and rate keys typed to the board update it.
bool monitor(Board& board, const volatile std::sig_atomic_t& interrupted, Motion* motion = nullptr);

} // namespace vane::tool
