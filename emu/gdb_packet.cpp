// GDB's remote protocol framing (emu/gdb_packet.h).
#include "emu/gdb_packet.h"

#include <algorithm>

#include "common/hex.h"

namespace emu::gdb {

namespace {

constexpr char escape_char = '}';
constexpr char run_char = '*';
// Run lengths are sent as a printable count, n + 29; the counts that would
// read as '#' or '$' are not allowed, and none above '~'.
constexpr int run_offset = 29;
constexpr int longest_run = '~' - run_offset + 1;

bool needs_escape(char c) {
    return c == '#' || c == '$' || c == escape_char || c == run_char;
}

// Repeats after the first that one count may say, at most `left`.
int run_count(int left) {
    int n = std::min(left, longest_run - 1);
    if (n + run_offset == '#' || n + run_offset == '$') {
        n = '"' - run_offset;
    }
    return n;
}

} // namespace

void Reader::feed(std::string_view bytes, std::vector<Input>& out) {
    for (char c : bytes) {
        switch (state_) {
        case State::idle:
            if (c == '$') {
                state_ = State::body;
                body_.clear();
                oversized_ = false;
                sum_ = 0;
            } else if (c == '\x03') {
                out.push_back({Input::Kind::interrupt, {}});
            } else if (c == '+') {
                out.push_back({Input::Kind::ack, {}});
            } else if (c == '-') {
                out.push_back({Input::Kind::nack, {}});
            }
            // Anything else between packets is line noise.
            break;
        case State::body:
            if (c == '#') {
                state_ = State::check_high;
            } else if (c == '$') {
                // A packet cut short by a new one: the first is lost.
                out.push_back({Input::Kind::bad, {}});
                body_.clear();
                oversized_ = false;
                sum_ = 0;
            } else {
                sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
                if (body_.size() < max_packet) {
                    body_.push_back(c);
                } else {
                    oversized_ = true;
                }
            }
            break;
        case State::check_high:
            check_ = vane::hex_digit(c);
            state_ = State::check_low;
            break;
        case State::check_low: {
            int low = vane::hex_digit(c);
            check_ = check_ < 0 || low < 0 ? -1 : check_ * 16 + low;
            finish(out);
            break;
        }
        }
    }
}

void Reader::finish(std::vector<Input>& out) {
    state_ = State::idle;
    std::optional<std::string> payload;
    if (!oversized_ && check_ == sum_) {
        payload = unescape(body_);
    }
    if (payload) {
        out.push_back({Input::Kind::packet, std::move(*payload)});
    } else {
        out.push_back({Input::Kind::bad, {}});
    }
    body_.clear();
    body_.shrink_to_fit();
}

std::string frame(std::string_view payload) {
    std::string body;
    for (size_t i = 0; i < payload.size();) {
        char c = payload[i];
        if (needs_escape(c)) {
            body.push_back(escape_char);
            body.push_back(static_cast<char>(c ^ 0x20));
            ++i;
            continue;
        }
        size_t run = 1;
        while (i + run < payload.size() && payload[i + run] == c) {
            ++run;
        }
        i += run;
        body.push_back(c);
        // Three repeats or fewer are shorter written out than as "c*n".
        int left = static_cast<int>(run) - 1;
        while (left >= 3) {
            int n = run_count(left);
            body.push_back(run_char);
            body.push_back(static_cast<char>(n + run_offset));
            left -= n;
        }
        body.append(static_cast<size_t>(left), c);
    }
    uint8_t sum = 0;
    for (char c : body) {
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    std::string wire = "$" + body + "#";
    vane::append_hex_byte(wire, sum);
    return wire;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != escape_char) {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(text[i] ^ 0x20));
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        vane::append_hex_byte(out, static_cast<uint8_t>(c));
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = vane::hex_digit(text[i]);
        int low = vane::hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

std::optional<uint32_t> parse_hex(std::string_view text) {
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : text) {
        int d = vane::hex_digit(c);
        if (d < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<uint32_t>(d);
    }
    return value;
}

} // namespace emu::gdb
