// Raw mode on and off with tcsetattr.
#include "common/raw_terminal.h"

#include <unistd.h>

namespace vane {

Raw_terminal::Raw_terminal(int fd, bool keep_signals) : fd_(fd) {
    if (!isatty(fd) || tcgetattr(fd, &saved_) != 0) {
        return;
    }
    termios t = saved_;
    cfmakeraw(&t);
    if (keep_signals) {
        t.c_lflag |= ISIG;
    }
    t.c_oflag |= OPOST;
    active_ = tcsetattr(fd, TCSANOW, &t) == 0;
}

Raw_terminal::~Raw_terminal() {
    if (active_) {
        tcsetattr(fd_, TCSANOW, &saved_);
    }
}

} // namespace vane
