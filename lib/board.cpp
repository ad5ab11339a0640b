// The public Board over the library's private parts (vane::detail): the Link, the menu Dialogue,
// the `set` checks and the run's read loop, read in slices so that a caller can take frames as they
// come and stop between any two reads. Settings cross the API by name (channel and range names),
// the way users write them; the checks and their messages are vane's own.
#include "vane/board.h"

#include <csignal>

#include "lib/board_access.h"
#include "lib/decoder.h"
#include "lib/dialogue.h"
#include "lib/menu.h"
#include "lib/options.h"
#include "lib/port.h"
#include "lib/public_settings.h"
#include "lib/replay_port.h"
#include "lib/stream.h"
#include "lib/text_counts.h"
#include "lib/timing/frame_clock.h"
#include "vane/replay.h"

namespace vane {

using namespace detail;

namespace {

// The change as `vane set` would be given it, so that the checks are its.
// A channel list as typed: names by commas, or none.
std::string typed_channels(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        out += (out.empty() ? "" : ",") + n;
    }
    return out.empty() ? "none" : out;
}

Set_options as_typed(const vane::Change& c) {
    Set_options o;
    o.option_prefix = "";
    if (c.channels) {
        o.channels = typed_channels(*c.channels);
    }
    if (c.enable) {
        o.enable = typed_channels(*c.enable);
    }
    if (c.disable) {
        o.disable = typed_channels(*c.disable);
    }
    o.range = c.range.value_or("");
    o.rate = c.rate ? std::to_string(*c.rate) : std::string();
    if (c.ascii) {
        o.output = *c.ascii ? "ascii" : "binary";
    }
    if (c.auto_run) {
        o.auto_run = *c.auto_run ? "on" : "off";
    }
    if (c.bluetooth) {
        o.port = *c.bluetooth ? "bluetooth" : "serial";
    }
    return o;
}

// Moves the first `n` frames of `from`, with their times, to the end of `to`.
void take_front(Batch& from, std::size_t n, Batch& to) {
    auto move = [n](auto& a, auto& b) {
        auto end = a.begin() + static_cast<std::ptrdiff_t>(n);
        b.insert(b.end(), a.begin(), end);
        a.erase(a.begin(), end);
    };
    move(from.frames, to.frames);
    move(from.host_time, to.host_time);
    move(from.frame_time, to.frame_time);
}

} // namespace

std::vector<std::string> channel_names() {
    std::vector<std::string> out;
    for (const Channel_info& c : channel_table) {
        out.emplace_back(c.name);
    }
    return out;
}

std::vector<std::string> range_names() {
    return {detail::range_names.begin(), detail::range_names.end()};
}

struct Board::State {
    std::unique_ptr<Port> link;
    Replay_port* replay = nullptr; // the link, when it is a recording
    Millis timeout;
    // Nothing interrupts a read from inside: a caller stops between reads,
    // which return within their wait. A dialogue (the menu's, a run's start)
    // ends at `interrupted`.
    volatile std::sig_atomic_t never = 0;
    const volatile std::sig_atomic_t* interrupted = &never;
    // The run, while there is one.
    Active_run run;
    std::optional<Decoder> decoder;
    std::optional<Read_loop> loop;
    std::optional<Counter_clock> clock; // the run's frame times
    bool first_read = true;
    Batch pending;       // frames read beyond what the last read() took
    bool played = false; // a replay's every frame is decoded; the run ends once `pending` is out
    bool watched = false;
    Text_counts text_counts; // the board's own text is no framing error
    Counts last_counts;      // of the run that ended
    std::string text;        // bytes that made no frame, until text() takes them

    void check_menu(const char* what) const {
        if (replay) {
            throw No_menu(std::string("a replay has no menu: its settings are the recording's, "
                                      "and it takes no ") +
                          what);
        }
    }
    void check_idle(const char* what) const {
        if (decoder) {
            throw Busy(std::string("the board is streaming; stop the run before ") + what);
        }
    }
    void end_if_played() {
        if (played && pending.empty()) {
            end_run();
        }
    }
    void end_run() {
        if (decoder) {
            last_counts = counts();
        }
        loop.reset();
        decoder.reset();
        clock.reset();
        pending.clear();
    }
    // Reads `started`, a run under way.
    void begin(Active_run started, bool watch);
    Counts counts() const {
        if (!decoder) {
            return last_counts;
        }
        return text_counts.counts(*decoder);
    }
};

Board::Board(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Board> Board_access::on(std::unique_ptr<Port> port, Millis timeout) {
    auto state = std::make_unique<Board::State>();
    state->link = std::move(port);
    state->timeout = timeout;
    return std::unique_ptr<Board>(new Board(std::move(state)));
}

std::unique_ptr<Board> Board_access::streaming(std::unique_ptr<Port> port, Active_run run,
                                               bool watched, Millis timeout) {
    std::unique_ptr<Board> board = on(std::move(port), timeout);
    board->state_->begin(std::move(run), watched);
    return board;
}

Board::Board(const std::string& device, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>()) {
    if (timeout.count() <= 0) {
        throw Bad_argument("the timeout must be more than 0 ms");
    }
    state_->timeout = timeout;
    state_->link = connect(device);
}

Board::Board(const Replay& replay) : state_(std::make_unique<State>()) {
    state_->timeout = Millis{2000};
    auto port = std::make_unique<Replay_port>(replay);
    state_->replay = port.get();
    state_->link = std::move(port);
}

Board::~Board() {
    try {
        stop();
    } catch (const std::exception&) {
        // a destructor has no one to tell; the line closes all the same
    }
}

std::string Board::name() const {
    return state_->link->name();
}

void Board::interrupt_on(const volatile std::sig_atomic_t* flag) {
    state_->interrupted = flag ? flag : &state_->never;
}

bool Board::replay() const {
    return state_->replay != nullptr;
}

Replay_place Board::replay_place() const {
    if (!state_->replay) {
        throw Error(state_->link->name() + " is a board, not a replay");
    }
    return state_->replay->place();
}

void Board::replay_seek(double at, double speed) {
    if (!state_->replay) {
        throw Error(state_->link->name() + " is a board, not a replay");
    }
    state_->check_idle("moving the replay");
    state_->replay->seek(at, speed);
    state_->played = false;
}

Settings Board::settings() {
    if (state_->replay) {
        if (!state_->replay->settings()) {
            throw Error(state_->link->name() +
                        " does not say its settings (a CSV's are in its side file)");
        }
        return public_settings(*state_->replay->settings());
    }
    state_->check_idle("reading its settings");
    Dialogue dialogue(*state_->link, state_->timeout, state_->interrupted);
    Board_settings s = dialogue.read();
    dialogue.leave();
    return public_settings(s);
}

Settings Board::apply(const vane::Change& change) {
    state_->check_menu("changes");
    if (!change.channels && !change.enable && !change.disable && !change.range && !change.rate &&
        !change.ascii && !change.auto_run && !change.bluetooth) {
        throw Bad_argument("nothing to set: name at least one setting");
    }
    std::string error;
    auto checked = parse_set_options(as_typed(change), error);
    if (!checked) {
        throw Bad_argument(error);
    }
    state_->check_idle("changing its settings");
    Dialogue dialogue(*state_->link, state_->timeout, state_->interrupted);
    Board_settings now = change_through_menu(dialogue, *checked);
    dialogue.leave();
    return public_settings(now);
}

void Board::start() {
    start(Run_request{});
}

void Board::start(const Run_request& request) {
    state_->check_idle("starting another run");
    State& s = *state_;
    Run_options options;
    options.timeout = s.timeout;
    options.interrupted = s.interrupted;
    if (s.replay) {
        if (s.replay->ended()) {
            throw Error("the recording " + s.link->name() + " has been played to its end");
        }
        s.replay->resume();
        s.played = false;
        Active_run run;
        run.channels = s.replay->channels();
        run.format = Format::binary;
        run.settings = s.replay->settings();
        run.rate = run.settings ? run.settings->rate : 0;
        s.begin(std::move(run), request.watched);
        return;
    }
    if (request.channels) {
        std::string error;
        options.channels = parse_channels(
            request.channels->empty() ? "none" : typed_channels(*request.channels), error);
        if (!options.channels) {
            throw Bad_argument("channels: " + error);
        }
    }
    if (request.ascii) {
        options.format = *request.ascii ? Format::ascii : Format::binary;
    }
    s.begin(start_run(*s.link, options), request.watched);
}

void Board::State::begin(Active_run started, bool watch) {
    State& s = *this;
    s.run = std::move(started);
    s.watched = watch;
    s.text_counts = Text_counts{};
    s.text.clear();
    s.decoder.emplace(s.run.format, channel_count(s.run.channels));
    // A replay started again goes on where it stopped, counter and all.
    if (!s.run.auto_run && !(s.replay && s.replay->frames_read() > 0)) {
        s.decoder->expect(0);
    }
    s.loop.emplace(Read_loop{*s.link, *s.decoder, s.never, nullptr, nullptr});
    // A recording's pauses are the recorded ones, not a board gone quiet.
    if (s.watched || s.replay) {
        s.loop->silence_timeout.reset();
    } else {
        s.loop->silence_timeout = std::max(s.timeout, Millis{2000});
    }
    s.loop->on_other_bytes = [&s](std::string_view bytes) {
        s.text_counts.text(*s.decoder, bytes);
        // Kept for text(); no more than any screen of the board's needs.
        constexpr std::size_t text_most = 64 * 1024;
        s.text.append(bytes);
        if (s.text.size() > text_most) {
            s.text.erase(0, s.text.size() - text_most);
        }
    };
    s.first_read = true;
    s.clock.emplace(clock_for_rate(s.run.rate));
}

bool Board::streaming() const {
    return state_->decoder.has_value();
}

std::optional<Settings> Board::run_settings() const {
    if (!state_->decoder || !state_->run.settings) {
        return std::nullopt;
    }
    return public_settings(*state_->run.settings);
}

std::vector<std::string> Board::channels() const {
    std::vector<std::string> out;
    for (unsigned i = 0; i < channel_total; ++i) {
        if (state_->run.channels[i]) {
            out.emplace_back(channel_table[i].name);
        }
    }
    return out;
}

void Board::read(Batch& out, std::chrono::milliseconds wait, std::size_t most) {
    State& s = *state_;
    if (!s.decoder) {
        throw Error("no run to read: start one first");
    }
    const std::size_t had = out.size();
    auto room = [&] { return most - std::min(most, out.size() - had); };
    // Frames kept from the last call first.
    take_front(s.pending, std::min(room(), s.pending.size()), out);
    if (s.played) {
        s.end_if_played();
        return;
    }
    if (room() == 0) {
        return;
    }
    const auto until = s.link->now() + wait;
    // New frames go straight into `out`; those beyond `most` wait in
    // `pending` for the next call.
    s.loop->on_frames = [&](const std::vector<Frame>& frames) {
        s.text_counts.frames();
        double now = unix_time();
        for (const Frame& f : frames) {
            Batch& to = room() > 0 ? out : s.pending;
            to.frames.push_back(f);
            to.host_time.push_back(now);
            to.frame_time.push_back(s.clock->add(f.counter, now));
        }
        return room() > 0 && s.link->now() < until;
    };
    s.loop->on_idle = [&] { return s.link->now() < until; };
    try {
        std::string_view first;
        if (s.first_read) {
            first = s.run.first_bytes;
        }
        read_frames(*s.loop, first);
        s.first_read = false;
    } catch (const Line_closed&) {
        if (s.replay) {
            // The recording's end: the last frame waited on the byte after it.
            std::vector<Frame> rest;
            s.decoder->finish(rest);
            s.loop->on_frames(rest);
            s.played = true;
            s.end_if_played();
            return;
        }
        // The end of the stream: frames still waiting on the bytes after
        // them are as complete as they will get.
        std::vector<Frame> rest;
        s.decoder->finish(rest);
        double now = unix_time();
        for (const Frame& f : rest) {
            out.frames.push_back(f);
            out.host_time.push_back(now);
            out.frame_time.push_back(s.clock->add(f.counter, now));
        }
        s.end_run();
        throw;
    } catch (const Error&) {
        // The run has failed: the board is told to stop before the news.
        s.end_run();
        try {
            stop_run(*s.link);
        } catch (const Error&) {
            // the first failure is the news
        }
        throw;
    }
}

Counts Board::counts() const {
    return state_->counts();
}

bool Board::ascii() const {
    return state_->decoder && state_->decoder->format() == Format::ascii;
}

void Board::send_keys(std::string_view keys) {
    state_->link->write(keys);
    if (state_->decoder && keys.find('#') != std::string_view::npos) {
        state_->decoder->allow_restart();
    }
}

std::string Board::text() {
    return std::exchange(state_->text, {});
}

bool Board::stop() {
    if (!state_->decoder) {
        return false;
    }
    state_->end_run();
    if (state_->replay) {
        state_->replay->hold();
        return false;
    }
    return stop_run(*state_->link);
}

} // namespace vane
