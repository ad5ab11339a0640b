// The board's reset and boot-loader lines for a host program, in place of the
// DTR and RTS lines a pty lacks. A real board's serial adapter may wire DTR
// to reset and RTS to P0.14, so that a flashing tool puts the board into its
// boot loader itself; the emulated board offers the same as a small line
// protocol on a TCP port on 127.0.0.1, advertised beside nothing but the pty
// it belongs to: the file /tmp/vane-emu-UID/pts-N for UART0 at /dev/pts/N
// holds "PORT PID". scripts/flash looks there for the device it is given.
//
// The dialogue: on connecting the client reads "vane-emu control of
// /dev/pts/N: reset, reset isp"; it then sends a command a line, and each
// gets one line back, "ok: ..." once done or "error: ...". "reset" is the
// reset button, "reset isp" the same with P0.14 held low (released after),
// which also ends whatever the boot loader was inside, such as a write that
// a vanished client left half sent. One client at a time.
//
// Left out: the lines' timing (a reset is one instant), and any access
// control beyond the loopback address and the advert's folder, which only
// its owner may read: the control resets the board, nothing more.
#pragma once

#include <poll.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class Control {
  public:
    // The control of the pty at `device` (/dev/pts/N). On failure returns
    // nothing and sets `error` to one line (the run goes on without).
    static std::unique_ptr<Control> open(const std::string& device, std::string& error);
    ~Control(); // removes the advert, if it is still this one's
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // Where the control of `device` is advertised.
    static std::string advert_path(const std::string& device);

    void add_pollfds(std::vector<pollfd>& fds) const;
    // Takes a client and its commands; `reset(into_boot_loader)` carries one
    // out and returns what to answer. Never waits.
    void service(const std::function<std::string(bool into_boot_loader)>& reset);

  private:
    Control() = default;
    void answer(const std::string& line);
    void drop_client();

    std::string device_;
    std::string advert_;
    std::string advert_text_;
    int listen_fd_ = -1;
    int client_fd_ = -1;
    std::string pending_; // a command line not yet complete
};

} // namespace emu
