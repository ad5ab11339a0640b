// The GDB stub's command table (emu/gdb_stub.h).
#include "emu/gdb_stub.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/hex.h"

namespace emu::gdb {

namespace {

constexpr int register_count = 17; // r0..r15, cpsr
constexpr int cpsr_index = 16;
constexpr uint32_t gdb_cpsr_number = 25;

// The most bytes one m packet answers: two hex digits each must fit a packet.
constexpr size_t max_read = (max_packet - 16) / 2;

std::string hex32_le(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    }
    return to_hex(bytes);
}

std::optional<uint32_t> le32(std::string_view hex) {
    auto bytes = from_hex(hex);
    if (!bytes || bytes->size() != 4) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<uint8_t>((*bytes)[static_cast<size_t>(i)]);
    }
    return value;
}

// "ADDR,LENGTH" (then `end` or the end of the text).
struct Range {
    uint32_t address;
    uint32_t length;
    std::string_view rest;
};
std::optional<Range> parse_range(std::string_view args, char end = '\0') {
    size_t comma = args.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    size_t stop = end ? args.find(end, comma) : args.size();
    if (stop == std::string_view::npos) {
        return std::nullopt;
    }
    auto address = parse_hex(args.substr(0, comma));
    auto length = parse_hex(args.substr(comma + 1, stop - comma - 1));
    if (!address || !length) {
        return std::nullopt;
    }
    std::string_view rest = stop < args.size() ? args.substr(stop + 1) : std::string_view{};
    return Range{*address, *length, rest};
}

// Target register number from GDB's.
std::optional<int> register_index(uint32_t number) {
    if (number < 16) {
        return static_cast<int>(number);
    }
    if (number == gdb_cpsr_number) {
        return cpsr_index;
    }
    return std::nullopt;
}

bool starts(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

const std::string error_reply = "E01";

} // namespace

const std::string_view Stub::target_xml =
    R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>armv4t</architecture>
  <feature name="org.gnu.gdb.arm.core">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="cpsr" bitsize="32" regnum="25"/>
  </feature>
</target>
)";

std::string Stub::receive(std::string_view bytes) {
    std::vector<Input> inputs;
    reader_.feed(bytes, inputs);
    std::string out;
    for (Input& input : inputs) {
        if (ended_) {
            break;
        }
        switch (input.kind) {
        case Input::Kind::packet:
            if (acks_) {
                out += '+';
            }
            // While the CPU runs only an interrupt means anything.
            if (!running_) {
                out += handle(input.payload);
            }
            break;
        case Input::Kind::bad:
            out += '-';
            break;
        case Input::Kind::interrupt:
            if (running_) {
                target_.interrupt();
            }
            break;
        case Input::Kind::nack:
            if (acks_) {
                out += last_reply_;
            }
            break;
        case Input::Kind::ack:
            break;
        }
    }
    return out;
}

std::string Stub::stopped(const Stop& stop) {
    running_ = false;
    last_stop_ = stop;
    std::string out;
    if (!stop.note.empty()) {
        out += console(stop.note + "\n");
    }
    return out + reply(stop_reply(stop));
}

std::string Stub::console(std::string_view text) const {
    std::string out;
    for (size_t at = 0; at < text.size(); at += max_read) {
        out += frame("O" + to_hex(text.substr(at, max_read)));
    }
    return out;
}

std::string Stub::reply(std::string_view payload) {
    last_reply_ = frame(payload);
    return last_reply_;
}

std::string Stub::stop_reply(const Stop& stop) const {
    std::string text = "T";
    vane::append_hex_byte(text, static_cast<uint8_t>(stop.signal));
    if (stop.watch) {
        const char* name = stop.kind == Point::read     ? "rwatch"
                           : stop.kind == Point::access ? "awatch"
                                                        : "watch";
        char address[9];
        std::snprintf(address, sizeof address, "%x", stop.data_address);
        text += std::string(name) + ":" + address + ";";
    }
    return text;
}

// One letter, one handler; the rest of the packet is its argument.
const Stub::Command Stub::commands[] = {
    {'?', &Stub::why_stopped},
    {'g', &Stub::read_registers},
    {'G', &Stub::write_registers},
    {'p', &Stub::read_register},
    {'P', &Stub::write_register},
    {'m', &Stub::read_memory},
    {'M', &Stub::write_memory},
    {'X', &Stub::write_binary},
    {'Z', &Stub::insert_point},
    {'z', &Stub::remove_point},
    {'c', &Stub::resume_continue},
    {'C', &Stub::resume_continue},
    {'s', &Stub::resume_step},
    {'S', &Stub::resume_step},
    {'q', &Stub::query},
    {'Q', &Stub::set_mode},
    {'v', &Stub::v_packet},
    {'D', &Stub::detach},
    {'k', &Stub::kill},
    {'H', &Stub::ok},
    {'T', &Stub::ok},
};

std::string Stub::handle(std::string_view packet) {
    for (const Command& command : commands) {
        if (!packet.empty() && packet[0] == command.letter) {
            Reply r = (this->*command.handler)(packet.substr(1));
            return r ? reply(*r) : std::string{};
        }
    }
    // An empty reply tells the client the packet is not supported.
    return reply({});
}

Stub::Reply Stub::why_stopped(std::string_view) {
    return stop_reply(last_stop_);
}

Stub::Reply Stub::read_registers(std::string_view) {
    std::string out;
    for (int n = 0; n < register_count; ++n) {
        out += hex32_le(target_.read_register(n));
    }
    return out;
}

Stub::Reply Stub::write_registers(std::string_view hex) {
    if (hex.size() != register_count * 8) {
        return error_reply;
    }
    std::array<uint32_t, register_count> values{};
    for (int n = 0; n < register_count; ++n) {
        auto value = le32(hex.substr(static_cast<size_t>(n) * 8, 8));
        if (!value) {
            return error_reply;
        }
        values[static_cast<size_t>(n)] = *value;
    }
    for (int n = 0; n < register_count; ++n) {
        target_.write_register(n, values[static_cast<size_t>(n)]);
    }
    return "OK";
}

Stub::Reply Stub::read_register(std::string_view args) {
    auto number = parse_hex(args);
    auto index = number ? register_index(*number) : std::nullopt;
    if (!index) {
        return error_reply;
    }
    return hex32_le(target_.read_register(*index));
}

Stub::Reply Stub::write_register(std::string_view args) {
    size_t eq = args.find('=');
    auto number = parse_hex(args.substr(0, eq));
    auto index = number ? register_index(*number) : std::nullopt;
    auto value = eq == std::string_view::npos ? std::nullopt : le32(args.substr(eq + 1));
    if (!index || !value) {
        return error_reply;
    }
    target_.write_register(*index, *value);
    return "OK";
}

Stub::Reply Stub::read_memory(std::string_view args) {
    auto range = parse_range(args);
    if (!range || !range->rest.empty()) {
        return error_reply;
    }
    size_t length = std::min<size_t>(range->length, max_read);
    std::string bytes(length, '\0');
    size_t got =
        target_.read_memory(range->address, reinterpret_cast<uint8_t*>(bytes.data()), length);
    // A read that stops part way answers with what it could read.
    if (got == 0 && length > 0) {
        return error_reply;
    }
    bytes.resize(got);
    return to_hex(bytes);
}

Stub::Reply Stub::write_bytes(uint32_t address, std::string_view bytes, uint32_t length) {
    if (bytes.size() != length) {
        return error_reply;
    }
    if (length == 0) {
        return "OK";
    }
    bool done =
        target_.write_memory(address, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return done ? "OK" : error_reply;
}

Stub::Reply Stub::write_memory(std::string_view args) {
    auto range = parse_range(args, ':');
    auto bytes = range ? from_hex(range->rest) : std::nullopt;
    if (!bytes) {
        return error_reply;
    }
    return write_bytes(range->address, *bytes, range->length);
}

// The reader has undone the escapes already.
Stub::Reply Stub::write_binary(std::string_view args) {
    auto range = parse_range(args, ':');
    if (!range) {
        return error_reply;
    }
    return write_bytes(range->address, range->rest, range->length);
}

Stub::Reply Stub::point(std::string_view args, bool insert) {
    // "TYPE,ADDR,KIND", possibly followed by conditions, which are not offered.
    if (args.size() < 2 || args[0] < '0' || args[0] > '4' || args[1] != ',') {
        return std::string{};
    }
    auto kind = static_cast<Point>(args[0] - '0');
    auto range = parse_range(args.substr(2).substr(0, args.substr(2).find(';')));
    if (!range) {
        return error_reply;
    }
    bool done = insert ? target_.insert_point(kind, range->address, range->length)
                       : target_.remove_point(kind, range->address, range->length);
    return done ? "OK" : error_reply;
}

Stub::Reply Stub::insert_point(std::string_view args) {
    return point(args, true);
}

Stub::Reply Stub::remove_point(std::string_view args) {
    return point(args, false);
}

Stub::Reply Stub::resume(const Resume& how) {
    running_ = true;
    target_.resume(how);
    return std::nullopt;
}

// An address to resume from ("c ADDR") is not offered by GDB for this target;
// a signal to deliver ("C sig") means nothing to a board without handlers.
Stub::Reply Stub::resume_continue(std::string_view) {
    return resume(Resume{});
}

Stub::Reply Stub::resume_step(std::string_view) {
    return resume(Resume{true});
}

Stub::Reply Stub::query(std::string_view packet) {
    if (starts(packet, "Supported")) {
        return "PacketSize=" + std::to_string(max_packet) +
               ";qXfer:features:read+;QStartNoAckMode+;vContSupported+";
    }
    if (starts(packet, "Xfer:features:read:")) {
        return features(packet.substr(19));
    }
    if (starts(packet, "Rcmd,")) {
        return monitor(packet.substr(5));
    }
    if (packet == "Attached") {
        return "1"; // leaving detaches; the board runs on
    }
    if (packet == "C") {
        return "QC1";
    }
    if (packet == "fThreadInfo") {
        return "m1";
    }
    if (packet == "sThreadInfo") {
        return "l";
    }
    if (packet == "Symbol::") {
        return "OK";
    }
    return std::string{};
}

Stub::Reply Stub::set_mode(std::string_view packet) {
    if (packet == "StartNoAckMode") {
        acks_ = false;
        return "OK";
    }
    return std::string{};
}

Stub::Reply Stub::features(std::string_view args) {
    // "target.xml:OFFSET,LENGTH"
    size_t colon = args.find(':');
    if (colon == std::string_view::npos || args.substr(0, colon) != "target.xml") {
        return "E00";
    }
    auto range = parse_range(args.substr(colon + 1));
    if (!range || !range->rest.empty()) {
        return "E00";
    }
    if (range->address >= target_xml.size()) {
        return "l";
    }
    size_t length =
        std::min<size_t>({range->length, target_xml.size() - range->address, max_packet / 2});
    std::string_view part = target_xml.substr(range->address, length);
    bool last = range->address + length >= target_xml.size();
    return (last ? "l" : "m") + std::string(part);
}

Stub::Reply Stub::monitor(std::string_view hex) {
    auto command = from_hex(hex);
    if (!command) {
        return error_reply;
    }
    std::string text = target_.monitor(*command);
    if (text.empty()) {
        return "OK";
    }
    if (text.back() != '\n') {
        text += '\n';
    }
    return to_hex(text);
}

Stub::Reply Stub::v_packet(std::string_view packet) {
    if (packet == "Cont?") {
        return "vCont;c;C;s;S;r";
    }
    if (starts(packet, "Cont;")) {
        // One thread: the first action is the one that counts.
        std::string_view action = packet.substr(5, packet.find(';', 5) - 5);
        action = action.substr(0, action.find(':'));
        char letter = action.empty() ? '\0' : action[0];
        if (letter == 'c' || letter == 'C') {
            return resume(Resume{});
        }
        if (letter == 's' || letter == 'S') {
            return resume(Resume{true});
        }
        if (letter == 'r') {
            auto range = parse_range(action.substr(1));
            if (range && range->rest.empty()) {
                return resume(Resume{true, range->address, range->length});
            }
        }
        return error_reply;
    }
    if (starts(packet, "Kill")) {
        ended_ = true;
        target_.kill();
        return "OK";
    }
    return std::string{};
}

Stub::Reply Stub::detach(std::string_view) {
    ended_ = true;
    target_.detach();
    return "OK";
}

Stub::Reply Stub::kill(std::string_view) {
    ended_ = true;
    target_.kill();
    return std::nullopt;
}

Stub::Reply Stub::ok(std::string_view) {
    return "OK";
}

} // namespace emu::gdb
