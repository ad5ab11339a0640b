// A terminal in raw mode for as long as the object lives: bytes pass one by
// one, unechoed and untranslated; the terminal's settings are put back as they
// were on destruction. The emulator's endpoints and console and the host
// tool's monitor share it.
#pragma once

#include <termios.h>

namespace vane {

class Raw_terminal {
  public:
    // Does nothing when `fd` is not a terminal. `keep_signals` leaves Ctrl-C
    // and friends working; without it they arrive as bytes. Output processing
    // stays on, so messages on stderr still start at the left margin.
    Raw_terminal(int fd, bool keep_signals);
    ~Raw_terminal();
    Raw_terminal(const Raw_terminal&) = delete;
    Raw_terminal& operator=(const Raw_terminal&) = delete;

  private:
    int fd_;
    bool active_ = false;
    termios saved_{};
};

} // namespace vane
