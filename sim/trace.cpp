// The event trace: what the board did that the outside world could see, in
// cycle order, and its one-line JSON form.
#include <nlohmann/json.hpp>
#include <span>

#include "sim/chip.h"

namespace sim {
namespace {

constexpr std::string_view kind_names[] = {
    "pin",     "t0mr0", "tx",    "rx",   "rx_overrun", "rx_flush",
    "dropped", "iap",   "fault", "halt", "iap_end",    "power_cut",
};
static_assert(std::size(kind_names) == static_cast<size_t>(Event::Kind::power_cut) + 1);

// Text as JSON takes Unicode; a byte of the text stands for the code point
// of the same number, so any byte survives and the line stays plain ASCII.
std::string as_utf8(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | byte >> 6);
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

} // namespace

std::string_view kind_name(Event::Kind kind) {
    return kind_names[static_cast<size_t>(kind)];
}

// One JSON object, "cycle" and "event" first, then the fields of that kind:
//   pin                      "port", "pin", "level" (0 or 1)
//   t0mr0                    "value"
//   tx, rx, rx_overrun, dropped  "uart", "byte"
//   rx_flush                 "uart", "count" (bytes discarded)
//   iap, iap_end             "command" [5 numbers], "result" [status, value]
//   power_cut                (none)
//   fault, halt              "text"
// e.g. {"cycle":123,"event":"tx","uart":1,"byte":65}
std::string to_json(const Event& event) {
    nlohmann::ordered_json out;
    out["cycle"] = event.cycle;
    out["event"] = kind_name(event.kind);
    switch (event.kind) {
    case Event::Kind::pin:
        out["port"] = event.a;
        out["pin"] = event.b;
        out["level"] = event.c;
        break;
    case Event::Kind::t0mr0:
        out["value"] = event.a;
        break;
    case Event::Kind::tx:
    case Event::Kind::rx:
    case Event::Kind::rx_overrun:
    case Event::Kind::dropped:
        out["uart"] = event.a;
        out["byte"] = event.b;
        break;
    case Event::Kind::rx_flush:
        out["uart"] = event.a;
        out["count"] = event.b;
        break;
    case Event::Kind::iap:
    case Event::Kind::iap_end:
        out["command"] = std::span(event.words).first<5>();
        out["result"] = std::span(event.words).subspan<5, 2>();
        break;
    case Event::Kind::fault:
    case Event::Kind::halt:
        out["text"] = as_utf8(event.text);
        break;
    case Event::Kind::power_cut:
        break;
    }
    return out.dump(-1, ' ', true);
}

void Trace::record(Event event) {
    if (on_event) {
        on_event(event);
    }
    if (keep) {
        events_.push_back(std::move(event));
    }
}

std::vector<Event> Trace::of(Event::Kind kind) const {
    std::vector<Event> matching;
    for (const Event& event : events_) {
        if (event.kind == kind) {
            matching.push_back(event);
        }
    }
    return matching;
}

} // namespace sim
