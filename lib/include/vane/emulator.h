// An emulated board for programs and their tests: vane-emu booting the
// board image on a pty in a scratch folder, for a Board to open at path().
// It ends when the Emulator goes and, started from the main thread, with
// the process, even one killed outright (the signal that tells vane-emu
// goes with the thread that started it, which may end before the process).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vane {

struct Emulator_options {
    // vane-emu; empty: the one installed beside libvane, else vane-emu on PATH.
    std::string program;
    // The board image; empty: the one installed with vane-emu.
    std::string image;
    // The board's flash, kept across runs; empty: a fresh one, erased.
    std::string flash;
    // Channel name and vane-emu source ("magx", "sine:200,512,1"), as --sensor.
    std::vector<std::pair<std::string, std::string>> sensors;
    // vane-emu's --motion ("still:30,20,40"); empty: the board at rest.
    std::string motion;
    // Seeds the sensors' noise (--seed); none: vane-emu's own default.
    std::optional<unsigned> seed;
    // Seeds the board's own errors, its parts' offsets and spreads
    // (--board-seed); none: vane-emu's default.
    std::optional<unsigned> board_seed;
    // Files of vane-emu's --board-errors and --sensor-profile; empty: none.
    std::string board_errors, sensor_profile;
    // Unpaced (--fast): a long recording in a short while.
    bool fast = false;
    std::chrono::milliseconds start_timeout{20000};
};

class Emulator {
  public:
    // Starts vane-emu and waits for its pty. Throws Bad_argument (no such
    // program or image), Error (vane-emu ended at once: its message) or
    // Timeout.
    explicit Emulator(const Emulator_options& options = {});
    // Ends vane-emu and removes its folder.
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // The pty to open a Board on, the flash it keeps its settings in, and
    // the command line it runs.
    const std::string& path() const { return path_; }
    const std::string& flash() const { return flash_; }
    const std::vector<std::string>& command() const { return command_; }
    // vane-emu's process id, and what it wrote to its standard error so far.
    int pid() const { return pid_; }
    std::string log() const;
    // Ends vane-emu now (SIGTERM, then SIGKILL after 10 s); the line closes.
    void stop();

  private:
    std::string folder_, path_, flash_;
    std::vector<std::string> command_;
    int pid_ = -1;
};

} // namespace vane
