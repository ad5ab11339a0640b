// `vane publish` (broker.h): libvane's Board read in 0.1 s batches, each
// published as it comes and kept in a window of the last --buffer of them,
// from which a subscriber's request on the resend topic is answered; what
// has left the window is said on the lost topic, and counted. Settings
// changes from the set topic wait in a queue for the loop, which is the only
// one to touch the board: between two reads it stops the run, applies the
// change all or nothing, starts again and answers. Who may ask is the
// broker's ACL's business: a refused sender's message never comes here.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "tools/mqtt/order.h"
#include "tools/vane/broker.h"
#include "tools/vane/replay.h"
#include "vane/board.h"

namespace vane::tool {

namespace {

mqtt::Message text_message(const std::string& topic, const std::string& text, bool retained) {
    return {topic, {text.begin(), text.end()}, retained};
}

// The channel mask of a batch: bit i for the i-th channel in frame order.
uint16_t mask_of(const std::vector<std::string>& channels) {
    const std::vector<std::string> all = vane::channel_names();
    uint16_t mask = 0;
    for (const std::string& name : channels) {
        auto at = std::find(all.begin(), all.end(), name);
        if (at != all.end()) {
            mask = static_cast<uint16_t>(mask | 1u << (at - all.begin()));
        }
    }
    return mask;
}

class Publisher {
  public:
    Publisher(std::unique_ptr<vane::Board> board, const Broker_options& options)
        : options_(options), topics_(mqtt::topics_for(options.name)),
          link_(will(link_options(options, "publish"), topics_.status)), source_(std::move(board)),
          board_(*source_) {
        run_ = std::random_device{}();
        link_.subscribe(topics_.set, [this](const mqtt::Message& m) { set_asked(m); });
        link_.subscribe(topics_.resend, [this](const mqtt::Message& m) { resend_asked(m); });
        settings_changed(board_.settings());
        board_.start();
        fresh_ = true;
        link_.say_on_connect(text_message(topics_.status, "online", true));
        std::cerr << "vane: publishing " << board_.name() << " as " << options.name << " on "
                  << options.url << " (keeping up to " << options.buffer_batches
                  << " batches while the broker is away)\n";
    }

    // Says "offline" and waits a little for the queue to reach the broker;
    // the clean disconnection that follows sends no last will.
    ~Publisher() {
        try {
            board_.stop();
        } catch (const std::exception&) {
            // the board's trouble has been told, or will be
        }
        say_window();
        publish(text_message(topics_.status, "offline", true));
        bool flushed = link_.flush(5);
        uint64_t refused = link_.refused();
        std::cerr << "vane: published " << sent_batches_ << " batches (" << sent_frames_
                  << " frames), " << resent_ << " sent again on request, " << lost_
                  << " lost (asked for again when no longer kept)"
                  << (refused == 0 ? ""
                                   : "; but the broker refused " + std::to_string(refused) +
                                         " messages, these among them")
                  << (flushed ? "" : "; the broker did not take the last ones within 5 s") << "\n";
    }

    void loop(const volatile std::sig_atomic_t& interrupted) {
        vane::Batch batch;
        auto next_note = std::chrono::steady_clock::now();
        while (!interrupted) {
            batch.clear();
            // What a stall left waiting comes in several batches of at most
            // the most a subscriber takes, read at once one after another.
            board_.read(batch, Millis(100), mqtt::batch_frames_most);
            if (!batch.empty()) {
                send(batch);
            }
            if (!board_.streaming()) {
                std::cerr << "vane: the recording " << board_.name() << " has ended\n";
                break;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= next_note) {
                note_link();
                say_window();
                next_note = now + std::chrono::seconds(1);
            }
            carry_out_requests();
            resend();
        }
        note_link();
    }

  private:
    static mqtt::Link_options will(mqtt::Link_options o, const std::string& status) {
        o.will = text_message(status, "offline", true);
        // A batch still on its way when the broker goes is sent again once it
        // is back, which a clean session would forget; subscribers drop the
        // repeats by their sequence.
        o.persistent_session = true;
        return o;
    }

    void publish(const mqtt::Message& m) {
        if (!link_.publish(m)) {
            ++dropped_other_;
        }
    }

    void send(const vane::Batch& b) {
        mqtt::Batch out;
        out.channel_mask = mask_;
        out.run = run_;
        out.sequence = sequence_++;
        out.board_run_start = std::exchange(fresh_, false);
        for (std::size_t i = 0; i < b.size(); ++i) {
            mqtt::Batch_frame f;
            f.counter = b.frames[i].counter;
            f.time_s = b.frame_time[i];
            f.arrival_s = b.host_time[i];
            f.values = b.frames[i].values;
            out.frames.push_back(f);
        }
        std::vector<uint8_t> payload;
        if (options_.json) {
            std::string text = mqtt::encode_json(out);
            payload.assign(text.begin(), text.end());
        } else {
            payload = mqtt::encode_binary(out);
        }
        // Kept even when the link's buffer refuses it: a subscriber asks.
        window_.push_back({out.sequence, payload, {}});
        while (window_.size() > static_cast<std::size_t>(std::max(1, options_.buffer_batches))) {
            window_.pop_front();
        }
        ++sent_batches_;
        sent_frames_ += b.size();
        if (!link_.publish({topics_.frames, std::move(payload), false})) {
            ++dropped_batches_;
            dropped_frames_ += b.size();
        }
    }

    // Retained, so that a subscriber that comes (or comes back) when no more
    // batches follow still learns of the last ones, and one that starts late
    // may ask for what is kept: {"run", "from": the oldest batch still kept
    // ten seconds from now, "to": the next to be published}.
    void say_window() {
        if (!link_.connected()) {
            return; // the link's buffer keeps batches; a fresh word follows within a second
        }
        auto size = static_cast<uint64_t>(window_.size());
        auto most = static_cast<uint64_t>(std::max(1, options_.buffer_batches));
        uint64_t oldest = window_.empty() ? sequence_ : window_.front().sequence;
        uint64_t from = std::min(
            sequence_, oldest + (size + window_margin > most ? size + window_margin - most : 0));
        publish(text_message(topics_.window, mqtt::encode_span({run_, from, sequence_}), true));
    }

    // A subscriber's request for batches again, from the client's thread: only
    // noted here, merged with those waiting, so that many requests cost no
    // more than one.
    void resend_asked(const mqtt::Message& m) {
        std::string error;
        std::optional<mqtt::Span> span = mqtt::decode_span(m.payload, error);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!span || span->run != run_ || span->size() == 0) {
            return; // another run's (the publisher before this one), or junk
        }
        uint64_t from = span->from, to = span->to;
        auto it = wanted_.upper_bound(from);
        if (it != wanted_.begin() && std::prev(it)->second >= from) {
            --it;
        }
        while (it != wanted_.end() && it->first <= to) {
            from = std::min(from, it->first);
            to = std::max(to, it->second);
            it = wanted_.erase(it);
        }
        if (wanted_.size() < max_wanted) {
            wanted_.emplace(from, to);
        }
    }

    // Sends again what is asked and still kept, a bounded number a turn so
    // that the live batches keep their pace; says what is no longer kept.
    void resend() {
        std::map<uint64_t, uint64_t> wanted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wanted.swap(wanted_);
        }
        uint64_t oldest = window_.empty() ? sequence_ : window_.front().sequence;
        std::size_t budget = resend_per_turn;
        auto now = std::chrono::steady_clock::now();
        for (auto span : wanted) {
            uint64_t from = span.first;
            uint64_t to =
                std::min(span.second, sequence_); // past the last: nothing was published there
            if (from < oldest && from < to) {
                mqtt::Span gone{run_, from, std::min(to, oldest)};
                publish(text_message(topics_.lost, mqtt::encode_span(gone), false));
                lost_ += newly_lost(gone);
                from = gone.to;
            }
            for (; from < to && budget > 0; ++from) {
                Kept& kept = window_[static_cast<std::size_t>(from - oldest)];
                // Once a second at most, however many ask: the subscribers
                // ask again every 2 s, and a flood of asking sends no more.
                if (now - kept.resent < std::chrono::seconds(1)) {
                    continue;
                }
                kept.resent = now;
                --budget;
                if (link_.publish({topics_.frames, kept.payload, false})) {
                    ++resent_;
                }
            }
            if (from < to) {
                resend_asked_again(from, to);
            }
        }
    }

    void resend_asked_again(uint64_t from, uint64_t to) {
        std::lock_guard<std::mutex> lock(mutex_);
        wanted_.emplace(from, to);
    }

    // Of the span said lost, how many had not been said before: the count
    // each batch once, however many subscribers asked for it.
    uint64_t newly_lost(const mqtt::Span& s) {
        uint64_t lo = s.from, hi = s.to, covered = 0;
        auto it = said_lost_.upper_bound(lo);
        if (it != said_lost_.begin() && std::prev(it)->second >= lo) {
            --it;
        }
        while (it != said_lost_.end() && it->first <= hi) {
            uint64_t a = std::max(it->first, s.from), b = std::min(it->second, s.to);
            covered += b > a ? b - a : 0;
            lo = std::min(lo, it->first);
            hi = std::max(hi, it->second);
            it = said_lost_.erase(it);
        }
        said_lost_.emplace(lo, hi);
        return s.size() - covered;
    }

    // The broker's comings and goings, and what the buffer could not keep.
    void note_link() {
        bool up = link_.connected();
        if (up != was_up_) {
            std::cerr << "vane: " << (up ? "back on the broker" : "the broker went away")
                      << (up ? "" : "; reconnecting, and keeping what comes meanwhile") << "\n";
            was_up_ = up;
        }
        for (const std::string& filter : link_.refused_subscriptions()) {
            std::cerr << "vane: on reconnecting, the broker refused the subscription to " << filter
                      << ": what comes there no longer reaches this publisher (may this account "
                         "read it? its ACL)\n";
        }
        if (link_.refused() != said_refused_) {
            said_refused_ = link_.refused();
            std::cerr << "vane: the broker refused " << said_refused_
                      << " messages so far: may this account publish on vane/" << options_.name
                      << "/# (its ACL)?\n";
        }
        if (unanswered_ != said_unanswered_) {
            said_unanswered_ = unanswered_;
            std::cerr << "vane: " << said_unanswered_ << " settings requests on " << topics_.set
                      << " unanswered so far, as " << max_asked << " waited already\n";
        }
        if (dropped_batches_ + dropped_other_ != said_dropped_) {
            std::string other = dropped_other_ == 0 ? ""
                                                    : ", and " + std::to_string(dropped_other_) +
                                                          " settings, status or reply messages";
            std::cerr << "vane: the link's buffer was full: " << dropped_batches_ << " batches ("
                      << dropped_frames_ << " frames) not sent at once so far (sent again when "
                      << "asked while the window keeps them)" << other << "\n";
            said_dropped_ = dropped_batches_ + dropped_other_;
        }
    }

    void settings_changed(const vane::Settings& s) {
        mask_ = mask_of(s.channels);
        publish(text_message(topics_.settings, vane::to_json(s), true));
    }

    // A settings request, from the client's thread: queued to a small bound,
    // past which it is refused at once. Refusals are themselves bounded, so
    // that a flood costs the stream nothing and memory stays put: past a few
    // a second the rest go unanswered, counted.
    void set_asked(const mqtt::Message& m) {
        std::string text(m.payload.begin(), m.payload.end());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (asked_.size() < max_asked) {
                asked_.push_back(std::move(text));
                return;
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (now - busy_since_ > std::chrono::seconds(1)) {
            busy_since_ = now;
            busy_answers_ = 0;
        }
        if (busy_answers_ >= max_busy_answers_per_s) {
            ++unanswered_;
            return;
        }
        ++busy_answers_;
        nlohmann::json reply = {{"ok", false},
                                {"message", "busy: " + std::to_string(max_asked) +
                                                " requests wait already; ask again later"}};
        nlohmann::json asked = nlohmann::json::parse(text, nullptr, false);
        if (asked.is_object() && asked.contains("id")) {
            reply["id"] = asked["id"];
        }
        publish(text_message(topics_.reply, reply.dump(), false));
    }

    // What waits, once a turn: each request checked in full, those that pass
    // made as one change (a later one's settings over an earlier one's), one
    // stop and start of the run for them all; every one answered, in order.
    void carry_out_requests() {
        std::deque<std::string> asked;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            asked.swap(asked_);
        }
        if (asked.empty()) {
            return;
        }
        std::vector<nlohmann::json> replies;
        std::vector<std::size_t> taken; // of the replies, those whose change is made
        std::optional<vane::Change> change;
        for (const std::string& text : asked) {
            nlohmann::json reply = nlohmann::json::object();
            std::optional<vane::Change> one = check(text, reply);
            if (one) {
                change = change ? merged(*change, *one) : *one;
                taken.push_back(replies.size());
            }
            replies.push_back(std::move(reply));
        }
        if (change) {
            nlohmann::json outcome = {{"ok", false}};
            // A replay refuses the change without a break in its run.
            const bool restart = !board_.replay();
            if (restart) {
                board_.stop();
            }
            try {
                vane::Settings now = board_.apply(*change);
                settings_changed(now);
                outcome = {{"ok", true},
                           {"message", "settings saved"},
                           {"settings", nlohmann::json::parse(vane::to_json(now))}};
            } catch (const vane::Error& e) {
                outcome["message"] = e.what();
            }
            if (restart) {
                board_.start();
                fresh_ = true;
            }
            for (std::size_t i : taken) {
                replies[i].update(outcome);
            }
            std::cerr << "vane: settings asked on " << topics_.set << " (" << taken.size()
                      << (taken.size() == 1 ? " request" : " requests at once") << "): "
                      << (outcome["ok"].get<bool>() ? "applied"
                                                    : outcome["message"].get<std::string>())
                      << "\n";
        }
        for (const nlohmann::json& reply : replies) {
            publish(text_message(topics_.reply, reply.dump(), false));
        }
    }

    // One request: {"id": any, and the settings as the dashboard's form sends
    // them}. Refused with `vane set`'s words, the JSON key for its option.
    std::optional<vane::Change> check(const std::string& text, nlohmann::json& reply) {
        nlohmann::json asked = nlohmann::json::parse(text, nullptr, false);
        if (asked.is_discarded() || !asked.is_object()) {
            reply["ok"] = false;
            reply["message"] = "the request is not a JSON object";
            return std::nullopt;
        }
        if (asked.contains("id")) {
            reply["id"] = asked["id"];
            asked.erase("id");
        }
        try {
            vane::Change change = vane::change_from_json(asked.dump());
            if (change.channels && change.channels->empty()) {
                // Batches of no channel would say nothing, and no reader takes them.
                throw vane::Bad_argument(
                    "channels: a published board sends at least one channel (not none)");
            }
            return change;
        } catch (const vane::Bad_argument& e) {
            reply["ok"] = false;
            reply["message"] = e.what();
        }
        return std::nullopt;
    }

    static vane::Change merged(vane::Change a, const vane::Change& b) {
        auto over = [](auto& into, const auto& from) {
            if (from) {
                into = from;
            }
        };
        over(a.channels, b.channels);
        over(a.ascii, b.ascii);
        over(a.auto_run, b.auto_run);
        over(a.bluetooth, b.bluetooth);
        over(a.range, b.range);
        over(a.rate, b.rate);
        return a;
    }

    Broker_options options_;
    mqtt::Topics topics_;
    mqtt::Link link_;
    std::unique_ptr<vane::Board> source_;
    vane::Board& board_;
    uint32_t run_ = 0;
    uint64_t sequence_ = 0;
    uint16_t mask_ = 0;
    bool fresh_ = false; // the next batch starts a run of the board's
    bool was_up_ = true;
    uint64_t sent_batches_ = 0, sent_frames_ = 0;
    uint64_t dropped_batches_ = 0, dropped_frames_ = 0, said_dropped_ = 0, dropped_other_ = 0;
    uint64_t resent_ = 0, lost_ = 0;
    struct Kept {
        uint64_t sequence;
        std::vector<uint8_t> payload;
        std::chrono::steady_clock::time_point resent; // last sent again
    };
    std::deque<Kept> window_;
    std::map<uint64_t, uint64_t> said_lost_; // spans said lost, merged
    static constexpr std::size_t max_wanted = 64, resend_per_turn = 500;
    // Ten seconds of batches: how much sooner than it is gone the window's
    // oldest batch is said gone.
    static constexpr uint64_t window_margin = 100;
    static constexpr std::size_t max_asked = 8, max_busy_answers_per_s = 20;
    // The client's thread alone touches these.
    std::chrono::steady_clock::time_point busy_since_;
    unsigned busy_answers_ = 0;
    std::atomic<uint64_t> unanswered_{0};
    uint64_t said_unanswered_ = 0, said_refused_ = 0;
    std::mutex mutex_; // guards the queues below, filled from the client's thread
    std::deque<std::string> asked_;
    std::map<uint64_t, uint64_t> wanted_; // spans asked for again, merged
};

} // namespace

void publish(const std::string& device, Millis timeout, const Broker_options& options,
             const volatile std::sig_atomic_t& interrupted, const Replay_options* replay) {
    std::unique_ptr<vane::Board> board;
    if (replay) {
        vane::Replay r = read_replay(*replay);
        if (!r.recording.damage.empty()) {
            std::cerr << "vane: " << replay->file << ": " << r.recording.damage
                      << "; replaying the frames before it\n";
        }
        board = std::make_unique<vane::Board>(r);
    } else {
        board = std::make_unique<vane::Board>(device, timeout);
    }
    Publisher publisher(std::move(board), options);
    publisher.loop(interrupted);
}

} // namespace vane::tool
