// Recordings read back: an MCAP file gives every message, topic and metadata
// entry it was written with, and a CSV and its MCAP export give the same
// rows and settings; a file cut or spoilt anywhere is read up to the damage,
// which is named, and nothing after it is taken; a record too short for a
// figure says how long it must be; the figures vane noise writes for the
// emulator hold a bias instability only from a floor that lies flat.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <tuple>
#include <unistd.h>

#include "tools/vane/log_mcap.h"
#include "tools/vane/mcap_reader.h"
#include "tools/vane/mcap_writer.h"
#include "tools/vane/noise.h"
#include "tools/vane/recording.h"

namespace vane::tool {
namespace {

namespace fs = std::filesystem;

struct Recording_folder {
    fs::path dir = fs::temp_directory_path() / ("vane-recording-" + std::to_string(getpid()));
    Recording_folder() { fs::create_directories(dir); }
    ~Recording_folder() { fs::remove_all(dir); }
    std::string put(const std::string& name, const std::string& bytes) const {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
};

struct Message {
    std::string topic;
    uint64_t log_time, publish_time;
    std::string data;
    bool operator==(const Message&) const = default;
};

struct Read_back {
    std::vector<Message> messages;
    Mcap_contents contents;
};

Read_back read_back(const std::string& path) {
    Read_back r;
    r.contents = read_mcap(path, [&](const std::string& topic, uint64_t log_time,
                                     uint64_t publish_time, std::string_view data) {
        r.messages.push_back({topic, log_time, publish_time, std::string(data)});
    });
    return r;
}

// A file of two topics whose messages fill several chunks, and where each
// chunk (with its message indexes) ends in it and how many messages lie
// before that end.
struct Written {
    std::string bytes;
    std::vector<Message> messages;
    std::vector<std::pair<std::size_t, std::size_t>> chunk_ends; // (byte, messages before)
    std::size_t data_end = 0;                                    // where the summary begins
};

// The op of the record at `at` and where the record ends.
std::pair<char, std::size_t> record_at(const std::string& bytes, std::size_t at) {
    uint64_t length = 0;
    for (int i = 7; i >= 0; --i) {
        length = length << 8 |
                 static_cast<unsigned char>(bytes.at(at + 1 + static_cast<std::size_t>(i)));
    }
    return {bytes[at], at + 9 + length};
}

Written write_two_topics(std::size_t count) {
    Written w;
    Mcap_writer mcap;
    w.bytes = mcap.start("{}", "recording test");
    uint16_t schema = mcap.add_schema("counts", "jsonschema", R"({"type":"object"})", w.bytes);
    uint16_t a = mcap.add_channel(schema, "/a", "json", w.bytes);
    uint16_t b = mcap.add_channel(schema, "/b", "json", w.bytes);
    mcap.add_metadata("vane", {{"board", "bench 1"}, {"settings", R"({"rate":100})"}}, w.bytes);
    for (std::size_t i = 0; i < count; ++i) {
        Message m{i % 3 ? "/a" : "/b", 1'000'000'000 + i * 10'000'000,
                  1'000'000'500 + i * 10'000'000,
                  R"({"counter":)" + std::to_string(i) + R"(,"accx":)" + std::to_string(i % 977) +
                      R"(,"pad":"some text that makes the chunks fill up"})"};
        std::string out;
        mcap.add_message(m.topic == "/a" ? a : b, m.log_time, m.publish_time, m.data, out);
        if (!out.empty()) {
            w.bytes += out;
            w.chunk_ends.emplace_back(w.bytes.size(), i + 1); // the message that filled it is in it
        }
        w.messages.push_back(std::move(m));
    }
    // The last chunk, its indexes and the data end record come first.
    w.data_end = w.bytes.size();
    w.bytes += mcap.finish();
    for (char op = 0; op != '\x0F';) {
        std::tie(op, w.data_end) = record_at(w.bytes, w.data_end);
    }
    return w;
}

TEST(Mcap, every_message_topic_and_metadata_entry_comes_back_as_written) {
    Recording_folder s;
    Written w = write_two_topics(6000);
    ASSERT_GE(w.chunk_ends.size(), 3u) << "the messages fill several chunks";
    EXPECT_EQ(w.bytes.substr(0, 8), mcap_magic);
    EXPECT_EQ(w.bytes.substr(w.bytes.size() - 8), mcap_magic);
    Read_back r = read_back(s.put("two.mcap", w.bytes));
    EXPECT_EQ(r.contents.damage, "");
    EXPECT_TRUE(r.messages == w.messages);
    EXPECT_EQ(r.contents.topics.size(), 2u);
    EXPECT_EQ(r.contents.metadata["vane"]["board"], "bench 1");
    EXPECT_EQ(r.contents.metadata["vane"]["settings"], R"({"rate":100})");
    EXPECT_TRUE(is_mcap(s.put("two.mcap", w.bytes)));
    EXPECT_FALSE(is_mcap(s.put("not.mcap", "counter,host_time\n")));
    EXPECT_THROW(read_back(s.put("not.mcap", "counter,host_time\n")), Error);
}

TEST(Mcap, a_file_cut_or_spoilt_is_read_up_to_the_damage_and_names_it) {
    Recording_folder s;
    Written w = write_two_topics(6000);
    auto [second_end, before_second_end] = w.chunk_ends[1];
    auto [first_end, in_first] = w.chunk_ends[0];
    // The second chunk's record begins where the first's indexes end.
    auto [op, chunk_end] = record_at(w.bytes, first_end);
    ASSERT_EQ(op, '\x06');
    ASSERT_LT(chunk_end, second_end);
    std::size_t middle = (first_end + chunk_end) / 2;
    std::string flipped = w.bytes;
    flipped[middle] ^= 0x40;
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t messages; // the first this many, as written
        std::string damage;   // a part of what is said; empty: none
    };
    const std::vector<Case> cases = {
        {"within the first records", w.bytes.substr(0, 40), 0, "cut short"},
        {"within the second chunk", w.bytes.substr(0, middle), in_first, "is cut short:"},
        {"within the second chunk's indexes", w.bytes.substr(0, second_end - 5), before_second_end,
         "is cut short:"},
        {"after the second chunk's indexes", w.bytes.substr(0, second_end), before_second_end,
         "the file ends before its data section does"},
        {"within the summary", w.bytes.substr(0, w.data_end + 20), w.messages.size(), ""},
        {"a byte of the second chunk changed", flipped, in_first,
         "the chunk at byte " + std::to_string(first_end)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Read_back r = read_back(s.put("cut.mcap", c.bytes));
        ASSERT_EQ(r.messages.size(), c.messages);
        EXPECT_TRUE(std::equal(r.messages.begin(), r.messages.end(), w.messages.begin()));
        if (c.damage.empty()) {
            EXPECT_EQ(r.contents.damage, "");
        } else {
            EXPECT_NE(r.contents.damage.find(c.damage), std::string::npos) << r.contents.damage;
        }
    }
}

// A still board's CSV of counts at 100 Hz with its side file.
std::string write_csv(const Recording_folder& s, const std::string& name, std::size_t rows) {
    std::ostringstream csv;
    csv << "counter,host_time,magx,magy,magz,accx,accy,accz,pitch,roll,yaw,frame_time\n";
    for (std::size_t i = 0; i < rows; ++i) {
        char time[32];
        std::snprintf(time, sizeof time, "%.6f", 1'800'000'000.0 + static_cast<double>(i) / 100);
        csv << i % 32768 << "," << time;
        for (std::size_t c = 0; c < 9; ++c) {
            csv << "," << 500 + (i * 7 + c * 13) % 25;
        }
        csv << "," << time << "\n";
    }
    s.put(name + ".json", R"({"device": "test", "frames": "binary",
        "settings": {"rate": 100, "range": "4g", "output": "binary"}})");
    return s.put(name, csv.str());
}

TEST(Recording, a_csv_and_its_mcap_export_give_the_same_rows_and_settings) {
    Recording_folder s;
    std::string csv = write_csv(s, "still.csv", 3000);
    std::string mcap = (s.dir / "still.mcap").string();
    std::ifstream side(csv + ".json");
    std::string side_text((std::istreambuf_iterator<char>(side)), {});
    EXPECT_EQ(export_mcap(csv, mcap, Mcap_metadata{side_text, "test", "", ""}), 3000u);
    Recorded_log from_csv = read_recording(csv);
    Recorded_log from_mcap = read_recording(mcap);
    EXPECT_EQ(from_csv.rows(), 3000u);
    EXPECT_EQ(from_csv.rate, 100);
    EXPECT_EQ(from_csv.range, 2);
    EXPECT_EQ(from_csv.damage, "");
    EXPECT_EQ(from_mcap.names, from_csv.names);
    EXPECT_EQ(from_mcap.columns, from_csv.columns);
    EXPECT_EQ(from_mcap.rate, 100);
    EXPECT_EQ(from_mcap.range, 2);
    EXPECT_EQ(from_mcap.damage, "");
}

TEST(Recording, a_damaged_recording_gives_the_rows_before_the_damage_and_names_it) {
    Recording_folder s;
    std::string csv = write_csv(s, "whole.csv", 3000);
    std::ifstream in(csv);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::string mcap = (s.dir / "whole.mcap").string();
    export_mcap(csv, mcap, Mcap_metadata{});
    std::ifstream m(mcap, std::ios::binary);
    std::string mcap_bytes((std::istreambuf_iterator<char>(m)), {});
    Recorded_log whole = read_recording(csv);

    std::size_t line_5 = 0; // where the fifth row (line 6) begins
    for (int i = 0; i < 5; ++i) {
        line_5 = text.find('\n', line_5) + 1;
    }
    std::string garbled = text;
    garbled.replace(line_5, text.find('\n', line_5) - line_5, "4,1800000000.04,512,x");
    struct Case {
        const char* what;
        std::string name, bytes;
        std::size_t rows; // at most, for a cut MCAP file (some, fewer than all)
        std::string damage;
    };
    const std::vector<Case> cases = {
        {"a CSV whose last line was cut", "cut.csv", text.substr(0, text.size() - 9), 2999,
         "line 3001, the last, is cut short"},
        {"a CSV with a line that is not a row", "garbled.csv", garbled, 4,
         "line 6 is not a row of the log"},
        {"an MCAP file cut halfway", "cut.mcap", mcap_bytes.substr(0, mcap_bytes.size() / 2), 0,
         "is cut short:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorded_log r = read_recording(s.put(c.name, c.bytes));
        EXPECT_NE(r.damage.find(c.damage), std::string::npos) << r.damage;
        if (c.rows > 0) {
            EXPECT_EQ(r.rows(), c.rows);
        } else {
            EXPECT_GT(r.rows(), 0u);
            EXPECT_LT(r.rows(), whole.rows());
        }
        ASSERT_EQ(r.names, whole.names);
        for (std::size_t col = 0; col < r.columns.size(); ++col) {
            ASSERT_EQ(r.columns[col].size(), r.rows());
            EXPECT_TRUE(std::equal(r.columns[col].begin(), r.columns[col].end(),
                                   whole.columns[col].begin()))
                << r.names[col];
        }
    }
}

TEST(Recording, a_record_too_short_for_a_figure_says_how_long_it_must_be) {
    // Counts of one channel at 100 Hz: five frames are too few for any
    // slope; a thousand alternating about a level fall at -1 to the end,
    // steps and no white noise or floor yet.
    auto record = [](std::size_t rows) {
        Recorded_log r;
        r.names = {"counter", "host_time", "yaw", "frame_time"};
        r.columns.resize(4);
        for (std::size_t i = 0; i < rows; ++i) {
            double t = 1'800'000'000.0 + static_cast<double>(i) / 100;
            r.columns[0].push_back(static_cast<double>(i));
            r.columns[1].push_back(t);
            r.columns[2].push_back(i % 2 ? 511 : 513);
            r.columns[3].push_back(t);
        }
        r.rate = 100;
        r.range = 0;
        return r;
    };
    struct Case {
        std::size_t rows;
        std::string says;
    };
    const std::vector<Case> cases = {
        {5, "yaw    needs a record of at least 0.08 s"},
        {1000, "yaw    needs a record of at least 20 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows);
        Noise_report report = noise_report(record(c.rows), "", false);
        EXPECT_NE(report.table.find(c.says), std::string::npos) << report.table;
    }
    // Whichever figure it lacks, the JSON gives the record it needs.
    Noise_report report = noise_report(record(1000), "", false);
    EXPECT_NE(report.json.find("\"record_needed_s\": 20.0"), std::string::npos) << report.json;
}

TEST(Recording, the_figures_written_hold_a_bias_instability_only_from_a_flat_floor) {
    // A rate channel in units at 100 Hz for an hour: white noise of 1 deg/s
    // a frame, and either a flicker with a floor of 0.02 deg/s (one random
    // level per octave of hold times, as a MEMS part's bias wanders) or a
    // slow sine of drift, whose dip under the white noise is no floor.
    const std::size_t rows = 360'000;
    const double floor = 0.02;
    auto record = [&](bool flicker) {
        std::mt19937_64 rng(9);
        std::normal_distribution<double> normal(0, 1);
        std::vector<double> levels(15);
        Recorded_log r;
        r.names = {"counter", "host_time", "yaw_dps", "frame_time"};
        r.columns.resize(4);
        for (std::size_t i = 0; i < rows; ++i) {
            double bias = 0;
            for (std::size_t j = 0; j < levels.size(); ++j) {
                if (i % (std::size_t{25} << j) == 0) {
                    levels[j] = normal(rng) * floor / std::sqrt(2.0);
                }
                bias += levels[j];
            }
            double t = static_cast<double>(i) / 100;
            double drift = 0.5 * std::sin(t / 300);
            r.columns[0].push_back(static_cast<double>(i));
            r.columns[1].push_back(t);
            r.columns[2].push_back(normal(rng) + (flicker ? bias : drift));
            r.columns[3].push_back(t);
        }
        r.rate = 100;
        r.range = 0;
        return r;
    };
    auto written = [](const Recorded_log& r) {
        return nlohmann::json::parse(noise_report(r, "", true).profile).at("gyroscope");
    };
    nlohmann::json flicker = written(record(true));
    ASSERT_TRUE(flicker.contains("bias_instability_deg_per_h")) << flicker;
    EXPECT_NEAR(flicker["bias_instability_deg_per_h"].get<double>(), floor / 0.664 * 3600,
                floor / 0.664 * 3600 * 0.3);
    // The sine's dip is read as the curve's floor, but not written.
    Recorded_log drifting = record(false);
    auto dip = nlohmann::json::parse(noise_report(drifting, "", false).json);
    EXPECT_TRUE(dip["channels"]["yaw"]["bias_instability"]["value"].is_number()) << dip;
    nlohmann::json drift = written(drifting);
    EXPECT_FALSE(drift.contains("bias_instability_deg_per_h")) << drift;
    EXPECT_TRUE(drift.contains("noise_dps_rms"));
}

} // namespace
} // namespace vane::tool
