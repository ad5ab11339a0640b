// vane-emu's sensor world from the outside: --motion, --board-seed,
// --board-errors, --sensor-profile, --field, --gravity and --truth as a user
// gives them; bad input said in one line before anything starts, and the
// truth file of a streaming run.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu_cli/emu_process.h"
#include "support/files.h"
#include "support/stored_settings.h"

namespace {

namespace fs = std::filesystem;
using emu_process::Emu;
using emu_process::Temp_dir;

using emu_process::elf;
const std::string profile = std::string(VANE_SOURCE_DIR) + "/data/sensor_profile.json";

// `text` with the first `from` replaced by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(Motion_options, bad_input_is_one_line_and_nothing_starts) {
    Temp_dir dir;
    support::write_text(dir.path / "late.csv",
                        "t_s,roll_deg,pitch_deg,yaw_deg\n0,0,0,0\n2,0,0,0\n1,0,0,0\n");
    support::write_text(dir.path / "columns.csv", "t_s,wx_dps,wy_dps,wq_dps\n");
    std::string good_profile = support::read_text(profile);
    // A profile may give only the figures it changes, but each must be one of
    // the profile's, and none may be taken away.
    support::write_text(dir.path / "misspelt.json", edited(good_profile, "\"zero_rate_v\": 1.65,",
                                                           "\"zero_rate_volts\": 1.65,"));
    support::write_text(dir.path / "no_zero.json", R"({"gyroscope": {"zero_rate_v": null}})");
    support::write_text(dir.path / "errors.json", "{\"accelerometer\": {}}");
    struct Case {
        std::vector<std::string> args;
        const char* message; // a regex the one line must match
    };
    const std::vector<Case> cases = {
        {{"--motion", "hover"}, "^vane-emu: --motion 'hover': unknown scenario: expected still"},
        {{"--motion", "spin:w:10"}, "--motion 'spin:w:10': unknown axis 'w'"},
        {{"--motion", "vibrate:z:nan:1"}, "--motion 'vibrate:z:nan:1': HZ"},
        {{"--motion", "spin:x:1e300"}, "--motion 'spin:x:1e300': DEG_PER_S"},
        {{"--motion", "{dir}/late.csv"}, "--motion .*late\\.csv:4: out of time order"},
        {{"--motion", "{dir}/columns.csv"}, "columns\\.csv:1: unknown column 'wq_dps'"},
        {{"--sensor-profile", "{dir}/misspelt.json"},
         "--sensor-profile .*misspelt\\.json: gyroscope\\.zero_rate_volts: not a figure of the "
         "sensor profile$"},
        {{"--sensor-profile", "{dir}/no_zero.json"},
         "--sensor-profile .*no_zero\\.json: gyroscope\\.zero_rate_v: missing$"},
        {{"--board-errors", "{dir}/errors.json"},
         "--board-errors .*errors\\.json: accelerometer\\.offset_mv\\[0\\]: missing$"},
        {{"--board-errors", "{dir}/errors.json", "--board-seed", "3"},
         "--board-seed N or --board-errors FILE, not both"},
        {{"--field", "48,100,0"}, "^vane-emu: --field 48,100,0: expected UT,INCL,DECL"},
        {{"--field", "48,60"}, "--field 48,60: expected"},
        {{"--gravity", "nan"}, "^vane-emu: --gravity: .{1,80}$"},
        {{"--board-seed", "-1"}, "^vane-emu: --board-seed: .{1,80}$"},
        {{"--truth", "{dir}/absent/truth.csv"}, "absent/truth\\.csv: cannot write the truth"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--fast",  "--for",   "1",
                                      "--uart0", "none",    "--uart1",
                                      "none",    "--flash", (dir.path / "board.flash").string()};
        for (std::string a : c.args) {
            if (auto at = a.find("{dir}"); at != std::string::npos) {
                a.replace(at, 5, dir.path.string());
            }
            args.push_back(a);
        }
        args.push_back(elf);
        SCOPED_TRACE(args[args.size() - 2]);
        Emu emu(args);
        EXPECT_EQ(emu.finish(), 1);
        const std::string& err = emu.err();
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_TRUE(std::regex_search(err.substr(0, err.size() - 1), std::regex(c.message))) << err;
        EXPECT_FALSE(fs::exists(dir.path / "board.flash")) << "the board started";
    }
}

TEST(Motion_options, a_truth_file_that_cannot_be_written_ends_the_run_with_one_line) {
    Emu emu({"--fast", "--for", "1", "--uart0", "none", "--uart1", "none", "--truth", "/dev/full",
             elf});
    EXPECT_EQ(emu.finish(), 1);
    EXPECT_EQ(emu.err(), "vane-emu: /dev/full: cannot write the truth: No space left on device\n");
}

TEST(Motion_options, shown_board_errors_read_back_as_the_same_board) {
    Temp_dir dir;
    auto shown =
        emu_process::run_to_end(VANE_EMU, {VANE_EMU, "--show-board-errors", "--board-seed", "5"});
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("\"hard_iron_ut\""), std::string::npos) << shown.output;
    support::write_text(dir.path / "board5.json", shown.output);
    auto again =
        emu_process::run_to_end(VANE_EMU, {VANE_EMU, "--show-board-errors", "--board-errors",
                                           (dir.path / "board5.json").string()});
    EXPECT_EQ(again.output, shown.output);
    auto other =
        emu_process::run_to_end(VANE_EMU, {VANE_EMU, "--show-board-errors", "--board-seed", "6"});
    EXPECT_NE(other.output, shown.output);
}

// A board that streams on its own (auto run, wired port, nine channels,
// 100 Hz) with a truth file; the rows of each frame, by their frame field.
struct Truth_run {
    std::string truth;
    std::vector<std::vector<std::string>> rows;
};
Truth_run run_with_truth(const Temp_dir& dir, const std::vector<std::string>& more) {
    std::vector<uint8_t> flash(512 * 1024, 0xFF);
    support::store_word(flash, 0x010642FF);
    fs::path flash_path = dir.path / "auto.flash";
    support::write_text(flash_path, std::string(flash.begin(), flash.end()));
    fs::path truth = dir.path / "truth.csv";
    std::vector<std::string> args{"--fast",      "--for", "1.5",     "--uart0",           "none",
                                  "--uart1",     "none",  "--flash", flash_path.string(), "--truth",
                                  truth.string()};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(elf);
    Emu emu(args);
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    Truth_run run{support::read_text(truth), {}};
    std::istringstream in(run.truth);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "t_s,cycle,frame,channel,qw,qx,qy,qz,fx_g,fy_g,fz_g,wx_dps,wy_dps,wz_dps,"
                    "bx_ut,by_ut,bz_ut,counts,disturbance_ut,linear_g");
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string f; std::getline(split, f, ',');) {
            fields.push_back(f);
        }
        if (line.back() == ',') {
            fields.emplace_back();
        }
        EXPECT_EQ(fields.size(), 20u) << line;
        run.rows.push_back(fields);
    }
    return run;
}

TEST(Motion_options, the_truth_file_numbers_each_frames_nine_conversions) {
    Temp_dir dir;
    Truth_run run = run_with_truth(dir, {"--motion", "spin:z:90", "--board-seed", "2"});
    const std::vector<std::string> channels = {"magx", "magy",  "magz", "accx", "accy",
                                               "accz", "pitch", "roll", "yaw"};
    ASSERT_GE(run.rows.size(), 9u * 50);
    size_t frames = 0;
    for (size_t i = 0; i + 9 <= run.rows.size() && run.rows[i][2] != ""; i += 9, ++frames) {
        for (size_t c = 0; c < 9; ++c) {
            ASSERT_EQ(run.rows[i + c][2], std::to_string(frames)) << "row " << i + c;
            EXPECT_EQ(run.rows[i + c][3], channels[c]);
            EXPECT_EQ(run.rows[i + c][13], "90.0000") << "the true yaw rate";
        }
    }
    EXPECT_GE(frames, 50u);
    EXPECT_LE(run.rows.size() - 9 * frames, 9u)
        << "only the frame cut short by the end lacks a counter";

    EXPECT_EQ(run_with_truth(dir, {"--motion", "spin:z:90", "--board-seed", "2"}).truth, run.truth);
    Truth_run other = run_with_truth(dir, {"--motion", "spin:z:90", "--board-seed", "3"});
    EXPECT_NE(other.truth, run.truth);
    // --sensor drives its input instead: that channel's rows are gone.
    Truth_run overridden =
        run_with_truth(dir, {"--motion", "spin:z:90", "--sensor", "yaw=const:100"});
    ASSERT_FALSE(overridden.rows.empty());
    for (const auto& row : overridden.rows) {
        EXPECT_NE(row[3], "yaw");
    }
}

// The truth says when a disturbance or a translation is on, and the field and
// force it gives are those the sensors were fed.
TEST(Motion_options, the_truth_file_shows_disturbances_and_translations_while_they_last) {
    Temp_dir dir;
    Truth_run run = run_with_truth(
        dir, {"--motion", "cart:0.5,0.2@0.3", "--disturb", "step:20uT,0.4s@0.5s:north"});
    ASSERT_FALSE(run.rows.empty());
    size_t disturbed = 0, accelerating = 0;
    for (const auto& row : run.rows) {
        double t = std::stod(row[0]), bx = std::stod(row[14]), fx = std::stod(row[8]);
        double disturbance = std::stod(row[18]), linear = std::stod(row[19]);
        bool on = t >= 0.5 && t < 0.9;
        EXPECT_DOUBLE_EQ(disturbance, on ? 20 : 0) << "at " << t;
        EXPECT_NEAR(bx,
                    48 * std::cos(64 * 3.14159265358979 / 180) * std::cos(2 * 3.1415926 / 180) +
                        (on ? 20 : 0),
                    0.01)
            << "at " << t;
        double cart = t >= 0.3 && t < 0.5 ? 0.5 : t >= 0.7 && t < 0.9 ? -0.5 : 0;
        EXPECT_DOUBLE_EQ(linear, std::abs(cart)) << "at " << t;
        EXPECT_NEAR(fx, cart, 1e-6) << "at " << t;
        disturbed += on;
        accelerating += cart != 0;
    }
    EXPECT_GT(disturbed, 9u * 10);
    EXPECT_GT(accelerating, 9u * 10);
    auto bad = emu_process::run_to_end(VANE_EMU, {VANE_EMU, "--disturb", "step:20,10"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("--disturb 'step:20,10': expected SHAPE:UT,SECONDS@AT"),
              std::string::npos)
        << bad.output;
}

} // namespace
