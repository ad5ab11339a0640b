// The binary form is little-endian throughout and fixed-size per frame, so a
// subscriber in any language reads it with one struct format; see
// docs/mqtt.md. Times go as one double for the batch plus, per frame, a
// 32-bit offset in microseconds and the arrival's lateness after it in
// microseconds (signed), which keeps a frame at 2 + 4 + 4 + 2n bytes.
#include "tools/mqtt/payload.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vane::mqtt {

namespace {

// The two bytes decode looks at to choose the binary reader. A JSON batch has to begin with '{',
// so the two forms cannot be confused.
constexpr uint8_t magic[2] = {'V', 'B'};
// decode_binary refuses every other number, so a change to the layout needs a new one here, or old
// subscribers would misread the fields.
constexpr uint8_t version = 2;
constexpr uint8_t flag_board_run_start = 1;
// 28 bytes: magic at 0, version at 2, flags at 3, mask at 4, frame count at 6, run at 8, sequence
// at 12, first time at 20. decode_binary has these offsets as literals, so they change together
// with this sum and with the order of the puts in encode_binary.
constexpr size_t header_size = 2 + 1 + 1 + 2 + 2 + 4 + 8 + 8;

// Copies the value's bytes as they lie in memory, which is the wire's order on a little-endian
// machine only; the assertion stops the build on any other.
template <typename T> void put(std::vector<uint8_t>& out, T value) {
    static_assert(std::endian::native == std::endian::little);
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// Does not check bounds: the caller has compared the payload's size first. The copy through memcpy
// is needed because fields lie at unaligned addresses, such as the 64-bit sequence at offset 12.
template <typename T> T get(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// With three channels a frame is 16 bytes, with all nine 28.
size_t frame_bytes(unsigned channels) {
    return 2 + 4 + 4 + 2 * channels;
}

// Microseconds, held to what the field takes.
double micros(double seconds, double least, double most) {
    // Clamping comes before the caller's cast, since converting a double that does not fit the
    // integer type is undefined. A time out of range is thus sent as the nearest one the field
    // holds.
    return std::clamp(std::round(seconds * 1e6), least, most);
}

// Accepts 1 to 511. The upper bound keeps channels() at nine or less, which is what lets both
// decoders index Batch_frame::values without a further check.
bool valid_mask(uint16_t mask) {
    return mask != 0 && mask < (1u << batch_max_channels);
}

std::optional<Batch> decode_binary(const std::vector<uint8_t>& p, std::string& error) {
    // Must come before any field is read; the magic itself was already matched by decode.
    if (p.size() < header_size) {
        error = "binary batch shorter than its header (" + std::to_string(p.size()) + " bytes)";
        return std::nullopt;
    }
    if (p[2] != version) {
        error =
            "binary batch of version " + std::to_string(p[2]) + ", not " + std::to_string(version);
        return std::nullopt;
    }
    Batch b;
    b.board_run_start = (p[3] & flag_board_run_start) != 0;
    b.channel_mask = get<uint16_t>(&p[4]);
    if (!valid_mask(b.channel_mask)) {
        error = "binary batch with channel mask " + std::to_string(b.channel_mask);
        return std::nullopt;
    }
    uint16_t count = get<uint16_t>(&p[6]);
    b.run = get<uint32_t>(&p[8]);
    b.sequence = get<uint64_t>(&p[12]);
    double first = get<double>(&p[20]);
    size_t frame_size = frame_bytes(b.channels());
    // The size must match exactly, so a cut payload and one with trailing bytes are both refused,
    // and the loop below can read without checks. Twenty frames of three channels must be 28 + 20
    // * 16 = 348 bytes.
    if (p.size() != header_size + count * frame_size) {
        error = "binary batch of " + std::to_string(count) + " frames is " +
                std::to_string(p.size()) + " bytes, not " +
                std::to_string(header_size + count * frame_size);
        return std::nullopt;
    }
    const uint8_t* at = p.data() + header_size;
    for (unsigned i = 0; i < count; ++i, at += frame_size) {
        Batch_frame f;
        f.counter = get<uint16_t>(at);
        // Both times are rebuilt from offsets: with first = 100.0, an offset of 4500 and a
        // lateness of 1200 give 100.0045 and 100.0057. The lateness is signed, so an arrival may
        // come out before its frame's time.
        f.time_s = first + get<uint32_t>(at + 2) * 1e-6;
        f.arrival_s = f.time_s + get<int32_t>(at + 6) * 1e-6;
        for (unsigned c = 0; c < b.channels(); ++c) {
            f.values[c] = get<uint16_t>(at + 10 + 2 * c);
        }
        b.frames.push_back(f);
    }
    return b;
}

// A JSON number as T, refused when it is not a whole number that fits:
// nlohmann's get<> would wrap it.
template <typename T> T whole(const nlohmann::json& v, const char* what) {
    // The parser marks only whole numbers without a minus sign as unsigned, so -1 and 3.0 fail
    // here, as does 70000 for a 16-bit field.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<T>::max()) {
        throw std::range_error(std::string(what) + " " + v.dump() + " out of range");
    }
    return static_cast<T>(v.get<uint64_t>());
}

std::optional<Batch> decode_json(const std::vector<uint8_t>& p, std::string& error) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object either; the
    // message tells the two cases apart.
    nlohmann::json j = nlohmann::json::parse(p.begin(), p.end(), nullptr, false);
    if (!j.is_object()) {
        error = j.is_discarded() ? "JSON batch that is not valid JSON" : "JSON batch not an object";
        return std::nullopt;
    }
    // at() throws for an absent key and whole() for a bad number; both are caught below, so a
    // malformed batch never throws out of decode.
    try {
        Batch b;
        b.channel_mask = whole<uint16_t>(j.at("channel_mask"), "channel_mask");
        b.run = whole<uint32_t>(j.at("run"), "run");
        b.sequence = whole<uint64_t>(j.at("sequence"), "sequence");
        // The one key that may be absent; present with a type other than boolean, it throws like
        // the others.
        b.board_run_start = j.value("board_run_start", false);
        if (!valid_mask(b.channel_mask)) {
            error = "JSON batch with channel mask " + std::to_string(b.channel_mask);
            return std::nullopt;
        }
        for (const auto& row : j.at("frames")) {
            Batch_frame f;
            f.counter = whole<uint16_t>(row.at("counter"), "counter");
            if (!row.at("time").is_number()) {
                throw std::range_error("time " + row.at("time").dump() + " is not a number");
            }
            f.time_s = row.at("time").get<double>();
            if (!row.at("arrival").is_number()) {
                throw std::range_error("arrival " + row.at("arrival").dump() + " is not a number");
            }
            f.arrival_s = row.at("arrival").get<double>();
            const auto& values = row.at("values");
            // Checked before the indexing below, which does no bounds check of its own on a const
            // array.
            if (values.size() != b.channels()) {
                error = "JSON batch frame with " + std::to_string(values.size()) + " values, not " +
                        std::to_string(b.channels());
                return std::nullopt;
            }
            for (unsigned c = 0; c < b.channels(); ++c) {
                f.values[c] = whole<uint16_t>(values[c], "value");
            }
            b.frames.push_back(f);
        }
        return b;
    } catch (const nlohmann::json::exception& e) {
        error = std::string("JSON batch: ") + e.what();
    } catch (const std::range_error& e) {
        error = std::string("JSON batch: ") + e.what();
    }
    return std::nullopt;
}

} // namespace

unsigned Batch::channels() const {
    return static_cast<unsigned>(std::popcount(channel_mask));
}

// The mask must hold only the nine channel bits, as values are indexed by its bit count, and the
// frame count must fit 16 bits; batch_frames_most is far below that.
std::vector<uint8_t> encode_binary(const Batch& b) {
    std::vector<uint8_t> out;
    out.reserve(header_size + b.frames.size() * frame_bytes(b.channels()));
    out.insert(out.end(), magic, magic + 2);
    out.push_back(version);
    out.push_back(b.board_run_start ? flag_board_run_start : 0);
    put<uint16_t>(out, b.channel_mask);
    put<uint16_t>(out, static_cast<uint16_t>(b.frames.size()));
    put<uint32_t>(out, b.run);
    put<uint64_t>(out, b.sequence);
    // An empty batch sends 0 here, which nobody uses, as there is no frame to add it to.
    double first = b.frames.empty() ? 0 : b.frames.front().time_s;
    put<double>(out, first);
    for (const Batch_frame& f : b.frames) {
        put<uint16_t>(out, f.counter);
        // A frame timed before the first is sent with the first's time, and one more than about 71
        // minutes after it is held at that limit.
        put<uint32_t>(out, static_cast<uint32_t>(micros(f.time_s - first, 0, 4294967295.0)));
        // Lateness is taken from the unrounded time but added to the rounded one when decoded, so
        // an arrival can come back about a microsecond off.
        put<int32_t>(
            out, static_cast<int32_t>(micros(f.arrival_s - f.time_s, -2147483648.0, 2147483647.0)));
        for (unsigned c = 0; c < b.channels(); ++c) {
            put<uint16_t>(out, f.values[c]);
        }
    }
    return out;
}

// Times go as whole doubles, without the binary form's rounding or limits. A time that is not
// finite is written as null, which decode_json refuses.
std::string encode_json(const Batch& b) {
    nlohmann::json frames = nlohmann::json::array();
    for (const Batch_frame& f : b.frames) {
        // Only the first channels() entries are sent, since decode_json wants exactly as many
        // values as the mask has bits.
        frames.push_back(
            {{"counter", f.counter},
             {"time", f.time_s},
             {"arrival", f.arrival_s},
             {"values", std::vector<uint16_t>(f.values.begin(), f.values.begin() + b.channels())}});
    }
    return nlohmann::json{{"channel_mask", b.channel_mask},
                          {"run", b.run},
                          {"sequence", b.sequence},
                          {"board_run_start", b.board_run_start},
                          {"frames", frames}}
        .dump();
}

// The match is on the very first bytes, so JSON with a space before its '{' is refused. The limit
// of batch_frames_most is not applied here; Broker_frames::affordable does that.
std::optional<Batch> decode(const std::vector<uint8_t>& payload, std::string& error) {
    if (payload.size() >= 2 && payload[0] == magic[0] && payload[1] == magic[1]) {
        return decode_binary(payload, error);
    }
    if (!payload.empty() && payload[0] == '{') {
        return decode_json(payload, error);
    }
    error = "neither a binary nor a JSON batch";
    return std::nullopt;
}

} // namespace vane::mqtt
