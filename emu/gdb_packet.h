// GDB's remote serial protocol at the byte level: framing, checksums, the
// escapes of binary data and run-length replies. It only frames; what the
// packets mean is the stub's (emu/gdb_stub.h).
//
// On the wire a packet is `$payload#cc`, cc the two hex digits of the sum of
// the payload's bytes modulo 256. The client acknowledges with `+` (or asks
// again with `-`), and sends a lone 0x03 to interrupt a running target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace emu::gdb {

// The longest payload taken from a client, as it is on the wire (escapes
// counted); told to the client in qSupported. Longer packets are refused.
inline constexpr size_t max_packet = 4096;

struct Input {
    enum class Kind {
        packet,    // a well-formed packet: `payload` holds it, escapes undone
        bad,       // checksum wrong, oversized or malformed: to be refused with '-'
        interrupt, // 0x03 outside a packet
        ack,       // '+'
        nack,      // '-': the client wants the last reply again
    };
    Kind kind;
    std::string payload;
};

// Splits the client's byte stream into inputs. Bytes may come in any pieces:
// a packet half read stays here until the rest comes.
class Reader {
  public:
    void feed(std::string_view bytes, std::vector<Input>& out);
    // Whether a packet has begun and not yet ended.
    bool inside() const { return state_ != State::idle; }

  private:
    enum class State { idle, body, check_high, check_low };
    void finish(std::vector<Input>& out);

    State state_ = State::idle;
    std::string body_;
    bool oversized_ = false;
    uint8_t sum_ = 0;
    int check_ = 0;
};

// `payload` framed for the wire: '#', '$', '}' and '*' escaped as '}' and the
// byte xor 0x20, runs of four or more of a byte run-length encoded, then the
// checksum.
std::string frame(std::string_view payload);

// The escapes undone; nothing when `text` ends inside an escape.
std::optional<std::string> unescape(std::string_view text);

// Two hex digits per byte, lower case.
std::string to_hex(std::string_view bytes);
// Two hex digits per byte (either case) back to bytes; nothing when `text`
// is not an even number of hex digits.
std::optional<std::string> from_hex(std::string_view text);
// A hex number of at most 8 digits (an address, a length, a register).
std::optional<uint32_t> parse_hex(std::string_view text);

} // namespace emu::gdb
