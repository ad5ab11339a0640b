// The dashboard's board thread, the only one that talks to the board. It
// streams, runs the menu dialogues the page asks for between runs, and writes
// the recording; the web server's threads hand it one command at a time and
// read what it publishes in the Feed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "tools/vane/dashboard/feed.h"
#include "tools/vane/motion_view.h"
#include "vane/board.h"

namespace vane::tool {

struct Command {
    enum class Kind {
        start,
        stop,
        read_settings,
        change_settings,
        record_start,
        record_stop,
        use_calibration,
        replay_seek
    };
    Kind kind = Kind::start;
    vane::Change change;       // change_settings
    std::string calibration{}; // use_calibration: the file the units use from now on
    // replay_seek: where the replay goes on from, and at what pace (none:
    // where it is, as fast as it was).
    std::optional<double> at{}, speed{};
};

struct Command_result {
    enum class Outcome { done, refused, failed };
    Outcome outcome = Outcome::done;
    std::string message;
};

class Board_session {
  public:
    Board_session(vane::Board& board, Feed& feed, std::filesystem::path record_dir);
    ~Board_session();
    Board_session(const Board_session&) = delete;
    Board_session& operator=(const Board_session&) = delete;

    // Before start(): each run's frames also in units and, where the
    // channels allow, as an orientation (the board named from `device`).
    void show_motion(const Motion_cli& cli, const std::string& device);
    // Starts the thread, which reads the board's settings and starts a run.
    void start();
    // Ends the recording, the run and the thread: the board is left in its
    // command loop (or, with auto run on, in its menu).
    void stop();

    // From any thread: waits while the board thread carries `command` out.
    // Refused while another command is under way.
    Command_result request(const Command& command);

  private:
    void main();
    Command_result execute(const Command& command);
    // Reads frames until a command comes, the thread is to end, or the run ends.
    void stream();
    void take(const vane::Batch& batch);
    Run_counts counts_at(Clock::time_point now);
    void publish_counts(Clock::time_point now);
    void start_run_now();
    // Stops the run, if any, through a dialogue that reads (and, given a
    // change, changes) the settings, and streams afterwards if the board then
    // does by itself or `resume` says so.
    void configure(const std::optional<vane::Change>& change, bool resume);
    void begin(bool resume);
    void end_run();
    void run_failed(const Error& error);
    void use_calibration(const std::string& path);
    void replay_seek(std::optional<double> at, std::optional<double> speed);
    void start_recording();
    void end_recording(const std::string& why);
    void set_state(Board_state state, std::string message = {});

    vane::Board& board_;
    Feed& feed_;
    std::filesystem::path record_dir_;
    std::thread thread_;

    // Between the threads.
    std::mutex mutex_;
    std::condition_variable changed_;
    const Command* pending_ = nullptr;
    std::optional<Command_result> result_;
    const char* busy_with_ = nullptr; // what the command under way does, as a refusal says
    std::atomic<bool> wanted_{false}; // a command waits: leave the read loop
    std::atomic<bool> quit_{false};

    // The board thread's own.
    std::optional<Settings> settings_;
    bool streaming_ = false;
    Run_info info_;
    std::optional<Motion_cli> motion_cli_;
    std::string device_;
    std::unique_ptr<Motion> motion_;
    Frame_numbers numbers_;
    std::deque<std::pair<Clock::time_point, std::size_t>> arrivals_; // the last second's
    Clock::time_point counts_sent_{};
    std::ofstream record_;
    uint64_t recorded_ = 0;
};

} // namespace vane::tool
