// The event trace: what the board did that the outside world could see, in
// cycle order, and its one-line JSON form.
#include <cstdio>

#include "sim/chip.h"

namespace sim {
namespace {

constexpr std::string_view kind_names[] = {
    "pin", "t0mr0", "tx", "rx", "rx_overrun", "rx_flush", "dropped", "iap", "fault", "halt",
};
static_assert(std::size(kind_names) == static_cast<size_t>(Event::Kind::halt) + 1);

void append_field(std::string& out, std::string_view name, uint64_t value) {
    out += ",\"";
    out += name;
    out += "\":";
    out += std::to_string(value);
}

void append_array(std::string& out, std::string_view name, const uint32_t* values, size_t count) {
    out += ",\"";
    out += name;
    out += "\":[";
    for (size_t i = 0; i < count; ++i) {
        if (i != 0) {
            out += ',';
        }
        out += std::to_string(values[i]);
    }
    out += ']';
}

// A JSON string; bytes outside printable ASCII become \u00XX, so the line is
// valid JSON whatever the text holds.
void append_string(std::string& out, std::string_view name, std::string_view text) {
    out += ",\"";
    out += name;
    out += "\":\"";
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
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
//   iap                      "command" [5 numbers], "result" [status, value]
//   fault, halt              "text"
// e.g. {"cycle":123,"event":"tx","uart":1,"byte":65}
std::string to_json(const Event& event) {
    std::string out = "{\"cycle\":" + std::to_string(event.cycle) + ",\"event\":\"";
    out += kind_name(event.kind);
    out += '"';
    switch (event.kind) {
    case Event::Kind::pin:
        append_field(out, "port", event.a);
        append_field(out, "pin", event.b);
        append_field(out, "level", event.c);
        break;
    case Event::Kind::t0mr0:
        append_field(out, "value", event.a);
        break;
    case Event::Kind::tx:
    case Event::Kind::rx:
    case Event::Kind::rx_overrun:
    case Event::Kind::dropped:
        append_field(out, "uart", event.a);
        append_field(out, "byte", event.b);
        break;
    case Event::Kind::rx_flush:
        append_field(out, "uart", event.a);
        append_field(out, "count", event.b);
        break;
    case Event::Kind::iap:
        append_array(out, "command", event.words.data(), 5);
        append_array(out, "result", event.words.data() + 5, 2);
        break;
    case Event::Kind::fault:
    case Event::Kind::halt:
        append_string(out, "text", event.text);
        break;
    }
    out += '}';
    return out;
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
