// The subscriber's side (broker.h): the link's options for each role, the
// batches' order and counter checks, and `vane log --mqtt`. The client's
// thread only queues what comes; the CSV is written from the caller's thread.
#include "tools/vane/broker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vane/board.h"

namespace vane::tool {

mqtt::Link_options link_options(const Broker_options& o, const std::string& role) {
    if (!mqtt::valid_name(o.name)) {
        throw Error("board name '" + o.name +
                    "': use letters, digits, '-', '_' and '.' (one topic level, at most 64)");
    }
    mqtt::Link_options l;
    l.url = o.url;
    l.client_id = "vane-" + role + "-" + o.name + "-" + std::to_string(getpid());
    l.credentials = mqtt::read_credentials(o.credentials_file);
    l.ca_file = o.ca_file;
    l.buffer_messages = o.buffer_batches;
    return l;
}

std::string status_text(const std::vector<uint8_t>& payload) {
    std::string text(payload.begin(), payload.begin() + std::min<std::size_t>(payload.size(), 32));
    bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 127; });
    if (!plain || payload.size() > 32) {
        return "of an unknown status (" + std::to_string(payload.size()) + " bytes)";
    }
    return text;
}

std::vector<std::string> channels_of_mask(uint16_t mask) {
    std::vector<std::string> out;
    const std::vector<std::string> all = vane::channel_names();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if ((mask >> i & 1) != 0) {
            out.push_back(all[i]);
        }
    }
    return out;
}

namespace {

std::string comma_list(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        out += (out.empty() ? "" : ",") + n;
    }
    return out;
}

} // namespace

namespace {

// A gap is asked for again this often while it lasts, and given up (its
// batches lost) after this long without one of them coming.
constexpr auto ask_again = std::chrono::seconds(2);
constexpr auto patience = std::chrono::seconds(20);
// What one batch covers of the board's time, about.
constexpr double batch_period_s = 0.1;

// FNV-1a over what a batch says of its frames: two copies of one batch
// agree in every bit of it.
uint64_t digest(const mqtt::Batch& b) {
    uint64_t h = 14695981039346656037ull;
    auto add = [&](const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            h = (h ^ p[i]) * 1099511628211ull;
        }
    };
    add(&b.channel_mask, sizeof b.channel_mask);
    add(&b.board_run_start, sizeof b.board_run_start);
    for (const mqtt::Batch_frame& f : b.frames) {
        add(&f.counter, sizeof f.counter);
        add(&f.time_s, sizeof f.time_s);
        add(&f.arrival_s, sizeof f.arrival_s);
        add(f.values.data(), b.channels() * sizeof f.values[0]);
    }
    return h;
}

} // namespace

Broker_frames::Broker_frames(std::function<void(const std::string&)> ask, uint64_t window,
                             Clock::time_point now)
    : ask_(std::move(ask)), window_(window), order_(window),
      budget_(rate_ * batch_period_s * static_cast<double>(window)), budget_at_(now) {}

// The bound on what batches claim, from this side's clock alone: frames
// accrue at the board's rate, up to what the publisher's window holds, so
// that a publisher that stalled, or a broker that was away, may then send
// what it kept in a burst, and a forger gets no more rows than the board's
// own rate gives over time. One batch holds at most what a publisher puts
// in one.
bool Broker_frames::affordable(std::size_t frames, Clock::time_point now) {
    double depth = rate_ * batch_period_s * static_cast<double>(window_);
    double since = std::max(0.0, std::chrono::duration<double>(now - budget_at_).count());
    budget_ = std::min(depth, budget_ + rate_ * since);
    budget_at_ = now;
    return frames <= mqtt::batch_frames_most && static_cast<double>(frames) <= budget_;
}

// A repeat whose frames differ from the copy taken: someone else's batch
// under the publisher's run and sequence, or the publisher's under someone
// else's. The first copy stands: which one is the board's cannot be told.
bool Broker_frames::conflicting(const mqtt::Batch& b) {
    auto it = digests_.find({b.run, b.sequence});
    return it != digests_.end() && it->second != digest(b);
}

std::vector<Broker_frames::Ready> Broker_frames::take(const mqtt::Batch& batch,
                                                      Clock::time_point now) {
    using Verdict = mqtt::Batch_order::Verdict;
    // And a sequence no publisher reaches (2^48 batches are 900,000 years
    // of them) is no count of anything.
    if (!affordable(batch.frames.size(), now) || batch.sequence >= uint64_t{1} << 48) {
        ++counts_.refused;
        return {};
    }
    bool was_waiting = order_.waiting();
    Verdict v = order_.take(batch);
    std::vector<Ready> out;
    if (v == Verdict::duplicate) {
        if (conflicting(batch)) {
            ++counts_.conflicts;
        }
        counts_.repeats = order_.duplicates() - counts_.conflicts;
        return out;
    }
    budget_ -= static_cast<double>(batch.frames.size());
    digests_[{batch.run, batch.sequence}] = digest(batch);
    while (digests_.size() > 2 * window_) {
        digests_.erase(digests_.begin());
    }
    if (v == Verdict::new_run) {
        ++counts_.restarts;
        out = release(); // the order gave up what the old run missed
        fresh_next_ = true;
    }
    held_[batch.sequence] = Ready{batch, false};
    if (v == Verdict::recovered || (v == Verdict::after_gap && !was_waiting)) {
        waiting_since_ = now;
    }
    if (v == Verdict::after_gap) {
        ask_missing(now);
    }
    std::vector<Ready> more = release();
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
    return out;
}

std::vector<Broker_frames::Ready> Broker_frames::take_lost(const std::vector<uint8_t>& payload) {
    std::string error;
    if (std::optional<mqtt::Span> span = mqtt::decode_span(payload, error)) {
        order_.gone(*span);
    }
    return release();
}

std::vector<Broker_frames::Ready> Broker_frames::take_window(const std::vector<uint8_t>& payload,
                                                             bool backfill, Clock::time_point now) {
    std::string error;
    std::optional<mqtt::Span> span = mqtt::decode_span(payload, error);
    if (!span || span->to >= uint64_t{1} << 48) {
        return {};
    }
    if (!order_.started() && backfill) {
        order_.expect(span->run, span->from);
    }
    bool was_waiting = order_.waiting();
    if (order_.reach(span->run, span->to) > 0) {
        if (!was_waiting) {
            waiting_since_ = now;
        }
        ask_missing(now);
    }
    return release();
}

std::vector<Broker_frames::Ready> Broker_frames::poll(Clock::time_point now) {
    if (order_.waiting()) {
        if (now - waiting_since_ > patience) {
            order_.give_up();
        } else if (now - asked_at_ > ask_again) {
            ask_missing(now);
        }
    }
    return release();
}

void Broker_frames::ask_missing(Clock::time_point now) {
    // The first spans are enough to go on with; the rest are asked next time.
    std::vector<mqtt::Span> spans = order_.missing();
    for (std::size_t i = 0; i < spans.size() && i < 16; ++i) {
        ask_(mqtt::encode_span(spans[i]));
    }
    asked_at_ = now;
}

std::vector<Broker_frames::Ready> Broker_frames::release() {
    std::vector<Ready> out;
    while (!held_.empty() && (!order_.waiting() || held_.begin()->first < order_.first_missing())) {
        Ready r = std::move(held_.begin()->second);
        held_.erase(held_.begin());
        r.fresh = fresh_next_ || r.batch.board_run_start || !last_counter_;
        fresh_next_ = false;
        for (std::size_t i = 0; i < r.batch.frames.size(); ++i) {
            uint16_t c = r.batch.frames[i].counter;
            if (last_counter_ && !(r.fresh && i == 0)) {
                if (counter_step(*last_counter_, c) != 1) {
                    ++counts_.jumps;
                    counts_.lost += counter_step(*last_counter_ + 1u, c);
                }
            }
            last_counter_ = c;
        }
        counts_.frames += r.batch.frames.size();
        out.push_back(std::move(r));
    }
    counts_.repeats = order_.duplicates() - counts_.conflicts;
    counts_.batches_lost = order_.lost();
    counts_.recovered = order_.recovered();
    return out;
}

std::string summary_line(const std::string& name, const Broker_frames::Counts& c) {
    return std::to_string(c.frames) + " frames of " + name + ", " + std::to_string(c.jumps) +
           " counter jumps (" + std::to_string(c.lost) + " frames lost), " +
           std::to_string(c.batches_lost) + " batches lost on the broker, " +
           std::to_string(c.repeats) + " repeated batches dropped, " + std::to_string(c.restarts) +
           " publisher restarts, " + std::to_string(c.recovered) +
           " batches asked for again and given, " + std::to_string(c.refused) +
           " refused as beyond what the board could have sent, " + std::to_string(c.conflicts) +
           " copies unlike the batch taken dropped";
}

std::string log_from_broker(const Broker_options& options, const Log_options& log, Csv_sink& csv,
                            const volatile std::sig_atomic_t& interrupted) {
    mqtt::Link_options lo = link_options(options, "log");
    // The broker keeps what comes for this subscriber while the link is
    // down, so that a broker restart loses nothing on this side.
    lo.persistent_session = true;
    mqtt::Link link(lo);
    mqtt::Topics topics = mqtt::topics_for(options.name);

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<mqtt::Message> queue; // batches and lost notices, in the order they come
    std::string status;
    auto enqueue = [&](const mqtt::Message& m) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(m);
        arrived.notify_one();
    };
    link.subscribe(topics.frames, enqueue);
    link.subscribe(topics.lost, enqueue);
    link.subscribe(topics.window, enqueue);
    link.subscribe(topics.status, [&](const mqtt::Message& m) {
        std::lock_guard<std::mutex> lock(mutex);
        status = status_text(m.payload);
    });
    std::atomic<int> rate{0};
    link.subscribe(topics.settings, [&](const mqtt::Message& m) {
        if (m.payload.size() > retained_most) {
            return;
        }
        nlohmann::json j =
            nlohmann::json::parse(m.payload.begin(), m.payload.end(), nullptr, false);
        if (j.is_object() && j.contains("rate") && j["rate"].is_number_integer()) {
            rate = std::clamp(j["rate"].get<int>(), rate_min, rate_max);
        }
    });
    std::cerr << "vane: waiting for " << options.name << "'s frames on " << options.url << "\n";

    Broker_frames frames([&](const std::string& request) {
        link.publish({topics.resend, {request.begin(), request.end()}, false});
    });
    std::optional<uint16_t> mask;
    uint64_t written = 0;
    std::string said_status;
    const auto start = std::chrono::steady_clock::now();
    auto out_of_time = [&] {
        return log.seconds > 0 &&
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                   log.seconds;
    };
    auto done = [&] {
        return interrupted || (log.frames && written >= log.frames) || out_of_time();
    };
    std::string failure;
    uint64_t junk = 0, said_lost = 0;
    std::chrono::steady_clock::time_point junk_said_at;
    // The frames of batches ready, in order, into the CSV.
    auto write = [&](const std::vector<Broker_frames::Ready>& ready) {
        for (const Broker_frames::Ready& r : ready) {
            const mqtt::Batch& batch = r.batch;
            if (!failure.empty()) {
                return;
            }
            if (mask && *mask != batch.channel_mask) {
                failure = "the channels of " + options.name + " changed to " +
                          comma_list(channels_of_mask(batch.channel_mask)) + "; this log of " +
                          comma_list(channels_of_mask(*mask)) + " ends here";
                return;
            }
            if (!mask) {
                mask = batch.channel_mask;
                csv.write(csv_header(channels_of_mask(*mask)));
            }
            std::string rows;
            for (const mqtt::Batch_frame& f : batch.frames) {
                if (log.frames && written >= log.frames) {
                    break;
                }
                Frame frame;
                frame.counter = f.counter;
                frame.count = static_cast<uint8_t>(batch.channels());
                frame.values = f.values;
                rows += csv_row(frame, f.arrival_s, f.time_s);
                ++written;
            }
            csv.write(rows);
            csv.frames_arrived(false); // the first rows: an earlier log gives way
        }
    };
    while (!done() && failure.empty()) {
        std::optional<mqtt::Message> message;
        std::string now_status;
        {
            std::unique_lock<std::mutex> lock(mutex);
            arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue.empty(); });
            now_status = status;
            if (!queue.empty()) {
                message = std::move(queue.front());
                queue.pop_front();
            }
        }
        if (now_status != said_status) {
            // Retained: a board published before shows its status at once.
            std::cerr << "vane: " << options.name << " is " << now_status << "\n";
            said_status = now_status;
        }
        write(frames.poll());
        if (frames.counts().batches_lost != said_lost) {
            said_lost = frames.counts().batches_lost;
            std::cerr << "vane: " << options.name << ": " << said_lost
                      << " batches lost so far (no longer kept, or nobody answered for them)\n";
        }
        for (const std::string& filter : link.refused_subscriptions()) {
            failure = "on reconnecting, the broker refused the subscription to " + filter +
                      " (may this account read it? its ACL)";
        }
        if (!message) {
            continue;
        }
        if (message->topic == topics.lost) {
            write(frames.take_lost(message->payload));
            continue;
        }
        if (message->topic == topics.window) {
            // As the broker gives it on (re)subscribing; the live ones say
            // what the batches say.
            if (message->retained) {
                write(frames.take_window(message->payload, options.from_window));
            }
            continue;
        }
        std::string error;
        std::optional<mqtt::Batch> batch = mqtt::decode(message->payload, error);
        if (!batch) {
            // Said once, then summed up at most once a second: junk by the
            // hundred thousand makes a few lines, not as many.
            ++junk;
            auto now = std::chrono::steady_clock::now();
            if (junk == 1 || now - junk_said_at >= std::chrono::seconds(1)) {
                std::cerr << "vane: " << options.name << ": "
                          << (junk == 1
                                  ? "a batch dropped: "
                                  : std::to_string(junk) + " batches dropped so far, the last: ")
                          << error << "\n";
                junk_said_at = now;
            }
            continue;
        }
        if (rate != 0) {
            frames.set_rate(rate);
        }
        write(frames.take(*batch));
    }
    if (junk > 1) {
        std::cerr << "vane: " << options.name << ": " << junk
                  << " batches dropped in all as unreadable\n";
    }
    Broker_frames::Counts counts = frames.counts();
    counts.frames = std::min<uint64_t>(counts.frames, written);
    csv.finish();
    std::string line = summary_line(options.name, counts);
    if (!failure.empty()) {
        throw Error(failure + " (" + line + ")");
    }
    return line;
}

} // namespace vane::tool
