// Whole sessions: the `vane` program against the real board image running in
// vane-emu, over the emulator's pty. The board's default port is Bluetooth,
// so the sessions use UART1 (bytes there during start-up wait in its
// receiver, whereas a byte on UART0 would land in the boot window).
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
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
    std::string link0() const { return (dir / "uart0").string(); }

    // Boots the board with sensors and waits (bounded) for its pty.
    void start_board(std::vector<std::string> extra = {}, const std::string& uart0 = "none") {
        std::vector<std::string> args{
            VANE_EMU,        VANE_IMAGE, "--uart0", uart0,     "--uart1",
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
    EXPECT_EQ(line, "counter,host_time,magx,accz,pitch,yaw");
    int rows = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.substr(0, line.find(',')), std::to_string(rows));
        EXPECT_TRUE(line.ends_with(",17,1023,65,90")) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 300);
    EXPECT_NE(log.err.find("300 frames"), std::string::npos) << log.err;
    EXPECT_NE(log.err.find("0 gaps (0 frames lost), 0 resyncs"), std::string::npos) << log.err;
    // stderr is a file here: the summary alone, no progress line.
    EXPECT_EQ(std::count(log.err.begin(), log.err.end(), '\n'), 1) << log.err;
    EXPECT_EQ(log.err.find('\r'), std::string::npos) << log.err;
}

// The side file says what the log was taken with, in a form the common
// readers take: Python's own csv and json modules (Debian's python3) read the
// log and its side file back, and the settings word it gives is the one the
// board stored.
TEST_F(Emu_session, a_log_file_has_a_side_file_with_its_settings) {
    start_board();
    ASSERT_EQ(vane("-d " + link() + " set --channels magx,accy,yaw --range 4g --rate 123").status,
              0);
    Result log = vane("-d " + link() + " log -n 50 -o run.csv");
    ASSERT_EQ(log.status, 0) << log.err;
    const std::string read_back = R"(
import csv, json
info = json.load(open("run.csv.json"))
rows = list(csv.DictReader(open(newline="", file="run.csv")))
assert list(rows[0].keys()) == info["columns"], (rows[0], info["columns"])
assert all(None not in row and None not in row.values() for row in rows)
s = info["settings"]
print(len(rows), info["frames"], s["rate"], s["range"], info["settings_word"])
)";
    std::ofstream(dir / "read_back.py") << read_back;
    Result python = run("/usr/bin/python3 read_back.py");
    ASSERT_EQ(python.status, 0) << python.err;
    stop_board(); // the flash file is complete once the board is off
    std::ifstream flash(dir / "flash.bin", std::ios::binary);
    flash.seekg(0x7C000);
    uint8_t b[4] = {};
    flash.read(reinterpret_cast<char*>(b), 4);
    char word[16];
    std::snprintf(word, sizeof word, "0x%08X",
                  static_cast<unsigned>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24));
    EXPECT_EQ(python.out, "50 binary 123 4g " + std::string(word) + "\n");
}

// The chip's boot loader on UART0 (--isp holds the boot pin low), as it
// waits for its handshake and once a flasher has made it: vane says where
// the board is, and leaves the waiting loader waiting.
TEST_F(Emu_session, a_board_in_its_boot_loader_is_named_as_such) {
    start_board({"--isp"}, "pty:" + link0());
    for (int i = 0; i < 500 && !fs::exists(link0()); ++i) {
        usleep(10000); // waiting for another process to create the link
    }
    const std::string in_loader = "vane: the board on " + link0() +
                                  " is in its boot loader, not running its firmware (it answers "
                                  "\"?\" with \"Synchronized\"): reset it";
    for (int round = 0; round < 2; ++round) {
        Result r = vane("-d " + link0() + " settings", 2);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with(in_loader)) << round << ": " << r.err;
    }
    // The handshake, as a flasher makes it.
    int fd = ::open(link0().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    std::string heard;
    auto say = [&](std::string_view text, std::string_view until) {
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        char buffer[256];
        pollfd p{fd, POLLIN, 0};
        while (heard.find(until) == std::string::npos && ::poll(&p, 1, 10000) > 0) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            heard.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        }
    };
    say("?", "Synchronized\r\n");
    say("Synchronized\r\n", "OK\r\n");
    heard.clear();
    say("12000\r\n", "OK\r\n");
    ::close(fd);
    ASSERT_EQ(heard, "12000\r\nOK\r\n");
    Result r = vane("-d " + link0() + " settings", 2);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is in its boot loader, not running its firmware (it echoes each key and "
                         "answers \"?\" with return code 1)"),
              std::string::npos)
        << r.err;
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
        {"-d " + link() + " set --rate 5",
         "vane: --rate must be a whole number from 10 to 2047 Hz (not '5')\n"},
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
        {"-d " + link() + " set --rate fast",
         "vane: --rate must be a whole number from 10 to 2047 Hz (not 'fast')\n"},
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
