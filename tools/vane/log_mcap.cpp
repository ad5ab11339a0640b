// A log's rows as MCAP messages (log_mcap.h). The CSV's numbers are valid
// JSON numbers as they stand, so a message is its fields' text put between
// names: nothing is parsed and printed again, and nothing is rounded twice.
#include "tools/vane/log_mcap.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/sensor_profile.h"
#include "common/version.h"
#include "tools/vane/log_file.h"
#include "tools/vane/motion_view.h"
#include "vane/calibration.h"
#include "vane/motion.h"
#include "vane/units.h"

namespace vane::tool {

namespace {

// Turns the CSV text of a log into the bytes of an MCAP file. Mcap_log sorts the columns by topic
// when it is made; start() must come next, as it registers the channels that row() writes to, and
// finish() ends the stream. Mcap_sink drives it from text that arrives in pieces, export_mcap()
// from a CSV already on disk. Both take the first line as the header and pass the bytes on to
// their output in the order they were made.
constexpr const char* topic_names[] = {"/vane/frames", "/vane/units", "/vane/orientation"};
// Indexed, like the arrays around it, by Mcap_log's Topic, so the entries must stay in the enum's
// order: frames, units, orientation.
constexpr const char* schema_names[] = {"vane.Frame", "vane.Units", "vane.Orientation"};
constexpr const char* schema_titles[] = {
    "A frame's counts as the board's converters gave them",
    "A frame's values in g, deg/s and uT, calibrated when the log was",
    "The board's orientation: quaternion (board to x north, y west, z up) and angles"};

bool is_channel(std::string_view name) {
    for (const std::string& c : vane::channel_names()) {
        if (name == c) {
            return true;
        }
    }
    return false;
}

// "accx_g", "roll_dps", "magz_uT".
bool is_unit_column(std::string_view name) {
    // Cut at the first underscore: "accx_g" is looked up as "accx". The unit after it is not
    // compared with anything.
    auto cut = name.find('_');
    return cut != std::string_view::npos && is_channel(name.substr(0, cut));
}

bool is_orientation(std::string_view name) {
    for (const char* c : vane::orientation_columns) {
        if (name == c) {
            return true;
        }
    }
    return false;
}

// "1767225600.123456" as nanoseconds, exactly; a time of another form
// through a double.
uint64_t nanoseconds(std::string_view text) {
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view part = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    // Nine decimals are whole nanoseconds, so a longer fraction cannot be kept exactly and takes
    // the path through a double. So does an empty field, which ends up as 0.
    bool plain = !whole.empty() && whole.size() <= 11 && part.size() <= 9;
    for (char c : whole) {
        plain = plain && c >= '0' && c <= '9';
    }
    for (char c : part) {
        plain = plain && c >= '0' && c <= '9';
    }
    if (!plain) {
        double s = std::strtod(std::string(text).c_str(), nullptr);
        return s > 0 ? static_cast<uint64_t>(s * 1e9) : 0;
    }
    uint64_t ns = 0;
    for (char c : whole) {
        ns = ns * 10 + static_cast<uint64_t>(c - '0');
    }
    uint64_t fraction = 0;
    // Pads the fraction with zeros to nine digits: "123456" becomes 123456000, and the whole time
    // 1767225600123456000. A double of that size moves in steps of 256 ns, hence the integers.
    for (std::size_t i = 0; i < 9; ++i) {
        fraction = fraction * 10 + (i < part.size() ? static_cast<uint64_t>(part[i] - '0') : 0);
    }
    return ns * 1'000'000'000 + fraction;
}

// A field as a JSON number, or null for anything that is not one (a value
// the CSV gave as nan).
void put_number(std::string& out, std::string_view field) {
    std::size_t i = 0;
    bool ok = !field.empty();
    if (ok && field[0] == '-') {
        ++i;
    }
    std::size_t digits = i;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') {
        ++i;
    }
    // JSON allows no leading zeros: "0" and "-0" pass, "007" becomes null.
    ok = ok && i > digits && !(field[digits] == '0' && i - digits > 1);
    if (ok && i < field.size() && field[i] == '.') {
        std::size_t f = ++i;
        while (i < field.size() && field[i] >= '0' && field[i] <= '9') {
            ++i;
        }
        ok = i > f;
    }
    if (ok && i < field.size() && (field[i] == 'e' || field[i] == 'E')) {
        ++i;
        if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
            ++i;
        }
        std::size_t e = i;
        while (i < field.size() && field[i] >= '0' && field[i] <= '9') {
            ++i;
        }
        ok = i > e;
    }
    // The whole field must have been consumed, so "12abc" gives null even though it starts as a
    // number. The text goes into the message unquoted, and anything else here would break its
    // JSON.
    out += ok && i == field.size() ? field : "null";
}

// Lists the counter and the columns of one topic. The two times match no topic and are left out,
// since a message carries them as its log and publish times. topic_of holds ints because the Topic
// enum is private to Mcap_log.
std::string schema(int topic, const std::vector<std::string>& columns,
                   const std::vector<int>& topic_of) {
    nlohmann::ordered_json s;
    s["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    s["title"] = schema_titles[topic];
    s["type"] = "object";
    nlohmann::ordered_json properties;
    properties["counter"] = {{"type", "integer"}, {"description", "the board's frame counter"}};
    std::vector<std::string> required{"counter"};
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (topic_of[i] == topic) {
            properties[columns[i]] = {{"type", topic == 0 ? "integer" : "number"}};
            required.push_back(columns[i]);
        }
    }
    s["properties"] = properties;
    s["required"] = required;
    return s.dump();
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Gives at least one field, even for an empty line, and keeps empty ones: "a,,b" makes three. The
// fields are views into `line`, whose text must outlive them.
std::vector<std::string_view> split_csv(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        auto comma = line.find(',');
        fields.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(comma + 1);
    }
}

std::vector<std::string> csv_columns(std::string_view header_line) {
    while (!header_line.empty() && (header_line.back() == '\n' || header_line.back() == '\r')) {
        header_line.remove_suffix(1);
    }
    std::vector<std::string> columns;
    for (std::string_view f : split_csv(header_line)) {
        columns.emplace_back(f);
    }
    return columns;
}

std::string counts_and_motion(std::string_view counts, std::string_view motion) {
    // counts up to its last comma, motion from its second comma on.
    std::string_view head = counts.substr(0, counts.rfind(','));
    // With counts "7,1.5,100,2.5" and motion "7,1.5,0.1,2.5", head is "7,1.5,100" and the rest
    // ",0.1,2.5", which join as "7,1.5,100,0.1,2.5". Any line end comes from motion, as that of
    // counts is cut off with its last field. A motion line with fewer than two commas makes
    // substr() throw std::out_of_range.
    std::size_t second = motion.find(',', motion.find(',') + 1);
    std::string out(head);
    out += motion.substr(second);
    return out;
}

Mcap_metadata mcap_metadata(const Motion_cli& motion, const std::string& device,
                            std::string side_file) {
    Mcap_metadata m;
    m.side_file = std::move(side_file);
    m.board = motion.board.empty() ? board_name_of(device) : motion.board;
    // Whatever fails in here is thrown on as Error, the type the rest of the log code throws and
    // catches.
    try {
        // The whole profile, though its file may hold only the figures it changes.
        std::string path = Sensor_profile(motion.profile).path(), error;
        m.profile = sim::whole_profile_text(read_text(path), path, error).value_or("");
        if (!motion.no_calibration) {
            if (auto found = find_calibration_file(motion.calibration, m.board)) {
                m.calibration = read_text(*found);
            }
        }
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    return m;
}

// Settles each column's topic once, so that row() only has to compare indexes. One unknown name
// rejects the whole header.
Mcap_log::Mcap_log(std::vector<std::string> columns, Mcap_metadata metadata)
    : columns_(std::move(columns)), metadata_(std::move(metadata)) {
    bool counter = false, host = false, frame = false;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const std::string& c = columns_[i];
        // Stays topic_total for the counter and the times, which row() handles by their own
        // indexes.
        Topic t = topic_total;
        if (c == "counter") {
            counter_ = i, counter = true;
        } else if (c == "host_time") {
            host_time_ = i, host = true;
        } else if (c == "frame_time") {
            frame_time_ = i, frame = true;
        } else if (is_channel(c)) {
            t = frames;
        } else if (is_orientation(c)) { // before units: roll_deg is no rate in deg
            t = orientation;
        } else if (is_unit_column(c)) {
            t = units;
        } else {
            throw Error("not a vane log: a column \"" + c + "\"");
        }
        topic_of_.push_back(t);
    }
    if (!counter || !host) {
        throw Error("not a vane log: no counter and host_time columns");
    }
    if (!frame) {
        frame_time_ = host_time_; // logs from before the frame clock
    }
}

std::string Mcap_log::start() {
    std::string out = writer_.start("", version_line("vane"));
    std::vector<int> topic_of(topic_of_.begin(), topic_of_.end());
    for (int t = 0; t < topic_total; ++t) {
        bool used = false;
        for (Topic c : topic_of_) {
            used = used || c == t;
        }
        // The frames topic gets a channel even when no column belongs to it; its messages then
        // hold just the counter. For the others channel_ stays 0, which row() reads as "no
        // channel", so a real channel's id must not be 0.
        if (t == frames || used) {
            uint16_t s = writer_.add_schema(schema_names[t], "jsonschema",
                                            schema(t, columns_, topic_of), out);
            channel_[t] = writer_.add_channel(s, topic_names[t], "json", out);
        }
    }
    nlohmann::ordered_json side = nlohmann::ordered_json::object();
    if (!metadata_.side_file.empty()) {
        // With exceptions turned off, text that does not parse gives a discarded value, which is
        // no object. The log is then written without the description instead of failing.
        side = nlohmann::ordered_json::parse(metadata_.side_file, nullptr, false);
        if (!side.is_object()) {
            side = nlohmann::ordered_json::object();
        }
    }
    std::vector<std::pair<std::string, std::string>> entries;
    for (const char* key : {"taken_by", "device", "started", "frames"}) {
        if (side.contains(key) && side[key].is_string()) {
            entries.emplace_back(key, side[key].get<std::string>());
        }
    }
    entries.emplace_back("board", metadata_.board);
    entries.emplace_back("columns", nlohmann::json(columns_).dump());
    // Metadata values are strings, so the settings go in as JSON text; when they are absent or not
    // known the entry reads "null", while the settings word below is left empty.
    entries.emplace_back("settings", side.value("settings", nlohmann::ordered_json()).dump());
    auto word = side.value("settings_word", nlohmann::ordered_json());
    entries.emplace_back("settings_word", word.is_string() ? word.get<std::string>() : "");
    entries.emplace_back("calibration", metadata_.calibration);
    entries.emplace_back("sensor_profile", metadata_.profile);
    writer_.add_metadata("vane", entries, out);
    return out;
}

// Makes one message per topic that has a channel, each repeating the counter so that the topics
// can be matched up. Under counter,host_time,accx,accx_g,frame_time a row with counter 7, accx 100
// and accx_g 0.1 gives {"counter":7,"accx":100} and {"counter":7,"accx_g":0.1}.
std::string Mcap_log::row(const std::vector<std::string_view>& fields) {
    if (fields.size() != columns_.size()) {
        throw Error("a row of " + std::to_string(fields.size()) + " fields under " +
                    std::to_string(columns_.size()) + " columns");
    }
    uint64_t log_time = nanoseconds(fields[frame_time_]);
    uint64_t publish_time = nanoseconds(fields[host_time_]);
    std::string out;
    for (int t = 0; t < topic_total; ++t) {
        if (!channel_[t]) {
            continue;
        }
        // A member rather than a local, so its storage can be reused from message to message.
        message_ = "{\"counter\":";
        put_number(message_, fields[counter_]);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (topic_of_[i] == t) {
                message_ += ",\"";
                message_ += columns_[i];
                message_ += "\":";
                put_number(message_, fields[i]);
            }
        }
        message_ += '}';
        writer_.add_message(channel_[t], log_time, publish_time, message_, out);
    }
    return out;
}

// The text may be split anywhere. After "7,1." the start waits in pending_; when "5,100\n"
// follows, the line handled is "7,1.5,100".
void Mcap_sink::write(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) {
            pending_ += text;
            break;
        }
        std::string_view line = text.substr(0, end);
        // Declared outside the if because `line` may point into it until the row is made.
        std::string joined;
        if (!pending_.empty()) {
            joined = pending_ + std::string(line);
            pending_.clear();
            line = joined;
        }
        text.remove_prefix(end + 1);
        if (!log_) {
            log_ = std::make_unique<Mcap_log>(csv_columns(line), metadata_);
            out += log_->start();
        } else {
            out += log_->row(split_csv(line));
        }
    }
    if (!out.empty()) {
        file_.write(out);
    }
}

// The closing bytes must go out before file_.finish(), after which the output may be closed.
// Without a header line there is no log to end.
void Mcap_sink::finish() {
    if (log_) {
        file_.write(log_->finish());
    }
    file_.finish();
}

uint64_t export_mcap(const std::string& csv_path, const std::string& mcap_path,
                     Mcap_metadata metadata) {
    std::ifstream in(csv_path);
    if (!in) {
        throw Error("cannot read " + csv_path + ": " + std::strerror(errno));
    }
    std::string header;
    std::getline(in, header);
    // If the header is refused below, Log_file's destructor removes the temporary file and an
    // earlier export stays.
    Log_file file(mcap_path);
    Mcap_log log(csv_columns(header), std::move(metadata));
    file.write(log.start());
    uint64_t rows = 0;
    std::string damage;
    for (std::string line; std::getline(in, line);) {
        // A line cut short (no newline at the end of the file) is the damage
        // a recording stopped mid-write leaves: it is not guessed at.
        if (in.eof()) {
            damage = "its last line is cut short";
            break;
        }
        std::string out;
        try {
            out = log.row(split_csv(line));
        } catch (const Error& e) {
            damage = "line " + std::to_string(rows + 2) + ": " + e.what();
            break;
        }
        file.write(out);
        ++rows;
    }
    file.write(log.finish());
    // Needed even when there are no rows: Log_file::finish() keeps an existing target if its
    // temporary file has not taken the place by then. No describe() was called, so no side file is
    // written.
    file.frames_arrived(false);
    file.finish();
    // Thrown only now, when the rows before the damage are complete and in place under the
    // target's name.
    if (!damage.empty()) {
        throw Export_damaged(csv_path + ": " + damage + "; " + mcap_path + " has the " +
                                 std::to_string(rows) + " rows before it",
                             rows);
    }
    return rows;
}

} // namespace vane::tool
