// Reading a recording back (recording.h).
#include "tools/vane/recording.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/vane/log_info.h"
#include "tools/vane/log_mcap.h"
#include "tools/vane/mcap_reader.h"
#include "vane/board.h"

namespace vane::tool {

namespace {

void take_settings(const nlohmann::json& s, Recorded_log& r) {
    if (!s.is_object()) {
        return;
    }
    if (s.value("rate", nlohmann::json()).is_number_integer()) {
        r.rate = s["rate"].get<int>();
    }
    if (s.value("range", nlohmann::json()).is_string()) {
        std::string name = s["range"].get<std::string>();
        const std::vector<std::string> ranges = vane::range_names();
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            if (name == ranges[i]) {
                r.range = static_cast<int>(i);
            }
        }
    }
}

bool parse_number(std::string_view text, double& out) {
    std::string s(text);
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size();
}

// "1767225600.123456789" read as the CSV's text of the same time is.
double seconds_of(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%09llu",
                  static_cast<unsigned long long>(ns / 1'000'000'000),
                  static_cast<unsigned long long>(ns % 1'000'000'000));
    return std::strtod(text, nullptr);
}

} // namespace

Recorded_log read_csv_text(std::istream& in, const std::string& path) {
    Recorded_log r;
    std::string line;
    std::getline(in, line);
    r.names = csv_columns(line);
    if (r.names.size() < 3 || r.names[0] != "counter" || r.names[1] != "host_time") {
        throw Error(path + ": not a vane log (its header is \"" + line + "\")");
    }
    r.columns.resize(r.names.size());
    std::size_t number = 1;
    while (std::getline(in, line)) {
        ++number;
        if (in.eof()) {
            r.damage = "line " + std::to_string(number) + ", the last, is cut short";
            break;
        }
        auto fields = split_csv(line);
        bool ok = fields.size() == r.names.size();
        std::vector<double> values(fields.size());
        for (std::size_t i = 0; ok && i < fields.size(); ++i) {
            ok = parse_number(fields[i], values[i]);
        }
        if (!ok) {
            r.damage = "line " + std::to_string(number) + " is not a row of the log";
            break;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            r.columns[i].push_back(values[i]);
        }
    }
    return r;
}

namespace {

Recorded_log read_csv(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw Error("cannot read " + path + ": " + std::strerror(errno));
    }
    Recorded_log r = read_csv_text(in, path);
    if (std::ifstream side(side_file_name(path)); side) {
        auto j = nlohmann::json::parse(side, nullptr, false);
        if (j.is_object()) {
            take_settings(j.value("settings", nlohmann::json()), r);
        }
    }
    return r;
}

Recorded_log read_mcap_recording(const std::string& path) {
    Recorded_log r;
    // The CSV's columns in the order they first come: counter, host_time,
    // each topic's fields, frame_time last.
    std::vector<std::string> names{"counter", "host_time"};
    std::vector<std::vector<double>> columns(2);
    std::vector<double> frame_time;
    std::string bad;
    auto column = [&](const std::string& name) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) {
                return i;
            }
        }
        names.push_back(name);
        columns.emplace_back();
        return names.size() - 1;
    };
    std::size_t rows = 0; // frames seen; the other topics' messages fill their rows
    Mcap_contents contents = read_mcap(path, [&](const std::string& topic, uint64_t log_time,
                                                 uint64_t publish_time, std::string_view data) {
        if (!bad.empty()) {
            return;
        }
        auto j = nlohmann::ordered_json::parse(data, nullptr, false); // keys in the CSV's order
        if (!j.is_object()) {
            bad = "a message on " + topic + " is not JSON";
            return;
        }
        if (topic == "/vane/frames") {
            ++rows;
            columns[0].push_back(j.value("counter", 0.0));
            columns[1].push_back(seconds_of(publish_time));
            frame_time.push_back(seconds_of(log_time));
        }
        for (auto& [key, value] : j.items()) {
            if (key == "counter") {
                continue;
            }
            std::vector<double>& c = columns[column(key)];
            if (c.size() + 1 != rows) {
                bad = "a message on " + topic + " has no frame of its own";
                return;
            }
            c.push_back(value.is_number() ? value.get<double>() : std::nan(""));
        }
    });
    r.damage = !contents.damage.empty() ? contents.damage : bad;
    // A row is whole when every column has it (a file cut short may end
    // between a frame's topics).
    std::size_t whole = rows;
    for (const auto& c : columns) {
        whole = std::min(whole, c.size());
    }
    if (whole < rows && r.damage.empty()) {
        r.damage = "the last frame's topics are not all there";
    }
    for (auto& c : columns) {
        c.resize(whole);
    }
    frame_time.resize(whole);
    names.push_back("frame_time");
    columns.push_back(std::move(frame_time));
    r.names = std::move(names);
    r.columns = std::move(columns);
    if (auto vane = contents.metadata.find("vane"); vane != contents.metadata.end()) {
        if (auto s = vane->second.find("settings"); s != vane->second.end()) {
            take_settings(nlohmann::json::parse(s->second, nullptr, false), r);
        }
    }
    return r;
}

} // namespace

int Recorded_log::find(const std::string& name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Recorded_log read_recording(const std::string& path) {
    return is_mcap(path) ? read_mcap_recording(path) : read_csv(path);
}

} // namespace vane::tool
