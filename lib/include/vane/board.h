// A Vane V4 board, real or emulated, as an object: its settings read and
// changed through its menu, and its frames read in batches. One Board holds
// one line (a serial device, locked while open, or a TCP endpoint) and is
// used from one thread at a time.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vane/error.h"
#include "vane/frames.h"

namespace vane {

// The nine channel names in frame order (magx ... yaw), and the
// accelerometer's ranges by their names ("1.5g" ... "6g").
std::vector<std::string> channel_names();
std::vector<std::string> range_names();

// The rates a board can run at, in frames a second: its rate editor's floor
// and the top of its settings word's rate field.
inline constexpr int rate_min = 10;
inline constexpr int rate_max = 2047;

// What the board says once its port has changed: the new one takes over
// only after a restart.
inline constexpr std::string_view port_notice =
    "Please exit the config menu and restart your Vane for this setting to take effect.";

struct Settings {
    std::vector<std::string> channels; // enabled, in frame order
    bool ascii = false;                // auto run's frames are ASCII
    bool auto_run = false;             // streams at power-up and after the menu
    std::string range = "1.5g";
    int rate = 100;         // frames a second
    bool bluetooth = false; // the board's port: Bluetooth, else the wired serial line
};

// What to change; whatever is not given stays as it is.
struct Change {
    std::optional<std::vector<std::string>> channels; // exactly these
    std::optional<std::string> range;
    std::optional<int> rate;
    std::optional<bool> ascii, auto_run, bluetooth;
    // Switched on, or off, the others staying as they are (not with `channels`).
    std::optional<std::vector<std::string>> enable, disable;
};

// A change as a command line types it, each setting a word, empty when not
// given: channels, enable and disable as comma lists of names (or "none"),
// output binary or ascii, auto_run on or off, range by its name, rate in Hz,
// port serial or bluetooth.
struct Change_words {
    std::string channels, enable, disable, output, auto_run, range, rate, port;
};
// The change the words ask for, checked in full as Board::apply checks it
// (Bad_argument saying what is wrong); the messages name each setting with
// `option_prefix` before it ("--rate" for a program whose options those are).
Change change_from_words(const Change_words& words, const std::string& option_prefix = "");

// The settings as one line of JSON (no line end), as `vane settings --json`
// prints them and a broker's settings topic carries them ({"channels":
// {"magx": true, ...}, "output": "binary", "auto_run": false, "range":
// "1.5g", "rate": 100, "port": "serial"}), and back (Bad_argument when the
// text is not that).
std::string to_json(const Settings& settings);
Settings settings_from_json(std::string_view json);
// A change from a JSON object of `vane set`'s option names and words
// ({"channels": "magx,accz", "rate": 200, "output": "ascii"}), as the
// dashboard's page and a broker's set topic send them, checked as
// Board::apply checks it (Bad_argument saying what is wrong).
Change change_from_json(std::string_view json);
// The board's settings word as its firmware stores the settings (a bit per
// channel, output mode, auto run, a 2-bit range, an 11-bit rate, the port;
// bits 25 to 31 as 0), as a log's side file gives it.
uint32_t settings_word(const Settings& settings);
// The settings for a person to read, a line each, as `vane settings` prints
// them.
std::string describe(const Settings& settings);

struct Replay;       // vane/replay.h
struct Replay_place; // vane/replay.h

// How a run starts (Board::start).
struct Run_request {
    // The channels the board streams, in frame order: given, the menu is
    // left alone and the run's settings are not known (a board that already
    // streams by itself is read as it is, any other is sent "#", which
    // streams binary frames); none: read from the menu.
    std::optional<std::vector<std::string>> channels;
    // The frames' form: ASCII or binary; none: as the menu says or, with
    // the channels given, told from the first bytes.
    std::optional<bool> ascii;
    // A person watches the run and ends it: neither silence nor the board's
    // own text (its menu, opened by keys they sent) ends it; read() goes on
    // until the line closes, and text() shows what the board says.
    bool watched = false;
};

class Board {
  public:
    // `device`: a serial device's path (any link to it), or tcp:HOST:PORT.
    // `timeout`: how long to wait for each answer of the board's.
    explicit Board(const std::string& device,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // A recording played as the board (vane/replay.h): Bad_argument when it
    // is not one. Its run ends with its last frame: the read that takes it
    // returns it, and streaming() is false after.
    explicit Board(const Replay& replay);
    // Stops a run still going; errors then are dropped.
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // A flag a signal handler raises (nullptr: none): once it is set, a
    // menu dialogue under way (settings, apply, start) ends with an Error,
    // after apply has put back what it had changed; a read is not cut short
    // (its caller looks at the flag between reads). The flag must outlive
    // its use.
    void interrupt_on(const volatile std::sig_atomic_t* flag);

    // Reads the settings from the menu and leaves it, which saves them as
    // they are (with auto run on the board then streams by itself). A
    // replay's are its recording's (Error when it does not say them).
    Settings settings();
    // All or nothing: checked in full first (Bad_argument), then made in the
    // menu; a failure part way puts back what had changed. Leaving the menu
    // saves. Returns the settings now in force. A replay throws No_menu.
    Settings apply(const Change& change);

    // Starts a run with the channels the menu shows; read() takes its frames.
    void start();
    void start(const Run_request& request);
    bool streaming() const;
    // The enabled channels of the run, in frame order.
    std::vector<std::string> channels() const;
    // The settings the run started with, as read from the menu (what its
    // counts mean: vane/motion.h); none while there is no run.
    std::optional<Settings> run_settings() const;
    // Appends to `out` the frames that arrive within `wait`, at most `most`
    // of them (frames already in `out` do not count; the rest are kept for
    // the next call). A board that stops sending for the timeout fails the
    // run (not a watched one): it is stopped and the error thrown. When the
    // line closes, the frames that came before it are in `out` as
    // Line_closed is thrown.
    void read(Batch& out, std::chrono::milliseconds wait, std::size_t most);
    // The decoder's counts of the run, or of the last one once it ended;
    // the board's own text between frames (its menu's screens and messages,
    // once it has stopped streaming) is no framing error, and not counted.
    Counts counts() const;
    // Whether the run's frames are ASCII (with the form left open, as the
    // first bytes showed it).
    bool ascii() const;
    // Ends the run; returns whether the board went to its menu (auto run on).
    bool stop();

    // Keys to the board as they are, a run going or not (a terminal's keys
    // passed through); a "#" among them may start a new run, whose first
    // frame is then no gap.
    void send_keys(std::string_view keys);
    // The board's bytes that made no frame since the last call, as they
    // came: its menu's screens and messages while it is not streaming.
    std::string text();

    std::string name() const;
    // Opened on a Replay.
    bool replay() const;
    // A replay's place and pace (Error for a board).
    Replay_place replay_place() const;
    // Between runs (Busy during one), a replay's next run starts from the
    // first frame at or after `at` seconds into its stretch (its end: none
    // left), at `speed` times the recorded pace; Bad_argument for a speed
    // that is none.
    void replay_seek(double at, double speed);

  private:
    struct State;
    // The library's own lines (a stand-in board, a recording) come in here.
    explicit Board(std::unique_ptr<State> state);
    friend struct Board_access;
    std::unique_ptr<State> state_;
};

} // namespace vane
