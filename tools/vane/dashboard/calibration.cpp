// The dashboard's calibration (calibration.h). A thread of its own takes the
// run's frames from the Feed as the pages do, so the board thread is not
// held up by the fits' analysis; it looks at what it has once a second, as
// `vane calibrate` does, and stops taking frames once there are enough, when
// the run ends, or when it fell so far behind that frames left the feed
// first (a turn with frames missing would integrate wrong).
#include "tools/vane/dashboard/calibration.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vane::tool {

namespace {

// Runs one calibration session at a time for the page. start checks the feed and launches a thread
// in gather, which polls the Feed every 100 ms and hands the counts to the session, while save,
// cancel and status act on the same Gathering from the web server's workers. mutex_ guards that
// Gathering; end_gathering joins the thread and has to be called without mutex_ held, because
// gather needs the lock to finish its pass. A finished Gathering stays, so that it can still be
// shown and saved, until start replaces it or cancel drops it.
constexpr Millis take_every{100};
constexpr std::chrono::seconds look_every{1};
constexpr int fewest_poses = 6, most_poses = 100; // as `vane calibrate --poses`

} // namespace

// One session's state, shared by the gathering thread and the page's requests. range and rate are
// declared ahead of session because its initialiser reads them, and members are initialised in
// declaration order.
struct Calibration_panel::Gathering {
    enum class State { gathering, enough, ended, saved };
    Gathering(const Sensor_profile& profile, const Settings& settings, uint64_t run_id, int wanted,
              Reader from)
        : range(settings.range), rate(settings.rate),
          session(profile, range, rate, static_cast<std::size_t>(wanted)), run(run_id),
          poses(wanted), reader(from) {}

    std::string range;
    int rate;
    Calibration_session session;
    uint64_t run;
    int poses;
    Reader reader;
    State state = State::gathering;
    std::string message; // why it stopped taking frames, or what Save did
    // The session's last assessment, renewed about once a second; status answers from this copy
    // and does not ask the session again.
    Calibration_status seen;
    Clock::time_point next_look = Clock::now() + look_every;
    std::optional<Calibration_summary> saved;
};

Calibration_panel::Calibration_panel(Feed& feed, const Motion_cli& cli, const std::string& device,
                                     Apply apply)
    : feed_(feed), cli_(cli), board_(cli.board.empty() ? board_name_of(device) : cli.board),
      apply_(std::move(apply)) {}

Calibration_panel::~Calibration_panel() {
    end_gathering();
}

// The tests run from the broadest condition to the narrowest, so the page names the first thing
// the user has to put right.
std::string Calibration_panel::unavailable(const Board_status& s) const {
    if (s.state != Board_state::streaming || s.run.id == 0) {
        return "start a run first: the calibration takes the frames of a run as they come";
    }
    if (!s.settings) {
        return "the board's settings (its range and rate) are not known yet";
    }
    std::string missing;
    for (const std::string& name : channel_names()) {
        if (std::find(s.run.channels.begin(), s.run.channels.end(), name) == s.run.channels.end()) {
            missing += (missing.empty() ? "" : ",") + name;
        }
    }
    if (!missing.empty()) {
        return "the calibration needs all nine channels' counts; this run has no " + missing +
               (s.read_only.empty() ? " (Settings: tick every channel, then Apply)" : "");
    }
    return {};
}

void Calibration_panel::start(int poses) {
    if (poses < fewest_poses || poses > most_poses) {
        throw Error("poses: " + std::to_string(fewest_poses) + " to " + std::to_string(most_poses) +
                    ", the six faces among them");
    }
    Board_status s = feed_.status();
    std::string why = unavailable(s);
    if (!why.empty()) {
        throw Error(why);
    }
    Sensor_profile profile(cli_.profile);
    // A refused start leaves the session under way as it was.
    end_gathering();
    std::lock_guard lock(mutex_);
    // The reader starts at the feed's end, so frames that arrived before Start take no part.
    gathering_ =
        std::make_unique<Gathering>(profile, *s.settings, s.run.id, poses, feed_.reader_at_end());
    gathering_->seen = gathering_->session.status();
    thread_ = std::thread([this] { gather(); });
}

void Calibration_panel::gather() {
    using State = Gathering::State;
    // Ends on quit_ or when the Feed is closed. A wait lasts up to 100 ms, which is about how long
    // end_gathering may wait for quit_ to be noticed.
    while (!quit_ && feed_.wait_until(Clock::now() + take_every)) {
        std::lock_guard lock(mutex_);
        Gathering& g = *gathering_;
        bool run_ended = false;
        feed_.visit(g.reader, [&](const Run_info& run, const Run_frame& f) {
            // Once a frame of another run turns up, the flag stays set and the remaining frames
            // are skipped, so two runs do not mix in one session.
            run_ended = run_ended || run.id != g.run;
            if (!run_ended) {
                std::array<uint16_t, 9> counts{};
                std::copy_n(f.frame.values.begin(), counts.size(), counts.begin());
                g.session.add(counts);
            }
        });
        // A run stopped from the page sends no frame of another to say so.
        Board_status now = feed_.status();
        run_ended = run_ended || now.run.id != g.run || now.state != Board_state::streaming;
        bool behind = g.reader.missed > 0;
        bool stopping = run_ended || behind;
        // Stopping forces a last look, so the page shows what the final frames added even if the
        // second was not up.
        if (stopping || Clock::now() >= g.next_look) {
            g.seen = g.session.status();
            g.next_look = Clock::now() + look_every;
        }
        if (behind) {
            g.state = State::ended;
            g.message = "frames left the dashboard before the calibration took them; Start again";
        } else if (run_ended) {
            g.state = State::ended;
            g.message = "the run ended: Save fits what was gathered, Start begins again";
        } else if (g.seen.enough) {
            g.state = State::enough;
            g.message = "enough for a calibration: Save fits and writes it";
        }
        if (g.state != State::gathering) {
            return;
        }
    }
}

// A thread that returned by itself is still joinable and must be joined before thread_ is assigned
// again. quit_ is cleared afterwards, or the next gather would stop at once.
void Calibration_panel::end_gathering() {
    quit_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    quit_ = false;
}

void Calibration_panel::save() {
    Calibration_summary summary;
    {
        std::lock_guard lock(mutex_);
        // An ended session is accepted here as well as a full one; whether it supports the fits is
        // for session.save to decide.
        if (!gathering_ || gathering_->state == Gathering::State::saved) {
            throw Error("start a calibration first");
        }
        summary = gathering_->session.save(board_);
        gathering_->state = Gathering::State::saved;
        gathering_->saved = summary;
        gathering_->message = "written to " + summary.path;
    }
    end_gathering();
    std::string applied;
    if (!apply_) {
        applied = "the units take it from the board's next run";
    } else {
        try {
            // The file is already written by now, so an Error here goes into the message and save
            // still succeeds.
            applied = apply_(summary.path);
        } catch (const Error& e) {
            applied = std::string("the units cannot use it: ") + e.what();
        }
    }
    std::lock_guard lock(mutex_);
    gathering_->message += "; " + applied;
}

void Calibration_panel::cancel() {
    end_gathering();
    std::lock_guard lock(mutex_);
    gathering_.reset();
}

std::string Calibration_panel::status() const {
    Board_status board = feed_.status();
    nlohmann::json j = {{"available", unavailable(board)}, {"board", board_}};
    std::lock_guard lock(mutex_);
    if (!gathering_) {
        j["state"] = "none";
        return j.dump();
    }
    const Gathering& g = *gathering_;
    // Indexed by State's value, so the order here has to follow the enum.
    constexpr const char* states[] = {"gathering", "enough", "ended", "saved"};
    const Calibration_status& s = g.seen;
    nlohmann::json faces = nlohmann::json::array();
    for (int f = 0; f < 6; ++f) {
        // Bit f of the mask stands for face f, and the shift binds tighter than the &: a mask of 5
        // (binary 101) marks faces 0 and 2 as seen.
        faces.push_back({{"name", calibration_face_name(f)}, {"seen", (s.faces >> f & 1u) != 0}});
    }
    j["state"] = states[static_cast<int>(g.state)];
    j["message"] = g.message;
    j["range"] = g.range;
    j["rate"] = g.rate;
    j["poses_wanted"] = g.poses;
    j["seconds"] = s.seconds;
    j["poses"] = s.poses;
    j["faces"] = faces;
    j["field_cover"] = s.field_cover;
    j["advice"] = s.advice;
    j["still_measured"] = s.still_measured;
    if (g.saved) {
        // The accelerometer residuals are held in g and go out in thousandths: 0.002 g is shown as
        // 2 mg.
        const Calibration_summary& c = *g.saved;
        j["saved"] = {{"file", c.path},
                      {"accelerometer",
                       {{"poses", c.poses},
                        {"rms_mg", c.acc_rms_g * 1000},
                        {"max_mg", c.acc_max_g * 1000},
                        {"misalignment", c.misalignment}}},
                      {"rates",
                       {{"still_periods", c.still_periods},
                        {"turns", c.turns},
                        {"rms_deg", c.rate_rms_deg},
                        {"unturned", c.unturned}}},
                      {"field",
                       {{"samples", c.field_samples},
                        {"rms_ut", c.field_rms_ut},
                        {"max_ut", c.field_max_ut}}}};
    }
    return j.dump();
}

} // namespace vane::tool
