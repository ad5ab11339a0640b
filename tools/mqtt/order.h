// Batches from one publisher as a subscriber takes them, and the two small
// messages that fill a gap. Delivery is at least once (QoS 1), and a broker
// that dies forgets what it had not saved: batches come again, or not at
// all. A repeat is dropped; a gap is asked for again on the resend topic,
// and the publisher answers from the recent batches it keeps, or says on
// the lost topic which of them it no longer has. A new run is the publisher
// started again.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/mqtt/payload.h"

namespace vane::mqtt {

// Sequences [from, to) of one run: what a subscriber asks for again, and
// what a publisher says is gone. On the wire {"run":R,"from":A,"to":B}.
struct Span {
    uint32_t run = 0;
    uint64_t from = 0, to = 0;
    uint64_t size() const { return to > from ? to - from : 0; }
};
std::string encode_span(const Span& span);
std::optional<Span> decode_span(const std::vector<uint8_t>& payload, std::string& error);

class Batch_order {
  public:
    // `window`: the most batches a publisher keeps to send again; a jump in
    // the sequence past it cannot be asked for, and is taken as a restart.
    explicit Batch_order(uint64_t window = 3000) : window_(window) {}

    enum class Verdict { next, duplicate, after_gap, recovered, new_run };
    // A gap is at most what the publisher could have published between the
    // newest batch's first frame and this one's (twice its 10 a second, and
    // 20 more): a jump past that is taken as a restart (or a stray), not as
    // batches lost. A sequence is below 2^63: a caller refuses those no
    // publisher reaches.
    Verdict take(const Batch& batch);
    // The publisher no longer has these: those of them still missing are
    // lost. Returns how many that was.
    uint64_t gone(const Span& span);
    // Every missing one counted lost (nobody answers for them).
    void give_up();
    // The publisher says it has published up to `to` (its retained word on
    // its window): what of that has not come is missing, as after a gap; of
    // it, what is more than a window behind is lost. Returns how many were
    // newly missing.
    uint64_t reach(uint32_t run, uint64_t to);
    // Before any batch: start at `from` of `run`, so that what the publisher
    // still keeps from there on is asked for as a gap.
    void expect(uint32_t run, uint64_t from);
    bool started() const { return started_; }

    // What to ask for again, in as few spans as it takes.
    std::vector<Span> missing() const;
    bool waiting() const { return !missing_.empty(); }
    // The lowest sequence still missing; batches above it wait for it.
    uint64_t first_missing() const { return *missing_.begin(); }
    uint32_t run() const { return run_; }

    uint64_t duplicates() const { return duplicates_; }
    uint64_t lost() const { return lost_; }
    uint64_t recovered() const { return recovered_; }

  private:
    uint64_t window_;
    bool started_ = false;
    uint32_t run_ = 0;
    uint64_t next_ = 0;
    std::optional<double> last_s_; // the first frame's time of the newest batch
    std::set<uint64_t> missing_;   // below next_, at most a window's worth
    struct Position {
        uint32_t run;
        uint64_t next;
    };
    std::optional<Position> before_; // where the stream was before its last jump
    uint64_t duplicates_ = 0, lost_ = 0, recovered_ = 0;
};

} // namespace vane::mqtt
