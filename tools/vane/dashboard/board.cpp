// The board thread (tools/vane/dashboard/board.h): it starts a run, streams
// until the page asks for something, runs that command between runs, and
// writes each recording to a fresh CSV file that never overwrites another.
#include "tools/vane/dashboard/board.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "tools/vane/dashboard/motion.h"
#include "tools/vane/log_info.h"
#include "tools/vane/log_run.h"
#include "vane/replay.h"

namespace vane::tool {

namespace {

// Counters go to the page at its own pace; more often would only cost locks.
constexpr Millis counts_every{20};

std::filesystem::path fresh_file(const std::filesystem::path& dir) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stem[32];
    std::strftime(stem, sizeof stem, "vane-%Y%m%d-%H%M%S", &local);
    std::filesystem::path path = dir / (std::string(stem) + ".csv");
    for (int n = 2; std::filesystem::exists(path); ++n) {
        path = dir / (std::string(stem) + "-" + std::to_string(n) + ".csv");
    }
    return path;
}

// A command that cannot be carried out as things stand; the board is not involved.
struct Refusal : Error {
    using Error::Error;
};

// What each command does, in the order of Command::Kind, as a refusal names it.
constexpr const char* activities[] = {"starting a run",           "stopping the run",
                                      "reading the settings",     "changing the settings",
                                      "starting a recording",     "ending the recording",
                                      "changing the calibration", "moving the replay"};

const char* activity(Command::Kind kind) {
    return activities[static_cast<std::size_t>(kind)];
}

} // namespace

Board_session::Board_session(vane::Board& board, Feed& feed, std::filesystem::path record_dir)
    : board_(board), feed_(feed), record_dir_(std::move(record_dir)) {
    feed_.update([&](Board_status& s) { s.device = board_.name(); });
}

Board_session::~Board_session() {
    stop();
}

void Board_session::show_motion(const Motion_cli& cli, const std::string& device) {
    motion_cli_ = cli;
    device_ = device;
}

void Board_session::start() {
    thread_ = std::thread([this] { main(); });
}

void Board_session::stop() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

Command_result Board_session::request(const Command& command) {
    std::unique_lock lock(mutex_);
    if (quit_) {
        return {Command_result::Outcome::refused, "the dashboard is closing"};
    }
    if (busy_with_) {
        return {Command_result::Outcome::refused,
                std::string("the board is busy ") + busy_with_ + "; try again when it is done"};
    }
    busy_with_ = activity(command.kind);
    pending_ = &command;
    result_.reset();
    wanted_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return result_.has_value(); });
    busy_with_ = nullptr;
    return *result_;
}

void Board_session::main() {
    Command first{Command::Kind::start, {}};
    execute(first);
    for (;;) {
        if (streaming_) {
            stream();
        } else {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, Millis(100), [&] { return pending_ || quit_; });
        }
        const Command* command = nullptr;
        {
            std::lock_guard lock(mutex_);
            std::swap(command, pending_);
            wanted_ = false;
        }
        if (command) {
            Command_result result = execute(*command);
            std::lock_guard lock(mutex_);
            result_ = result;
            changed_.notify_all();
        }
        if (quit_) {
            break;
        }
    }
    end_recording("the dashboard closed");
    try {
        end_run();
    } catch (const Error&) {
        // The board is gone; there is nothing to leave tidy.
    }
    std::lock_guard lock(mutex_);
    if (pending_) {
        pending_ = nullptr;
        result_ = Command_result{Command_result::Outcome::refused, "the dashboard is closing"};
        changed_.notify_all();
    }
}

Command_result Board_session::execute(const Command& command) {
    using Kind = Command::Kind;
    try {
        switch (command.kind) {
        case Kind::start:
            if (!streaming_) {
                start_run_now();
            }
            break;
        case Kind::stop:
            end_run();
            break;
        case Kind::read_settings:
            configure(std::nullopt, false);
            break;
        case Kind::change_settings:
            if (board_.replay()) {
                throw Refusal("a replay's settings are the recording's: it takes no changes");
            }
            configure(command.change, false);
            break;
        case Kind::record_start:
            start_recording();
            break;
        case Kind::record_stop:
            end_recording("");
            break;
        case Kind::use_calibration:
            use_calibration(command.calibration);
            break;
        case Kind::replay_seek:
            replay_seek(command.at, command.speed);
            break;
        }
    } catch (const Refusal& e) {
        return {Command_result::Outcome::refused, e.what()};
    } catch (const Error& e) {
        // A dialogue that failed part-way leaves the board in its menu; one
        // in its boot loader is not running the firmware at all.
        bool gone =
            dynamic_cast<const vane::Timeout*>(&e) || dynamic_cast<const vane::In_boot_loader*>(&e);
        set_state(gone ? Board_state::not_answering : Board_state::menu, e.what());
        return {Command_result::Outcome::failed, e.what()};
    }
    return {Command_result::Outcome::done, feed_.status().message};
}

void Board_session::set_state(Board_state state, std::string message) {
    feed_.update([&](Board_status& s) {
        s.state = state;
        s.activity.clear();
        s.message = std::move(message);
        s.settings = settings_;
        s.run = info_;
        if (board_.replay()) {
            s.replay = board_.replay_place();
        }
    });
}

void Board_session::start_run_now() {
    // In its command loop the board streams when started; from anywhere
    // else (or with settings not yet known) the menu is the way back.
    if (settings_ && feed_.status().state == Board_state::idle) {
        begin(true);
    } else {
        configure(std::nullopt, true);
    }
}

void Board_session::configure(const std::optional<vane::Change>& change, bool resume) {
    resume = resume || streaming_;
    end_run();
    feed_.update([&](Board_status& s) {
        s.state = Board_state::busy;
        s.activity =
            activity(change ? Command::Kind::change_settings : Command::Kind::read_settings);
    });
    Settings want = change ? board_.apply(*change) : board_.settings();
    bool port_changed = settings_ && settings_->bluetooth != want.bluetooth;
    settings_ = want;
    begin(resume);
    if (port_changed) {
        feed_.update([&](Board_status& s) { s.message = std::string(port_notice); });
    }
}

void Board_session::begin(bool resume) {
    // With auto run on, leaving the menu has started a run already.
    if (!settings_->auto_run && !resume) {
        set_state(Board_state::idle);
        return;
    }
    board_.start();
    streaming_ = true;
    if (auto run = board_.run_settings()) {
        settings_ = *run;
    }
    info_ = {info_.id + 1, settings_->channels, settings_->rate};
    motion_.reset();
    std::string motion_note;
    if (motion_cli_) {
        // What stands in the way of units is said, and the counts go on.
        motion_ = run_motion(*motion_cli_, device_, settings_, info_);
        if (!motion_) {
            motion_note = info_.units_note;
        }
    }
    numbers_.restart();
    arrivals_.clear();
    feed_.set_counts({});
    set_state(Board_state::streaming, motion_note);
}

void Board_session::end_run() {
    if (!streaming_) {
        return;
    }
    streaming_ = false;
    end_recording("the run ended");
    feed_.set_counts(counts_at(Clock::now()));
    bool menu = board_.stop();
    set_state(menu ? Board_state::menu : Board_state::idle);
}

void Board_session::run_failed(const Error& e) {
    // The Board has told the board to stop, where it could.
    streaming_ = false;
    end_recording("the run ended");
    Board_state state = Board_state::idle;
    if (dynamic_cast<const vane::Overrun*>(&e)) {
        // The board has stopped by itself: back in its command loop, or in
        // its menu with auto run on.
        state = settings_ && settings_->auto_run ? Board_state::menu : Board_state::idle;
    } else if (dynamic_cast<const vane::In_menu*>(&e)) {
        state = Board_state::menu;
    } else if (dynamic_cast<const vane::Timeout*>(&e) || dynamic_cast<const Line_closed*>(&e)) {
        state = Board_state::not_answering;
    }
    set_state(state, e.what());
}

void Board_session::stream() {
    vane::Batch batch;
    while (!wanted_ && !quit_) {
        batch.clear();
        try {
            board_.read(batch, Millis(20), 4096);
        } catch (const Error& e) {
            run_failed(e);
            return;
        }
        if (!batch.empty()) {
            take(batch);
        } else {
            publish_counts(Clock::now());
        }
        if (!board_.streaming()) {
            // A replay's run ends with its recording.
            streaming_ = false;
            end_recording("the run ended");
            feed_.set_counts(counts_at(Clock::now()));
            set_state(Board_state::idle, "the recording has ended");
            return;
        }
    }
}

void Board_session::take(const vane::Batch& batch) {
    std::vector<Run_frame> out;
    out.reserve(batch.size());
    for (const vane::Frame& f : batch.frames) {
        uint64_t index = numbers_.take(f.counter);
        Run_frame r{index, f, {}, {}};
        if (motion_) {
            fill_motion(*motion_, r);
        }
        out.push_back(r);
    }
    if (record_.is_open()) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            record_ << csv_row(batch.frames[i], batch.host_time[i], batch.frame_time[i]);
        }
        record_.flush();
        recorded_ += batch.size();
        if (!record_) {
            end_recording("cannot write the file: " + std::string(std::strerror(errno)));
        }
    }
    auto now = Clock::now();
    arrivals_.emplace_back(now, batch.size());
    feed_.add(info_, out, counts_at(now));
    counts_sent_ = now;
}

Run_counts Board_session::counts_at(Clock::time_point now) {
    while (!arrivals_.empty() && now - arrivals_.front().first > std::chrono::seconds(1)) {
        arrivals_.pop_front();
    }
    Run_counts counts{board_.counts(), 0, recorded_};
    if (board_.replay()) {
        counts.replay_at = board_.replay_place().at;
    }
    for (const auto& a : arrivals_) {
        counts.frame_rate += static_cast<double>(a.second);
    }
    return counts;
}

void Board_session::publish_counts(Clock::time_point now) {
    if (now - counts_sent_ < counts_every) {
        return;
    }
    feed_.set_counts(counts_at(now));
    counts_sent_ = now;
}

void Board_session::use_calibration(const std::string& path) {
    if (!motion_cli_) {
        throw Refusal("this dashboard shows counts only");
    }
    motion_cli_->calibration = path;
    motion_cli_->no_calibration = false;
    // The run goes on; its frames from here are in the new calibration's
    // units, and the filter starts afresh from them.
    if (streaming_ && settings_) {
        motion_ = run_motion(*motion_cli_, device_, *settings_, info_);
        set_state(Board_state::streaming, motion_ ? "" : info_.units_note);
    }
}

void Board_session::replay_seek(std::optional<double> at, std::optional<double> speed) {
    if (!board_.replay()) {
        throw Refusal("this dashboard shows a board, not a replay");
    }
    vane::Replay_place now = board_.replay_place();
    bool resume = streaming_;
    end_run();
    board_.replay_seek(at.value_or(now.at), speed.value_or(now.speed));
    feed_.set_counts(counts_at(Clock::now()));
    if (resume) {
        begin(true);
    } else {
        set_state(Board_state::idle);
    }
}

void Board_session::start_recording() {
    if (!streaming_) {
        throw Refusal("start a run first: a recording takes the frames of one run");
    }
    if (record_.is_open()) {
        return;
    }
    // The side file first, so that no recording goes without it. A file that
    // cannot be written is the folder's fault, not the board's: the run goes on.
    std::filesystem::path path = fresh_file(record_dir_);
    try {
        const double now =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        Log_info info{board_.name(), now, board_.ascii(), board_.channels(), std::nullopt, {}};
        if (settings_) {
            info.settings = *settings_;
        }
        write_side_file(path.string(), info);
    } catch (const Error& e) {
        throw Refusal(e.what());
    }
    record_.open(path);
    if (!record_) {
        std::string why = std::strerror(errno);
        std::error_code ec;
        std::filesystem::remove(side_file_name(path.string()), ec);
        throw Refusal("cannot write " + path.string() + ": " + why);
    }
    record_ << csv_header(board_.channels());
    recorded_ = 0;
    feed_.update([&](Board_status& s) {
        s.recording = {true, path.string()};
        s.message.clear();
    });
}

void Board_session::end_recording(const std::string& why) {
    if (!record_.is_open()) {
        return;
    }
    record_.close();
    feed_.set_counts(counts_at(Clock::now()));
    feed_.update([&](Board_status& s) {
        s.recording.active = false;
        s.message = why.empty() ? "" : "recording ended: " + why;
    });
}

} // namespace vane::tool
