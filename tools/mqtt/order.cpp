// A sequence is taken only where it could follow the last: the bounds on what
// one batch may claim keep a forged or stray batch from pushing real ones out.
#include "tools/mqtt/order.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace vane::mqtt {

std::string encode_span(const Span& s) {
    return nlohmann::json{{"run", s.run}, {"from", s.from}, {"to", s.to}}.dump();
}

std::optional<Span> decode_span(const std::vector<uint8_t>& payload, std::string& error) {
    nlohmann::json j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    auto whole = [&](const char* key, uint64_t most) -> std::optional<uint64_t> {
        if (!j.is_object() || !j.contains(key) || !j[key].is_number_unsigned() ||
            j[key].get<uint64_t>() > most) {
            return std::nullopt;
        }
        return j[key].get<uint64_t>();
    };
    auto run = whole("run", std::numeric_limits<uint32_t>::max());
    auto from = whole("from", std::numeric_limits<uint64_t>::max());
    auto to = whole("to", std::numeric_limits<uint64_t>::max());
    if (!run || !from || !to || *to < *from) {
        error = "expected {\"run\": R, \"from\": A, \"to\": B} of whole numbers, A <= B";
        return std::nullopt;
    }
    return Span{static_cast<uint32_t>(*run), *from, *to};
}

Batch_order::Verdict Batch_order::take(const Batch& b) {
    std::optional<double> at;
    if (!b.frames.empty()) {
        at = b.frames.front().time_s;
    }
    uint64_t reach = window_;
    if (at && last_s_) {
        double could = 20 + 2 * 10 * std::max(0.0, *at - *last_s_);
        reach = std::min<uint64_t>(window_, static_cast<uint64_t>(std::min(could, 1e18)));
    }
    auto near = [&](uint32_t run, uint64_t next) {
        return b.run == run && b.sequence < next + reach;
    };
    Verdict v = Verdict::next;
    bool ahead = near(run_, next_) && b.sequence >= next_;
    if (!started_) {
        started_ = true;
        run_ = b.run;
        next_ = b.sequence;
    } else if (!ahead && before_ && near(before_->run, before_->next) &&
               b.sequence >= before_->next) {
        // The stream left for a stray batch goes on: the stray was not the
        // publisher's, or not its last word.
        give_up();
        run_ = before_->run;
        next_ = b.sequence;
        before_.reset();
        v = Verdict::new_run;
    } else if (near(run_, next_) && b.sequence + window_ >= next_) {
        // the stream as it goes
    } else if (b.run == run_ && b.sequence < next_) {
        ++duplicates_; // long gone; a broker's old store given again
        return Verdict::duplicate;
    } else {
        // Another run, or a jump past what any publisher keeps, which no
        // resend could fill: the publisher started again. Where the stream
        // was is kept, in case the jump was a stray.
        before_ = Position{run_, next_};
        give_up();
        run_ = b.run;
        next_ = b.sequence + 1;
        last_s_ = at;
        return Verdict::new_run;
    }
    if (b.sequence < next_) {
        if (missing_.erase(b.sequence) != 0) {
            ++recovered_;
            return Verdict::recovered;
        }
        ++duplicates_;
        return Verdict::duplicate;
    }
    if (b.sequence > next_) {
        for (uint64_t s = next_; s < b.sequence; ++s) {
            missing_.insert(s);
        }
        v = v == Verdict::next ? Verdict::after_gap : v;
    }
    next_ = b.sequence + 1;
    if (at) {
        last_s_ = at;
    }
    // What falls out of a window's reach can no longer come.
    while (!missing_.empty() && *missing_.begin() + window_ < next_) {
        missing_.erase(missing_.begin());
        ++lost_;
    }
    return v;
}

uint64_t Batch_order::gone(const Span& span) {
    if (!started_ || span.run != run_) {
        return 0;
    }
    uint64_t n = 0;
    for (auto it = missing_.lower_bound(span.from); it != missing_.end() && *it < span.to;) {
        it = missing_.erase(it);
        ++n;
    }
    lost_ += n;
    return n;
}

void Batch_order::give_up() {
    lost_ += missing_.size();
    missing_.clear();
}

uint64_t Batch_order::reach(uint32_t run, uint64_t to) {
    if (!started_ || run != run_ || to <= next_) {
        return 0;
    }
    uint64_t from = next_;
    if (to - from > window_) {
        lost_ += to - window_ - from;
        from = to - window_;
    }
    for (uint64_t s = from; s < to; ++s) {
        missing_.insert(s);
    }
    next_ = to;
    while (!missing_.empty() && *missing_.begin() + window_ < next_) {
        missing_.erase(missing_.begin());
        ++lost_;
    }
    return to - from;
}

void Batch_order::expect(uint32_t run, uint64_t from) {
    if (!started_) {
        started_ = true;
        run_ = run;
        next_ = from;
    }
}

std::vector<Span> Batch_order::missing() const {
    std::vector<Span> out;
    for (uint64_t s : missing_) {
        if (!out.empty() && out.back().to == s) {
            ++out.back().to;
        } else {
            out.push_back({run_, s, s + 1});
        }
    }
    return out;
}

} // namespace vane::mqtt
