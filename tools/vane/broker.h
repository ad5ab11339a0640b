// `vane publish` and the broker's side of `vane log` and `vane dashboard`: a
// board's frames, settings and status on an MQTT broker (tools/mqtt), so that a
// board on one machine is logged and watched from another. The topics and
// the payload are docs/mqtt.md's.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tools/mqtt/link.h"
#include "tools/mqtt/order.h"
#include "tools/mqtt/payload.h"
#include "tools/vane/log_csv.h"

namespace vane::tool {

struct Broker_options {
    std::string url;                             // mqtt://HOST[:PORT] or mqtts://
    std::optional<std::string> credentials_file; // else VANE_MQTT_USERNAME/PASSWORD
    std::optional<std::string> ca_file;
    std::string name;          // the board's name on the broker
    bool json = false;         // publish JSON batches rather than binary ones
    int buffer_batches = 3000; // kept while the broker is away: 5 minutes of 0.1 s batches
    // A subscriber starting asks for what the publisher's window still holds.
    bool from_window = false;
};

// The link's options for one of vane's roles ("publish", "log", ...): the
// client id names the role, the board and this process.
mqtt::Link_options link_options(const Broker_options& options, const std::string& role);

// Publishes the board on `device` until `interrupted`: a batch of frames
// about every 0.1 s, the settings (retained) and the status, and carries out
// the settings changes asked on the set topic, answering on the reply topic.
// With `replay`, a recording played back as the board instead (replay.h),
// until it ends; its settings are the recording's and take no changes.
struct Replay_options;
void publish(const std::string& device, Millis timeout, const Broker_options& options,
             const volatile std::sig_atomic_t& interrupted, const Replay_options* replay = nullptr);

// What a subscriber makes of a board's batches: repeats dropped, gaps asked
// for again and the batches that fill them put back in place, so that the
// frames come out in the order the board took them; lost batches and
// counter jumps counted. Shared by `vane log --mqtt` and the dashboard.
class Broker_frames {
  public:
    using Clock = std::chrono::steady_clock;
    struct Counts {
        uint64_t frames = 0;
        uint64_t jumps = 0, lost = 0; // counter jumps and the frames they skip
        uint64_t batches_lost = 0;    // on the way, and no longer kept to send again
        uint64_t recovered = 0;       // asked for again and given
        uint64_t repeats = 0;         // batches given again (dropped)
        uint64_t restarts = 0;        // the publisher started again
        uint64_t refused = 0;         // beyond what the board could have sent
        uint64_t conflicts = 0;       // a second copy of a batch, unlike the first (dropped)
    };
    // A batch ready to use: its frames new, in order after the last one's;
    // `fresh` when it starts a run of the board's (or of the publisher's),
    // its counter starting afresh.
    struct Ready {
        mqtt::Batch batch;
        bool fresh = false;
    };
    // `ask` publishes a request on the board's resend topic.
    explicit Broker_frames(std::function<void(const std::string&)> ask, uint64_t window = 3000,
                           Clock::time_point now = Clock::now());

    std::vector<Ready> take(const mqtt::Batch& batch, Clock::time_point now = Clock::now());
    // The board's rate as its retained settings say, which bounds the frames
    // batches may claim; until known, the highest rate a board has.
    void set_rate(int hz) { rate_ = hz; }
    // A message on the lost topic.
    std::vector<Ready> take_lost(const std::vector<uint8_t>& payload);
    // The publisher's retained word on its window, as the broker gives it on
    // subscribing (and on every reconnection): what it published that has
    // not come here is asked for. With `backfill`, a subscriber that has no
    // batch yet asks for all the window holds.
    std::vector<Ready> take_window(const std::vector<uint8_t>& payload, bool backfill,
                                   Clock::time_point now = Clock::now());
    // Called now and then: asks again for what is still missing, and gives
    // up on it when no answer has come for a while.
    std::vector<Ready> poll(Clock::time_point now = Clock::now());
    const Counts& counts() const { return counts_; }

  private:
    std::vector<Ready> release();
    void ask_missing(Clock::time_point now);
    bool affordable(std::size_t frames, Clock::time_point now);
    bool conflicting(const mqtt::Batch& batch);

    std::function<void(const std::string&)> ask_;
    uint64_t window_;
    mqtt::Batch_order order_;
    std::map<uint64_t, Ready> held_; // after a gap, by sequence
    Clock::time_point asked_at_, waiting_since_;
    std::optional<uint16_t> last_counter_;
    int rate_ = 2047;
    // Frames the board could have sent and no batch has claimed yet: a
    // bucket filled at the board's rate, as deep as the publisher's window.
    double budget_;
    Clock::time_point budget_at_;
    // The digest of each batch taken, by run and sequence, the last
    // window's: a later copy that differs is not the same batch.
    std::map<std::pair<uint32_t, uint64_t>, uint64_t> digests_;
    bool fresh_next_ = true;
    Counts counts_;
};

std::string summary_line(const std::string& name, const Broker_frames::Counts& counts);

// `vane log --mqtt`: the same CSV as a direct log, of the frames of board
// `options.name` as they come through the broker. Ends after `log.frames` or
// `log.seconds`, or at `interrupted`; returns the summary line.
std::string log_from_broker(const Broker_options& options, const Log_options& log, Csv_sink& csv,
                            const volatile std::sig_atomic_t& interrupted);

// The most of a retained status or settings message a subscriber reads: a
// larger one (anyone who may write the topic can make it megabytes) is
// not taken.
inline constexpr std::size_t retained_most = 4096;
// A board's status as a subscriber says it: "online", "offline", or what
// else it is, cut short.
std::string status_text(const std::vector<uint8_t>& payload);

// The channels of a batch's mask (bit i: channel i), by name in frame order.
std::vector<std::string> channels_of_mask(uint16_t mask);

} // namespace vane::tool
