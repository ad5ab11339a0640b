// The dashboard's Feed from the broker (broker.h): each new batch
// becomes the Feed's frames (repeats dropped by Broker_frames), a board run's
// start a new run on the page, the retained settings and status the page's
// settings and state. The counter is unwrapped as the board thread does it.
#include "tools/vane/dashboard/broker.h"

#include <nlohmann/json.hpp>

#include "tools/vane/dashboard/motion.h"

namespace vane::tool {

Broker_view::Broker_view(const Broker_options& options, const Motion_cli& motion, Feed& feed)
    : options_(options), motion_cli_(motion), feed_(feed),
      frames_([this](const std::string& request) {
          link_->publish(
              {mqtt::topics_for(options_.name).resend, {request.begin(), request.end()}, false});
      }) {
    if (motion_cli_.board.empty()) {
        motion_cli_.board = options.name;
    }
    mqtt::Topics topics = mqtt::topics_for(options.name);
    feed_.update([&](Board_status& s) {
        s.device = name();
        s.state = Board_state::not_answering;
        s.message = "waiting for " + options.name + " on the broker";
        s.read_only = read_only();
    });
    link_ = std::make_unique<mqtt::Link>(link_options(options, "dashboard"));
    link_->subscribe(topics.settings, [this](const mqtt::Message& m) { take_settings(m); });
    link_->subscribe(topics.status, [this](const mqtt::Message& m) { take_status(m); });
    link_->subscribe(topics.frames, [this](const mqtt::Message& m) { take_frames(m); });
    link_->subscribe(topics.lost,
                     [this](const mqtt::Message& m) { show(frames_.take_lost(m.payload)); });
    // As the broker gives it on (re)subscribing: what the publisher sent
    // while this side was away, and no batch since has shown.
    link_->subscribe(topics.window, [this](const mqtt::Message& m) {
        if (m.retained) {
            show(frames_.take_window(m.payload, false));
        }
    });
}

std::string Broker_view::name() const {
    return options_.name + " on " + options_.url;
}

std::string Broker_view::read_only() const {
    return "this dashboard shows " + options_.name +
           " through the broker and only watches it; change its settings on vane/" + options_.name +
           "/set";
}

void Broker_view::new_run(const std::vector<std::string>& channels) {
    info_ = {info_.id + 1, channels, settings_ ? settings_->rate : 0};
    std::optional<Settings> settings = settings_;
    if (settings) {
        // The frames say which channels the run has, whatever the settings last said.
        settings->channels = channels;
    }
    motion_ = run_motion(motion_cli_, "", settings, info_);
    numbers_.restart();
    feed_.update([&](Board_status& s) {
        s.run = info_;
        s.state = Board_state::streaming;
    });
}

void Broker_view::take_settings(const mqtt::Message& m) {
    if (m.payload.size() > retained_most) {
        return; // no settings of a board's are that long
    }
    // As `vane publish` puts them on the broker (`vane settings --json`).
    try {
        settings_ = settings_from_json(std::string(m.payload.begin(), m.payload.end()));
    } catch (const Bad_argument&) {
        settings_.reset();
    }
    if (settings_) {
        frames_.set_rate(settings_->rate);
    }
    feed_.update([&](Board_status& s) { s.settings = settings_; });
}

void Broker_view::take_status(const mqtt::Message& m) {
    std::string status = status_text(m.payload);
    feed_.update([&](Board_status& s) {
        s.state = status == "online" ? Board_state::streaming : Board_state::not_answering;
        s.message = status == "online" ? "" : options_.name + " is " + status;
    });
}

void Broker_view::take_frames(const mqtt::Message& m) {
    std::string error;
    std::optional<mqtt::Batch> batch = mqtt::decode(m.payload, error);
    if (!batch) {
        feed_.update([&](Board_status& s) { s.message = "a batch dropped: " + error; });
        return;
    }
    std::vector<Broker_frames::Ready> ready = frames_.take(*batch);
    std::vector<Broker_frames::Ready> late = frames_.poll();
    ready.insert(ready.end(), late.begin(), late.end());
    show(ready);
}

void Broker_view::show(const std::vector<Broker_frames::Ready>& ready) {
    for (const Broker_frames::Ready& r : ready) {
        show(r);
    }
}

void Broker_view::show(const Broker_frames::Ready& r) {
    const mqtt::Batch& batch = r.batch;
    if (batch.frames.empty()) {
        return;
    }
    static const std::vector<std::string> names = channel_names();
    std::vector<std::string> channels; // bit i of the mask is channel i
    for (std::size_t i = 0; i < names.size(); ++i) {
        if ((batch.channel_mask >> i & 1) != 0) {
            channels.push_back(names[i]);
        }
    }
    // A run seen before its settings came gets its units once they have.
    if (r.fresh || channels != info_.channels || (!motion_ && settings_ && info_.rate == 0)) {
        new_run(channels);
    }
    std::vector<Run_frame> out;
    for (const mqtt::Batch_frame& f : batch.frames) {
        uint64_t index = numbers_.take(f.counter);
        vane::Frame frame;
        frame.counter = f.counter;
        frame.count = static_cast<uint8_t>(batch.channels());
        frame.values = f.values;
        Run_frame r{index, frame, {}, {}};
        if (motion_) {
            fill_motion(*motion_, r);
        }
        out.push_back(r);
    }
    auto now = Clock::now();
    arrivals_.emplace_back(now, out.size());
    while (now - arrivals_.front().first > std::chrono::seconds(1)) {
        arrivals_.pop_front();
    }
    const Broker_frames::Counts& c = frames_.counts();
    Run_counts counts;
    counts.decoder.frames = c.frames;
    counts.decoder.gaps = c.jumps;
    counts.decoder.lost = c.lost;
    for (const auto& a : arrivals_) {
        counts.frame_rate += static_cast<double>(a.second);
    }
    feed_.add(info_, out, counts);
}

} // namespace vane::tool
