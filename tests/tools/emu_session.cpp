// Whole sessions: the `vane` program against the real board image running in
// vane-emu, over the emulator's pty. The board's default port is Bluetooth,
// so the sessions use UART1 (bytes there during start-up wait in its
// receiver, whereas a byte on UART0 would land in the boot window).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out, err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Emu_session : public testing::Test {
  protected:
    fs::path dir;

    void SetUp() override {
        if (!fs::exists(VANE_IMAGE)) {
            GTEST_SKIP() << "no board image at " << VANE_IMAGE << " (build the arm preset)";
        }
        dir = fs::temp_directory_path() /
              ("vane-tool-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }

    void TearDown() override {
        stop_board();
        if (!dir.empty()) {
            fs::remove_all(dir);
        }
    }

    std::string link() const { return (dir / "uart1").string(); }

    // Boots the board with sensors and waits (bounded) for its pty.
    void start_board(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{
            VANE_EMU,        VANE_IMAGE, "--uart0", "none",    "--uart1",
            "pty:" + link(), "--bt",     "on",      "--flash", (dir / "flash.bin").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&board_, VANE_EMU, nullptr, nullptr, argv.data(), environ), 0);
        for (int i = 0; i < 500 && !fs::exists(link()); ++i) {
            usleep(10000); // waiting for another process to create the link
        }
        ASSERT_TRUE(fs::exists(link())) << "vane-emu made no pty at " << link();
    }

    void stop_board() {
        if (board_ <= 0) {
            return;
        }
        kill(board_, SIGTERM);
        waitpid(board_, nullptr, 0);
        board_ = -1;
    }

    // The emulated board keeps to wall-clock time only as far as the machine
    // lets it: on a loaded machine its answers come late, hence the long wait.
    Result vane(const std::string& args, int timeout_seconds = 30) {
        return run(std::string(VANE_TOOL) + " --timeout " + std::to_string(timeout_seconds) + " " +
                   args);
    }

    // A command line run in the test's folder, as typed in a shell there.
    Result run(const std::string& command) {
        Result r;
        std::string cmd = "cd " + dir.string() + " && timeout 120 " + command + " >" +
                          (dir / "out").string() + " 2>" + (dir / "err").string();
        int status = std::system(cmd.c_str());
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(dir / "out");
        r.err = slurp(dir / "err");
        return r;
    }

  private:
    pid_t board_ = -1;
};

TEST_F(Emu_session, set_then_settings_round_trips_every_field) {
    start_board();
    Result set = vane("-d " + link() +
                      " set --channels magx,accy,yaw --output ascii --range 4g --rate 123 "
                      "--port serial --auto-run off --json");
    ASSERT_EQ(set.status, 0) << set.err;
    const std::string want =
        "{\"channels\":{\"magx\":true,\"magy\":false,\"magz\":false,\"accx\":false,"
        "\"accy\":true,\"accz\":false,\"pitch\":false,\"roll\":false,\"yaw\":true},"
        "\"output\":\"ascii\",\"auto_run\":false,\"range\":\"4g\",\"rate\":123,"
        "\"port\":\"serial\"}\n";
    EXPECT_EQ(set.out, want);
    Result read = vane("-d " + link() + " settings --json");
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, want);

    // And the settings outlive a power cycle (the flash file).
    stop_board();
    start_board();
    Result again = vane("-d " + link() + " settings --json", 3);
    EXPECT_EQ(again.status, 1) << "the port is serial now: UART1 must stay silent";
    EXPECT_NE(again.err.find("no answer from the board"), std::string::npos) << again.err;
}

TEST_F(Emu_session, log_yields_the_sensor_values) {
    start_board({"--sensor", "magx=const:17", "--sensor", "accz=const:1023", "--sensor",
                 "yaw=const:90", "--sensor", "pitch=const:65"});
    ASSERT_EQ(vane("-d " + link() + " set --channels magx,accz,pitch,yaw --rate 200").status, 0);
    Result log = vane("-d " + link() + " log -n 300");
    ASSERT_EQ(log.status, 0) << log.err;
    std::istringstream lines(log.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "counter,host_time,magx,accz,pitch,yaw,frame_time");
    int rows = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.substr(0, line.find(',')), std::to_string(rows));
        EXPECT_NE(line.find(",17,1023,65,90,"), std::string::npos) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 300);
    EXPECT_NE(log.err.find("300 frames"), std::string::npos) << log.err;
    EXPECT_NE(log.err.find("0 gaps (0 frames lost), 0 resyncs"), std::string::npos) << log.err;
    // stderr is a file here: the summary alone, no progress line.
    EXPECT_EQ(std::count(log.err.begin(), log.err.end(), '\n'), 1) << log.err;
    EXPECT_EQ(log.err.find('\r'), std::string::npos) << log.err;
}

// On a terminal (script(1) gives vane one) the log shows its progress on
// stderr, and clears it before the summary.
TEST_F(Emu_session, a_log_on_a_terminal_shows_its_progress) {
    start_board();
    Result r = run("script -qec '" + std::string(VANE_TOOL) +
                   " -d uart1 --timeout 30 log -n 200 -o run.csv' /dev/null");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\r\x1b[Kvane: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" lost, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\x1b[Kvane: 200 frames, "), std::string::npos) << r.out;
}

TEST_F(Emu_session, bad_input_ends_with_one_error_line) {
    start_board();
    struct Case {
        std::string args, error;
    };
    const Case cases[] = {
        {"-d /dev/vane-none settings",
         "vane: cannot open /dev/vane-none: No such file or directory\n"},
        {"-d " + link() + " set --rate 5", "vane: --rate must be from 10 to 2047 Hz (not 5)\n"},
        {"-d " + link() + " set --channels gyro", "vane: --channels: unknown channel 'gyro'"},
        {"-d tcp:127.0.0.1:1 settings", "vane: cannot connect to tcp:127.0.0.1:1"},
        {"-d " + link() + " log -n -1", "vane: --frames: must be a whole number of 1 or more"},
        {"-d " + link() + " log -n 0", "vane: --frames: must be a whole number of 1 or more"},
        {"-d " + link() + " log --seconds 0", "vane: --seconds: must be more than 0"},
        {"-d " + link() + " log --seconds nan", "vane: --seconds: must be more than 0"},
        {"-d " + link() + " log --seconds inf", "vane: --seconds: must be more than 0"},
        {"-d " + link() + " log --seconds 1e300", "vane: --seconds: must be more than 0"},
        {"-d " + link() + " log -n 1e3", "vane: --frames: must be a whole number of 1 or more"},
        {"-d " + link() + " log -n 99999999999999999999",
         "vane: --frames: must be a whole number of 1 or more"},
        {"-d " + link() + " settings --timeout nan", "vane: --timeout: must be from 0.1 to 600"},
        {"-d " + link() + " settings --timeout inf", "vane: --timeout: must be from 0.1 to 600"},
        {"-d " + link() + " settings --timeout 1e9", "vane: --timeout: must be from 0.1 to 600"},
        {"-d vane-none settings", "vane: cannot open vane-none: No such file or directory\n"},
        {"-d tcp:x settings", "vane: endpoint 'tcp:x': port must be a number from 1 to 65535\n"},
        {"-d " + link() + " set --rate fast", "vane: Could not convert: --rate = fast"},
        {"-d " + link() + " settings --frob", "vane: The following argument was not expected"},
    };
    for (const Case& c : cases) {
        Result r = vane(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_TRUE(r.err.starts_with(c.error)) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A log that cannot start leaves the file it would have written alone.
    const fs::path earlier = dir / "earlier.csv";
    std::ofstream(earlier) << "counter,host_time\n";
    EXPECT_EQ(vane("-d /dev/vane-none log -n 1 -o " + earlier.string()).status, 1);
    EXPECT_EQ(slurp(earlier), "counter,host_time\n");
    // The board was not touched by the refused options: it still answers.
    EXPECT_EQ(vane("-d " + link() + " settings").status, 0);
}

// What a user types: the link by a relative name, through a link of their
// own, the options after the subcommand; and --version on both programs.
TEST_F(Emu_session, any_path_names_the_device_and_options_may_follow_the_subcommand) {
    start_board();
    fs::create_symlink(link(), dir / "board");
    const std::string tool = VANE_TOOL;
    for (const std::string& command : {
             tool + " -d uart1 --timeout 30 settings",
             tool + " -d ./uart1 --timeout 30 settings",
             tool + " -d board --timeout 30 settings",
             tool + " settings -d " + link() + " --timeout 30",
             tool + " --timeout 30 settings --json -d uart1",
         }) {
        Result r = run(command);
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        EXPECT_NE(r.out.find("rate"), std::string::npos) << command << ": " << r.out;
    }
    Result version = run(tool + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("vane 1.0.0 (git ")) << version.out;
    Result emu_version = run(std::string(VANE_EMU) + " --version");
    EXPECT_EQ(emu_version.status, 0);
    EXPECT_TRUE(emu_version.out.starts_with("vane-emu 1.0.0 (git ")) << emu_version.out;
}

} // namespace
