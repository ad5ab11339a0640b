// Whole sessions: the `vane` program against the real board image running in
// vane-emu, over the emulator's pty. The board's default port is Bluetooth,
// so the sessions use UART1 (bytes there during start-up wait in its
// receiver, whereas a byte on UART0 would land in the boot window).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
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
        {"-d " + link() + " -d " + link() + " settings",
         "vane: only log takes several devices (see vane --help)\n"},
        {"-d " + link() + " -d " + link() + " log --mqtt mqtt://127.0.0.1:1 --board b",
         "vane: only log takes several devices (see vane --help)\n"},
        {"dashboard --mqtt mqtt://127.0.0.1:1",
         "vane: --mqtt URL needs --board NAME (see vane dashboard --help)\n"},
        {"log --mqtt mqtt://127.0.0.1:1",
         "vane: --mqtt URL needs --board NAME (see vane log --help)\n"},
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

// Calibration, units and orientation over the real line. The board's own
// errors are read back from the emulator (--show-board-errors), and the live
// calibration of a tumbling board must find them within bounds generous
// enough for noise and quantisation but far inside the errors' own spread,
// so that a fit that does nothing, or gets a sign or an axis wrong, fails.
class Motion_session : public Emu_session {
  protected:
    static nlohmann::json board_errors(int seed) {
        std::string cmd = std::string(VANE_EMU) + " --board-seed " + std::to_string(seed) +
                          " --show-board-errors";
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
        std::string text;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, p.get())) > 0;) {
            text.append(buffer, n);
        }
        return nlohmann::json::parse(text);
    }
    // A sensor axis' offset at power-up in millivolts, its slow drift included.
    static double offset_mv(const nlohmann::json& sensor, int axis) {
        double phase = sensor["drift_phase_deg"][axis].get<double>() * M_PI / 180;
        return sensor["offset_mv"][axis].get<double>() +
               sensor["drift_mv"][axis].get<double>() * std::sin(phase);
    }
    // How far from its offset without drift a sensor axis' drift can take it.
    static double drift_mv(const nlohmann::json& sensor, int axis) {
        return sensor["drift_mv"][axis].get<double>();
    }
};

TEST_F(Motion_session, live_calibration_of_a_tumbling_board_recovers_its_errors) {
    start_board({"--motion", "tumble:5", "--board-seed", "7"});
    ASSERT_EQ(vane("-d " + link() + " set --channels all --rate 100").status, 0);
    Result cal = vane("-d " + link() + " calibrate --board b7 --seconds 90 -o cal.json");
    ASSERT_EQ(cal.status, 0) << cal.err;
    EXPECT_NE(cal.err.find("hold the board still"), std::string::npos) << cal.err;
    EXPECT_NE(cal.err.find("enough for a calibration"), std::string::npos) << cal.err;
    nlohmann::json c = nlohmann::json::parse(slurp(dir / "cal.json"));
    nlohmann::json truth = board_errors(7);
    EXPECT_EQ(c["board"], "b7");
    EXPECT_EQ(c["range"], "1.5g");
    EXPECT_GE(c["accelerometer"]["poses"].get<int>(), 6);
    // The profile's axes: accelerometer and magnetometer channel k along
    // board axis k; the rate channels pitch, roll, yaw along y, x, z.
    constexpr int rate_axis[] = {1, 0, 2};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE("axis " + std::to_string(k));
        const auto& acc = truth["accelerometer"];
        EXPECT_NEAR(c["accelerometer"]["offset"][k].get<double>(), offset_mv(acc, k) / 800, 0.005);
        EXPECT_NEAR(c["accelerometer"]["matrix"][k][k].get<double>() *
                        acc["axes"][k][k].get<double>(),
                    1.0, 0.01);
        const auto& gyro = truth["gyroscope"];
        int b = rate_axis[k];
        EXPECT_NEAR(c["gyroscope"]["offset"][b].get<double>(), offset_mv(gyro, k) / 3.3, 1.0);
        EXPECT_NEAR(c["gyroscope"]["matrix"][b][b].get<double>() * gyro["axes"][k][k].get<double>(),
                    1.0, 0.03);
        const auto& mag = truth["magnetometer"];
        double hard = 0;
        for (int j = 0; j < 3; ++j) {
            hard += mag["axes"][k][j].get<double>() * truth["hard_iron_ut"][j].get<double>();
        }
        EXPECT_NEAR(c["magnetometer"]["offset"][k].get<double>(), hard + offset_mv(mag, k) / 20,
                    1.5);
    }

    // Offline from a log of the same board: the same errors, near enough.
    ASSERT_EQ(vane("-d " + link() + " log --seconds 30 -o tumble.csv").status, 0);
    Result from = vane("calibrate --from tumble.csv --board b7 -o from.json");
    ASSERT_EQ(from.status, 0) << from.err;
    nlohmann::json f = nlohmann::json::parse(slurp(dir / "from.json"));
    for (int k = 0; k < 3; ++k) {
        // Later by however long the live calibration took: the slow drift
        // has moved the offsets somewhere within its swing.
        const auto& acc = truth["accelerometer"];
        const auto& gyro = truth["gyroscope"];
        EXPECT_NEAR(f["accelerometer"]["offset"][k].get<double>(),
                    acc["offset_mv"][k].get<double>() / 800, drift_mv(acc, k) / 800 + 0.003);
        EXPECT_NEAR(f["gyroscope"]["offset"][rate_axis[k]].get<double>(),
                    gyro["offset_mv"][k].get<double>() / 3.3, drift_mv(gyro, k) / 3.3 + 0.3);
    }
    std::ofstream(dir / "short.csv") << "counter,host_time,magx\n0,1.0,512\n";
    Result wrong = vane("calibrate --from short.csv -o never.json");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(std::count(wrong.err.begin(), wrong.err.end(), '\n'), 1) << wrong.err;
    EXPECT_FALSE(fs::exists(dir / "never.json"));

    // The calibration is applied when given, and refused for another board
    // by name unless forced; a malformed file is one line.
    Result other = vane("-d " + link() + " log --units --calibration cal.json --board b8 -n 5");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("made for board \"b7\", not \"b8\""), std::string::npos) << other.err;
    Result forced =
        vane("-d " + link() + " log --units --calibration cal.json --board b8 --force -n 5");
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("calibrated by cal.json"), std::string::npos) << forced.err;
    std::ofstream(dir / "bad.json") << "{\"vane_calibration\": 1, \"board\": \"b7\"";
    Result bad = vane("-d " + link() + " log --units --calibration bad.json -n 5");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_NE(bad.err.find("bad.json: not JSON"), std::string::npos) << bad.err;
}

TEST_F(Motion_session, live_calibration_at_two_counts_of_noise_gets_the_pose_back) {
    // A board noisier than the profile the host reads: two counts rms on
    // every channel (a count is 4.03 mg at 1.5 g, 0.977 deg/s, 0.161 uT).
    nlohmann::json noisy = nlohmann::json::parse(slurp(VANE_PROFILE));
    noisy["accelerometer"]["noise_mg_rms"] = 8.06;
    noisy["gyroscope"]["noise_dps_rms"] = 1.95;
    noisy["magnetometer"]["noise_ut_rms"] = 0.32;
    std::ofstream(dir / "noisy.json") << noisy.dump();
    const std::vector<std::string> board{"--board-seed", "3", "--sensor-profile",
                                         (dir / "noisy.json").string()};
    std::vector<std::string> tumbling{"--motion", "tumble"};
    tumbling.insert(tumbling.end(), board.begin(), board.end());
    start_board(tumbling);
    ASSERT_EQ(vane("-d " + link() + " set --channels all --rate 100").status, 0);
    Result cal = vane("-d " + link() + " calibrate --board b3 --poses 8 --seconds 120 -o cal.json");
    ASSERT_EQ(cal.status, 0) << cal.err;
    EXPECT_NE(cal.err.find("more still poses"), std::string::npos) << cal.err;
    EXPECT_NE(cal.err.find("enough for a calibration"), std::string::npos) << cal.err;
    nlohmann::json c = nlohmann::json::parse(slurp(dir / "cal.json"));
    EXPECT_GE(c["accelerometer"]["poses"].get<int>(), 8);
    stop_board();

    // The same board held in a pose: the calibrated orientation is the pose.
    std::vector<std::string> posed{"--motion", "still:30,20,40"};
    posed.insert(posed.end(), board.begin(), board.end());
    start_board(posed);
    Result log = vane("-d " + link() + " log --units --orientation --calibration cal.json " +
                      "--board b3 -n 400");
    ASSERT_EQ(log.status, 0) << log.err;
    std::istringstream lines(log.out);
    std::string line;
    std::vector<std::vector<double>> rows;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::vector<double> v;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, ',');) {
            v.push_back(std::stod(f));
        }
        ASSERT_EQ(v.size(), 20u) << line;
        rows.push_back(v);
    }
    ASSERT_GE(rows.size(), 400u);
    // The last second's mean, against the noise.
    std::vector<double> mean(20, 0.0);
    for (size_t i = rows.size() - 100; i < rows.size(); ++i) {
        for (size_t k = 0; k < 20; ++k) {
            mean[k] += rows[i][k] / 100;
        }
    }
    EXPECT_NEAR(std::hypot(mean[5], mean[6], mean[7]), 1.0, 0.005);
    EXPECT_NEAR(mean[15], 30, 1.0);
    EXPECT_NEAR(mean[16], 20, 1.0);
    // The faces fix the magnetometer's turn against the board; without it
    // this board's yaw was 1.4 degrees out here.
    EXPECT_NEAR(mean[17], 40, 1.0);
}

TEST_F(Motion_session, units_and_orientation_under_a_still_pose_give_the_pose) {
    // A board without errors of its own, so nominal units are exact but for
    // noise and the converter's step.
    std::ofstream(dir / "ideal.json") << R"({
      "accelerometer": {"offset_mv": [0,0,0], "axes": [[1,0,0],[0,1,0],[0,0,1]],
        "drift_mv": [0,0,0], "drift_period_s": [1,1,1], "drift_phase_deg": [0,0,0]},
      "gyroscope": {"offset_mv": [0,0,0], "axes": [[1,0,0],[0,1,0],[0,0,1]],
        "drift_mv": [0,0,0], "drift_period_s": [1,1,1], "drift_phase_deg": [0,0,0]},
      "magnetometer": {"offset_mv": [0,0,0], "axes": [[1,0,0],[0,1,0],[0,0,1]],
        "drift_mv": [0,0,0], "drift_period_s": [1,1,1], "drift_phase_deg": [0,0,0]},
      "hard_iron_ut": [0,0,0], "soft_iron": [[1,0,0],[0,1,0],[0,0,1]],
      "xy_polarity_at_power_up": 1})";
    start_board({"--motion", "still:30,20,40", "--board-errors", (dir / "ideal.json").string()});
    ASSERT_EQ(vane("-d " + link() + " set --channels all --rate 100").status, 0);
    Result log = vane("-d " + link() + " log --units --orientation -n 300");
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_NE(log.err.find("nominal units"), std::string::npos) << log.err;
    std::istringstream lines(log.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "counter,host_time,magx_uT,magy_uT,magz_uT,accx_g,accy_g,accz_g,pitch_dps,"
                    "roll_dps,yaw_dps,qw,qx,qy,qz,roll_deg,pitch_deg,yaw_deg,flags,frame_time");
    std::string last;
    while (std::getline(lines, line)) {
        last = line;
    }
    std::vector<double> v;
    std::istringstream fields(last);
    for (std::string f; std::getline(fields, f, ',');) {
        v.push_back(std::stod(f));
    }
    ASSERT_EQ(v.size(), 20u) << last;
    EXPECT_NEAR(std::hypot(v[5], v[6], v[7]), 1.0, 0.02);
    EXPECT_NEAR(std::hypot(v[2], v[3], v[4]), 48.0, 1.5);
    // The pose as the emulator names it: each angle the same way as the
    // rate about its axis.
    EXPECT_NEAR(v[15], 30, 1.5);
    EXPECT_NEAR(v[16], 20, 1.5);
    EXPECT_NEAR(v[17], 40, 2.5);
    // Past the first second, still: learning the rate offsets, every
    // reading used.
    EXPECT_EQ(v[18], 8) << last;
}

TEST_F(Motion_session, a_live_calibration_refuses_fewer_channels_and_ctrl_c_abandons_it) {
    start_board({"--motion", "tumble:5"});
    ASSERT_EQ(vane("-d " + link() + " set --channels magx,accz --rate 100").status, 0);
    Result refused = vane("-d " + link() + " calibrate -o " + (dir / "cal.json").string());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "vane: calibration needs all nine channels; the board sends magx,accz "
                           "(vane set --channels all)\n");
    ASSERT_EQ(vane("-d " + link() + " set --channels all").status, 0);
    std::string command = "cd " + dir.string() + " && (sh -c 'echo $$ >pid; exec " +
                          std::string(VANE_TOOL) + " -d " + link() +
                          " calibrate -o cal.json' >calibrate.out 2>calibrate.err; echo $? >rc) &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 400 && slurp(dir / "calibrate.err").find("poses") == std::string::npos;
         ++i) {
        usleep(25000);
    }
    ASSERT_NE(slurp(dir / "calibrate.err").find("poses"), std::string::npos)
        << "the calibration never got going: " << slurp(dir / "calibrate.err");
    ASSERT_EQ(kill(std::stoi(slurp(dir / "pid")), SIGINT), 0);
    for (int i = 0; i < 600 && !fs::exists(dir / "rc"); ++i) {
        usleep(50000);
    }
    EXPECT_EQ(slurp(dir / "rc"), "1\n");
    std::string err = slurp(dir / "calibrate.err");
    EXPECT_NE(err.find("vane: calibration abandoned; nothing written\n"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "cal.json"));
    // The run was stopped: the board answers its menu.
    EXPECT_EQ(vane("-d " + link() + " settings").status, 0);
}

TEST_F(Motion_session, a_live_calibration_that_loses_the_line_writes_nothing) {
    start_board({"--motion", "tumble:5"});
    ASSERT_EQ(vane("-d " + link() + " set --channels all --rate 100").status, 0);
    // In the background, while the board goes away under it.
    std::string command = "cd " + dir.string() + " && (" + std::string(VANE_TOOL) + " -d " +
                          link() +
                          " calibrate -o cal.json >calibrate.out 2>calibrate.err; echo $? >rc) &";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 400 && slurp(dir / "calibrate.err").find("poses") == std::string::npos;
         ++i) {
        usleep(25000);
    }
    ASSERT_NE(slurp(dir / "calibrate.err").find("poses"), std::string::npos)
        << "the calibration never got going: " << slurp(dir / "calibrate.err");
    stop_board();
    for (int i = 0; i < 600 && !fs::exists(dir / "rc"); ++i) {
        usleep(50000);
    }
    EXPECT_EQ(slurp(dir / "rc"), "1\n");
    std::string err = slurp(dir / "calibrate.err");
    EXPECT_NE(err.find("no calibration written"), std::string::npos) << err;
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().filename().string().find("cal.json"), std::string::npos)
            << entry.path() << " left behind";
    }
}
