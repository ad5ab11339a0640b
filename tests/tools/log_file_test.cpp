// The log's output file: an earlier log is replaced only once frames have
// come, its mode and links are kept, and every failed write ends the run
// with an error that says how many rows reached the file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/fake_board.h"
#include "tools/vane/log_file.h"
#include "tools/vane/log_info.h"

namespace vane::tool {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("vane-log-file-" + std::to_string(getpid()));
    Scratch() { fs::create_directories(dir); }
    ~Scratch() { fs::remove_all(dir); }
    std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
};

TEST(Log_file, an_earlier_log_gives_way_only_once_frames_have_come) {
    Scratch scratch;
    const fs::path old_log = scratch.dir / "run.csv";
    std::ofstream(old_log) << "earlier\n";
    fs::permissions(old_log,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        // The board sent nothing (or only garbage): the earlier log stays and
        // no temporary file is left beside it.
        Log_file file(old_log.string());
        file.write("counter,host_time\n");
        EXPECT_EQ(slurp(old_log), "earlier\n");
        file.finish();
    }
    EXPECT_EQ(slurp(old_log), "earlier\n");
    EXPECT_EQ(scratch.entries(), 1u);
    {
        Log_file file(old_log.string());
        file.write("counter,host_time\n");
        file.write("0,1.0\n");
        EXPECT_EQ(slurp(old_log), "earlier\n");
        file.frames_arrived(false);
        file.write("1,1.1\n");
        file.finish();
    }
    EXPECT_EQ(slurp(old_log), "counter,host_time\n0,1.0\n1,1.1\n");
    EXPECT_EQ(fs::status(old_log).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(scratch.entries(), 1u);

    // Through a link: the file behind it gets the log, the link stays.
    const fs::path link = scratch.dir / "latest.csv";
    fs::create_symlink(old_log, link);
    {
        Log_file file(link.string());
        file.write("x\n");
        file.frames_arrived(false);
        file.finish();
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(old_log), "x\n");
}

// The whole run: a board that sends only garbage leaves the earlier log.
TEST(Log_file, a_run_without_frames_leaves_the_earlier_log) {
    Scratch scratch;
    const fs::path old_log = scratch.dir / "run.csv";
    std::ofstream(old_log) << "earlier\n";
    test::Fake_board board;
    Run_options options;
    options.channels = Channel_set{true, false, false, false, false, false, false, false, false};
    Active_run run = start_run(board, options);
    board.junk = true;
    volatile std::sig_atomic_t never = 0;
    {
        Log_file file(old_log.string());
        EXPECT_THROW(log_run(*test::reading(board, run), {0, 0, {}}, file, never), Run_failed);
    }
    EXPECT_EQ(slurp(old_log), "earlier\n");
    EXPECT_EQ(scratch.entries(), 1u);
}

TEST(Log_file, a_full_disk_ends_the_run_with_an_error_and_the_rows_kept) {
    // The file itself: the write that fails says why.
    try {
        Log_file full("/dev/full");
        full.write("counter,host_time\n");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "cannot write /dev/full: No space left on device");
    }
    // A whole run: the board is told to stop, and the summary says what reached the file.
    test::Fake_board board;
    board.s.channels = {true, false, false, false, false, false, false, false, false};
    Active_run run = start_run(board, Run_options{});
    Log_file full("/dev/full");
    volatile std::sig_atomic_t never = 0;
    try {
        log_run(*test::reading(board, run), {10, 0, {}}, full, never);
        ADD_FAILURE() << "no error";
    } catch (const Run_failed& e) {
        EXPECT_STREQ(e.what(), "cannot write /dev/full: No space left on device");
        EXPECT_EQ(e.summary.rows_kept, 0u);
        EXPECT_TRUE(summary_line(e.summary).ends_with("; 0 rows reached /dev/full"))
            << summary_line(e.summary);
    }
    EXPECT_TRUE(board.keys.ends_with("# ")) << "the run was stopped";
}

TEST(Log_file, a_closed_pipe_ends_the_run_with_an_error) {
    std::signal(SIGPIPE, SIG_IGN); // as vane does: the failed write says it
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const std::string path = "/dev/fd/" + std::to_string(ends[1]);
    Log_file pipe_end(path);
    close(ends[1]);
    try {
        pipe_end.write("counter,host_time\n");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), ("cannot write " + path + ": Broken pipe").c_str());
    }
}

// The side file says what the log was taken with; only a regular file gets
// one, and only as the log takes its place.
TEST(Log_file, a_side_file_names_the_settings_once_frames_have_come) {
    Scratch scratch;
    const fs::path log = scratch.dir / "run.csv";
    Log_info info;
    info.device = "/dev/ttyUSB0";
    info.started = 1798000000.25;
    info.channels = {"magx", "accy", "yaw"};
    Settings s;
    s.channels = info.channels;
    s.ascii = true;
    s.range = "4g";
    s.rate = 123;
    info.settings = s;
    {
        Log_file file(log.string());
        file.describe(info);
        file.write("counter,host_time,magx,accy,yaw\n");
        EXPECT_FALSE(fs::exists(log.string() + ".json")) << "no frames yet";
        file.frames_arrived(true);
        file.finish();
    }
    EXPECT_EQ(scratch.entries(), 2u) << "the log and its side file, no temporary file";
    auto j = nlohmann::json::parse(slurp(log.string() + ".json"));
    EXPECT_EQ(j["device"], "/dev/ttyUSB0");
    EXPECT_EQ(j["started"], "2026-12-23T04:26:40.250Z");
    EXPECT_EQ(j["frames"], "ascii") << "as the decoder found them";
    EXPECT_EQ(j["columns"],
              nlohmann::json({"counter", "host_time", "magx", "accy", "yaw", "frame_time"}));
    EXPECT_EQ(j["settings"]["rate"], 123);
    EXPECT_EQ(j["settings"]["range"], "4g");
    EXPECT_EQ(j["settings_word"], "0x0007B989");
    EXPECT_TRUE(std::string(j["taken_by"]).starts_with("vane ")) << j["taken_by"];

    // Without the menu (--channels) the settings are not known, and say so.
    info.settings.reset();
    Log_file again(log.string());
    again.describe(info);
    again.write("counter,host_time\n");
    again.frames_arrived(false);
    again.finish();
    j = nlohmann::json::parse(slurp(log.string() + ".json"));
    EXPECT_TRUE(j["settings"].is_null());
    EXPECT_TRUE(j["settings_word"].is_null());
    EXPECT_EQ(j["frames"], "binary");
}

TEST(Log_info, the_settings_word_is_the_boards_own_layout) {
    auto word_of = [](std::vector<std::string> channels, bool ascii, bool auto_run,
                      std::string range, int rate, bool bluetooth) {
        Settings s;
        s.channels = std::move(channels);
        s.ascii = ascii;
        s.auto_run = auto_run;
        s.range = range;
        s.rate = rate;
        s.bluetooth = bluetooth;
        return settings_word(s);
    };
    // The board's default word: every channel, binary, 1.5g, 100 Hz, Bluetooth.
    EXPECT_EQ(word_of(channel_names(), false, false, "1.5g", 100, true), 0x018640FFu);
    EXPECT_EQ(word_of({"magz"}, false, false, "1.5g", 10, false), 0x0100A000u) << "magz is bit 24";
    EXPECT_EQ(word_of({}, true, true, "6g", 2047, false), 0x007FFF00u);
    EXPECT_EQ(word_of({"magx", "accy", "yaw"}, true, false, "4g", 123, false), 0x0007B989u);
}

} // namespace
} // namespace vane::tool
