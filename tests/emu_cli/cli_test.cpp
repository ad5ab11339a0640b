// vane-emu as a user runs it: a separate process, its exit status and its
// one-line messages, the flash file it leaves, and its serial endpoints.
// Every wait for the program has a deadline; none is a timing assertion.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emu/control.h"
#include "emu_cli/emu_process.h"
#include "support/board_texts.h"
#include "support/files.h"
#include "support/stored_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using emu_process::deadline;
using emu_process::elf;
using emu_process::Emu;
using emu_process::free_tcp_port;
using emu_process::image_dir;
using emu_process::read_until;
using emu_process::Temp_dir;
const std::string& menu_end = support::main_screen_end;

TEST(Image, is_built) {
    ASSERT_TRUE(fs::exists(elf)) << elf << " is missing: build the image first (make image)";
}

struct Error_case {
    const char* name;
    std::vector<std::string> args; // "{dir}" stands for the test's folder
    const char* message;           // a regex the one line must match
};

TEST(Errors, each_is_one_line_and_non_zero_exit) {
    Temp_dir dir;
    std::string bin = support::read_text(image_dir + "/vane.bin");
    ASSERT_GT(bin.size(), 32u);
    bin[4] ^= 0x01; // inside the vector table: the checksum no longer holds
    support::write_text(dir.path / "broken.bin", bin);
    std::string short_flash(1000, '\xff');
    support::write_text(dir.path / "short.flash", short_flash);
    support::write_text(dir.path / "ten.bin", bin.substr(0, 10));
    fs::create_symlink(dir.path / "gone.flash", dir.path / "dangling.flash");

    const std::vector<Error_case> cases{
        {"broken checksum",
         {"--fast", "{dir}/broken.bin"},
         "^vane-emu: .*broken\\.bin: vector checksum is 0x[0-9A-F]{8}, not 0: the boot loader "
         "would not start it; fill word 0x14 \\(make image does\\)$"},
        {"truncated flash file", {"--fast", "--flash", "{dir}/short.flash", elf}, "short\\.flash"},
        {"unknown option", {"--bogus", elf}, "--bogus"},
        {"missing image", {"--fast", "{dir}/absent.elf"}, "absent\\.elf"},
        {"no image", {"--fast"}, "IMAGE"},
        {"bad endpoint", {"--uart0", "tcp:99999", elf}, "uart0.*65535"},
        {"bad sensor name", {"--sensor", "nose=const:5", elf}, "nose=const:5"},
        {"bad sensor source", {"--sensor", "magx=wobble", elf}, "magx=wobble"},
        {"bad bt value", {"--bt", "maybe", elf}, "maybe"},
        // Numbers: a short line naming the option, never the range of a double.
        {"zero cpi", {"--cpi", "0", elf}, "^vane-emu: --cpi: .{1,80}$"},
        {"negative cpi", {"--cpi", "-1", elf}, "^vane-emu: --cpi: .{1,80}$"},
        {"nan cpi", {"--cpi", "nan", elf}, "^vane-emu: --cpi: .{1,80}$"},
        {"infinite cpi", {"--cpi", "inf", elf}, "^vane-emu: --cpi: .{1,80}$"},
        {"zero seconds", {"--fast", "--for", "0", elf}, "^vane-emu: --for: .{1,80}$"},
        {"nan seconds", {"--fast", "--for", "nan", elf}, "^vane-emu: --for: .{1,80}$"},
        {"endless seconds", {"--fast", "--for", "1e300", elf}, "^vane-emu: --for: .{1,80}$"},
        {"zero ahead", {"--ahead", "0", elf}, "^vane-emu: --ahead: .{1,80}$"},
        {"ahead past a tenth of a second", {"--ahead", "101", elf}, "^vane-emu: --ahead: .{1,80}$"},
        {"stdio twice", {"--uart0", "stdio", "--uart1", "stdio", elf}, "stdio"},
        {"negative jitter", {"--line-jitter", "-1", elf}, "^vane-emu: --line-jitter -1: .{1,80}$"},
        {"jitter seed not a number", {"--line-jitter", "5,x", elf}, "--line-jitter 5,x"},
        {"jitter past its end", {"--line-jitter", "5ms", elf}, "--line-jitter 5ms"},
        // Found before the run, not after it (--stats would add lines).
        {"flash in a missing folder",
         {"--fast", "--for", "1", "--uart0", "none", "--uart1", "none", "--stats", "--flash",
          "{dir}/absent/board.flash", elf},
         "absent/board\\.flash"},
        {"endless image", {"--fast", "/dev/zero"}, "/dev/zero"},
        {"endless flash file", {"--fast", "--flash", "/dev/zero", elf}, "/dev/zero"},
        {"flash on a dangling link",
         {"--fast", "--flash", "{dir}/dangling.flash", elf},
         "dangling\\.flash: a symbolic link to .*/gone\\.flash, which does not exist"},
        {"ten-byte binary", {"--fast", "{dir}/ten.bin"}, "ten\\.bin: .*10 bytes"},
        // A trace that cannot be written ends the run rather than cutting it short unsaid.
        {"trace on a full disk",
         {"--fast", "--for", "1", "--uart0", "none", "--uart1", "none", "--trace", "/dev/full",
          elf},
         "^vane-emu: /dev/full: cannot write the trace: No space left on device$"},
    };
    for (const Error_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (auto at = a.find("{dir}"); at != std::string::npos) {
                a.replace(at, 5, dir.path.string());
            }
            args.push_back(a);
        }
        Emu emu(args);
        EXPECT_EQ(emu.finish(), 1);
        const std::string& err = emu.err();
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_TRUE(std::regex_search(err.substr(0, err.size() - 1), std::regex(c.message))) << err;
    }
    EXPECT_EQ(support::read_text(dir.path / "short.flash"), short_flash)
        << "a bad flash file was replaced";
    EXPECT_FALSE(fs::exists(dir.path / "gone.flash")) << "made through the dangling link";
}

// Without IMAGE the board boots what the flash file holds: an image programmed
// earlier runs; a blank file keeps the board in its boot loader, said in one
// line, where nothing happens without a host.
TEST(Flash_file, without_an_image_the_board_boots_what_the_file_holds) {
    Temp_dir dir;
    std::string flash = support::read_text(image_dir + "/vane.bin");
    flash.resize(512 * 1024, '\xff');
    support::write_text(dir.path / "programmed.flash", flash);
    struct Case {
        const char* file;
        const char* says; // a regex for the whole of stderr
    };
    const Case cases[] = {
        {"programmed.flash", "^vane-emu: virtual time 1\\.500000 s [^\\n]*\\n[\\s\\S]*uart0: board "
                             "sent [1-9][0-9]* bytes"},
        {"blank.flash",
         "^vane-emu: flash holds no image the boot loader starts \\(vector checksum 0xFFFFFFF8, "
         "not 0\\): the board waits in its serial boot loader on UART0\\n"
         "vane-emu: virtual time 1\\.500000 s \\(88473600 cycles\\), 0 instructions\\n[\\s\\S]*"
         "uart0: board sent 0 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Long enough for the first save's erase to end on either engine.
        Emu emu({"--fast", "--for", "1.5", "--uart0", "none", "--uart1", "none", "--stats",
                 "--flash", (dir.path / c.file).string()});
        EXPECT_EQ(emu.finish(), 0) << emu.err();
        EXPECT_TRUE(std::regex_search(emu.err(), std::regex(c.says))) << emu.err();
    }
}

TEST(Flash_file, blank_first_boot_stores_the_default_and_the_next_boot_keeps_it) {
    Temp_dir dir;
    fs::path flash = dir.path / "board.flash";
    fs::path trace = dir.path / "trace.jsonl";
    std::vector<std::string> args{"--fast",  "--for",        "2",       "--uart0",      "none",
                                  "--uart1", "none",         "--flash", flash.string(), "--stats",
                                  "--trace", trace.string(), elf};
    {
        Emu emu(args);
        ASSERT_EQ(emu.finish(), 0) << emu.err();
        EXPECT_NE(emu.err().find("vane-emu: virtual time 2.000000 s"), std::string::npos)
            << emu.err();
        EXPECT_NE(emu.err().find("stack high-water"), std::string::npos);
    }
    std::string first = support::read_text(flash);
    ASSERT_EQ(first.size(), 512u * 1024);
    EXPECT_EQ(support::stored_word(first), 0x018640FFu);
    std::string first_trace = support::read_text(trace);
    EXPECT_NE(first_trace.find("\"iap\""), std::string::npos) << "the blank boot saved nothing?";

    Emu again(args);
    ASSERT_EQ(again.finish(), 0) << again.err();
    EXPECT_EQ(support::read_text(flash), first);
    // Every event is one JSON object on its own line with its cycle; the
    // second boot found its settings and wrote no flash.
    std::ifstream lines(trace);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(line.starts_with("{") && line.ends_with("}")) << line;
        EXPECT_NE(line.find("\"cycle\":"), std::string::npos) << line;
        EXPECT_EQ(line.find("\"iap\""), std::string::npos) << line;
    }
    EXPECT_GT(count, 0);
}

// The default settings talk on the Bluetooth port and wait for its status:
// a client attaching raises it, so a space then opens the menu there.
void expect_menu_over(int fd) {
    ASSERT_EQ(write(fd, " ", 1), 1);
    std::string got = read_until(fd, menu_end);
    EXPECT_NE(got.find("Vane V4 setup, version 1.0\r\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find(menu_end), std::string::npos) << got;
}

// A client on vane-emu's UART1 at tcp:PORT (the default settings' port).
int connect_tcp(Emu& emu, int port) {
    if (emu.wait_line(std::regex("uart1 listening on 127\\.0\\.0\\.1:" + std::to_string(port)))
            .empty()) {
        ADD_FAILURE() << emu.err();
        return -1;
    }
    int s = emu_process::connect_tcp(port);
    EXPECT_GE(s, 0) << "no connection to port " << port;
    return s;
}

std::string say_and_read(int fd, std::string_view key, std::string_view until) {
    EXPECT_EQ(write(fd, key.data(), key.size()), ssize_t(key.size()));
    return read_until(fd, until);
}

// vane-emu unpaced on `flash` with a client on UART1 that has seen the main
// menu, so the board has booted (and saved the defaults on a blank flash).
struct Booted_board {
    int port = free_tcp_port();
    Emu emu;
    int client = -1;
    std::string menu;
    explicit Booted_board(const std::string& flash)
        : emu({"--fast", "--uart0", "none", "--uart1", "tcp:" + std::to_string(port), "--flash",
               flash, elf}) {
        client = connect_tcp(emu, port);
        menu = say_and_read(client, " ", menu_end);
        EXPECT_NE(menu.find(menu_end), std::string::npos) << emu.err();
    }
    ~Booted_board() { close(client); }
};

// The board said "Exiting..." after the save: the settings are in the file,
// whatever happens to the emulator then.
TEST(Flash_file, an_acknowledged_save_survives_kill_9) {
    Temp_dir dir;
    std::string flash = (dir.path / "board.flash").string();
    {
        Booted_board board(flash);
        EXPECT_NE(board.menu.find("curerntly binary"), std::string::npos);
        EXPECT_NE(say_and_read(board.client, "2", menu_end).find("curerntly ASCII"),
                  std::string::npos);
        EXPECT_NE(say_and_read(board.client, "9", "Exiting...").find("Exiting..."),
                  std::string::npos);
        board.emu.signal(SIGKILL);
        EXPECT_EQ(board.emu.finish(), 128 + SIGKILL);
    }
    Booted_board again(flash);
    EXPECT_NE(again.menu.find("curerntly ASCII"), std::string::npos) << again.emu.err();
}

TEST(Flash_file, a_second_emulator_is_refused_and_the_first_keeps_its_file) {
    Temp_dir dir;
    std::string flash = (dir.path / "board.flash").string();
    Booted_board first(flash);
    Emu second(
        {"--fast", "--for", "1", "--uart0", "none", "--uart1", "none", "--flash", flash, elf});
    EXPECT_EQ(second.finish(), 1);
    EXPECT_TRUE(std::regex_search(
        second.err(), std::regex("^vane-emu: .*board\\.flash: in use by another emulator "
                                 "\\(vane-emu, process [0-9]+\\); .*\n$")))
        << second.err();
    first.emu.signal(SIGTERM);
    EXPECT_EQ(first.emu.finish(), 0) << first.emu.err();
    std::string kept = support::read_text(flash);
    ASSERT_EQ(kept.size(), 512u * 1024);
    EXPECT_EQ(support::stored_word(kept), support::default_word);
}

// Two emulators on a flash file that does not exist yet: the first creates it
// and is held between creating and locking it (its flock waits, preloaded),
// the second starts as soon as the file's name appears. The second must find
// the file in use, never short; the file ends whole, with nothing beside it.
TEST(Flash_file, a_file_being_created_is_in_use_and_never_short) {
    Temp_dir dir;
    fs::path flash = dir.path / "board.flash";
    Emu first(
        {"--uart0", "none", "--uart1", "none", "--flash", flash.string(), elf},
        {std::string("LD_PRELOAD=") + VANE_SLOW_FLOCK, "ASAN_OPTIONS=verify_asan_link_order=0"});
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!fs::exists(flash) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(fs::exists(flash)) << first.err();
    Emu second({"--fast", "--for", "1", "--uart0", "none", "--uart1", "none", "--flash",
                flash.string(), elf});
    EXPECT_EQ(second.finish(), 1);
    EXPECT_TRUE(
        std::regex_search(second.err(), std::regex("board\\.flash: in use by another emulator")))
        << second.err();
    first.signal(SIGTERM);
    EXPECT_EQ(first.finish(), 0) << first.err();
    EXPECT_EQ(fs::file_size(flash), 512u * 1024);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

// A write the file cannot take (here a file-size limit below the settings
// sector, as a full disk would) stops the board inside the save, before the
// call returns, and names the file.
TEST(Flash_file, a_write_that_fails_stops_the_board_before_it_acknowledges) {
    Temp_dir dir;
    fs::path flash = dir.path / "board.flash";
    support::write_text(flash, std::string(512 * 1024, '\xff'));
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit low = old;
    low.rlim_cur = 0x7C000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    Emu emu({"--fast", "--for", "2", "--uart0", "none", "--uart1", "none", "--flash",
             flash.string(), elf});
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(emu.finish(), 2);
    EXPECT_TRUE(std::regex_search(emu.err(), std::regex("board\\.flash: cannot write the flash: "
                                                        "File too large")))
        << emu.err();
    EXPECT_EQ(support::stored_word(support::read_text(flash)), 0xFFFFFFFFu);
}

// A full dump as an image would program over the saved settings: refused
// with one line unless asked for, and the flash file keeps them.
TEST(Flash_file, an_image_over_the_settings_sector_is_refused_unless_asked_for) {
    Temp_dir dir;
    std::string dump = support::read_text(image_dir + "/vane.bin");
    dump.resize(512 * 1024, '\xff');
    support::write_text(dir.path / "dump.bin", dump);
    std::string flash = (dir.path / "board.flash").string();
    std::vector<std::string> args{
        "--fast",  "--for", "2",       "--uart0", "none",
        "--uart1", "none",  "--flash", flash,     (dir.path / "dump.bin").string()};
    Emu first(args);
    EXPECT_EQ(first.finish(), 1);
    EXPECT_TRUE(std::regex_search(
        first.err(), std::regex("^vane-emu: .*dump\\.bin: the binary of 524288 bytes reaches the "
                                "settings sector at 0x7C000, .*--overwrite-settings.*\n$")))
        << first.err();
    EXPECT_FALSE(fs::exists(flash)) << "refused before the flash file was touched";
    args.insert(args.begin(), "--overwrite-settings");
    Emu second(args);
    EXPECT_EQ(second.finish(), 0) << second.err();
    EXPECT_EQ(support::stored_word(support::read_text(flash)), support::default_word)
        << "erased, then the defaults";
}

// A cut inside the blank board's first save (its erase runs from about 0.58
// to 0.98 s on Unicorn, 0.79 to 1.19 s on the interpreter, whose busy waits
// take longer): the power comes back, the board finds the sector still blank
// and stores its defaults again.
TEST(Flash_file, a_power_cut_in_a_save_comes_back_and_saves_again) {
    Temp_dir dir;
    fs::path flash = dir.path / "board.flash";
    fs::path trace = dir.path / "trace.jsonl";
    Emu emu({"--fast", "--for", "3", "--uart0", "none", "--uart1", "none", "--flash",
             flash.string(), "--power-cut-at", "0.9", "--trace", trace.string(), elf});
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    EXPECT_EQ(emu.err(), "vane-emu: power cut at 0.900000 s; power back on\n");
    std::string events = support::read_text(trace);
    size_t cut = events.find("\"event\":\"power_cut\"");
    ASSERT_NE(cut, std::string::npos);
    size_t erase = events.rfind("\"command\":[52,26,26,58982,0]", cut);
    ASSERT_NE(erase, std::string::npos);
    EXPECT_GT(events.find("\"event\":\"iap_end\"", erase), cut) << "the erase never returned";
    EXPECT_NE(events.find("\"command\":[52,26,26,58982,0]", cut), std::string::npos)
        << "saved again after the cut";
    EXPECT_EQ(support::stored_word(support::read_text(flash)), support::default_word);
}

TEST(Flash_file, each_stop_signal_ends_the_run_cleanly) {
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Temp_dir dir;
        std::string flash = (dir.path / "board.flash").string();
        Booted_board board(flash);
        board.emu.signal(sig);
        EXPECT_EQ(board.emu.finish(), 0) << board.emu.err();
        EXPECT_NE(board.emu.err().find("stopped by SIG"), std::string::npos) << board.emu.err();
        EXPECT_EQ(support::stored_word(support::read_text(flash)), support::default_word);
    }
}

// A clean stop (each stop signal, and the console's Ctrl-] q) while the board
// is inside its save, between the erase and the copy, with the sector blank:
// paced, the erase's 400 ms pass on the wall clock too, and the stop comes
// then. The save finishes before the run ends; the settings are in the file.
TEST(Flash_file, a_clean_stop_inside_a_save_lets_the_save_finish) {
    struct Stop {
        const char* name;
        int sig; // 0: the console's quit keys
    };
    const Stop stops[] = {
        {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"Ctrl-] q", 0}};
    // The settings word as the file holds it, read alone: looked at every millisecond.
    auto word_on_disk = [](const fs::path& flash) {
        std::ifstream in(flash, std::ios::binary);
        in.seekg(0x7C000);
        uint8_t bytes[4] = {};
        in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
        return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24);
    };
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        // A machine too busy to look within the erase's 400 ms misses the
        // moment; that run proves nothing and is made again.
        bool inside = false;
        for (int run = 0; run < 3 && !inside; ++run) {
            Temp_dir dir;
            fs::path flash = dir.path / "board.flash";
            // A word whose top byte reads erased: the board stores its defaults at start-up.
            std::vector<uint8_t> bytes(512 * 1024, 0xFF);
            support::store_word(bytes, 0xFF000000);
            support::write_text(flash, std::string(bytes.begin(), bytes.end()));
            std::vector<std::string> args{"--uart0", "none",         "--uart1", "none",
                                          "--flash", flash.string(), elf};
            if (stop.sig == 0) {
                args.insert(args.begin(), "--console");
            }
            Emu emu(args, {}, stop.sig == 0);
            auto end = std::chrono::steady_clock::now() + deadline;
            uint32_t word = 0xFF000000;
            while (word == 0xFF000000 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(1ms);
                word = word_on_disk(flash);
            }
            inside = word == 0xFFFFFFFFu;
            if (!inside) {
                continue;
            }
            if (stop.sig == 0) {
                emu.type("\x1dq");
            } else {
                emu.signal(stop.sig);
            }
            EXPECT_EQ(emu.finish(), 0) << emu.err();
            EXPECT_EQ(support::stored_word(support::read_text(flash)), support::default_word)
                << emu.err();
        }
        EXPECT_TRUE(inside) << "in three runs the stop never came between the erase and the copy";
    }
}

TEST(Endpoints, tcp_client_gets_the_menu) {
    // Paced far ahead of the wall clock, the key still gets in and is answered.
    const std::vector<std::string> ways[] = {{"--fast"}, {}, {"--ahead", "100"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.empty() ? "paced" : way[0]);
        int port = free_tcp_port();
        std::vector<std::string> args = way;
        args.insert(args.end(), {"--uart0", "none", "--uart1", "tcp:" + std::to_string(port), elf});
        Emu emu(args);
        int s = connect_tcp(emu, port);
        ASSERT_GE(s, 0);
        expect_menu_over(s);
        close(s);
        emu.signal(SIGTERM);
        EXPECT_EQ(emu.finish(), 0) << emu.err();
    }
}

// A paced run keeps to the wall clock however far ahead it may go, and ends
// as the wall clock reaches its end: also when that falls inside the first
// boot's save of its settings (on the interpreter it does), whose erase moves
// the board's time on by 400 ms at once.
TEST(Pacing, a_paced_second_takes_a_second_of_the_wall_clock) {
    Temp_dir dir;
    fs::path stored = dir.path / "stored.flash";
    std::vector<uint8_t> bytes(512 * 1024, 0xFF);
    support::store_word(bytes, support::default_word);
    support::write_text(stored, std::string(bytes.begin(), bytes.end()));
    struct Case {
        const char* ahead;
        bool erased;
    };
    for (const Case c : {Case{"4", false}, Case{"100", false}, Case{"4", true}}) {
        SCOPED_TRACE(std::string(c.ahead) + (c.erased ? " ms, erased flash" : " ms"));
        fs::path flash = c.erased ? dir.path / "erased.flash" : stored;
        auto start = std::chrono::steady_clock::now();
        Emu emu({"--ahead", c.ahead, "--for", "1", "--uart0", "none", "--uart1", "none", "--flash",
                 flash.string(), elf});
        EXPECT_EQ(emu.finish(), 0) << emu.err();
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    }
}

TEST(Endpoints, pty_path_is_printed_usable_and_its_link_removed_at_exit) {
    Temp_dir dir;
    fs::path link = dir.path / "board";
    Emu emu({"--fast", "--uart0", "none", "--uart1", "pty:" + link.string(), elf});
    std::string path = emu.wait_line(std::regex("^vane-emu: uart1 at (/dev/\\S+) \\("));
    ASSERT_NE(path, "") << emu.err();
    EXPECT_EQ(fs::read_symlink(link), path);
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    expect_menu_over(fd);
    close(fd);
    emu.signal(SIGTERM);
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// scripts/flash (what `make flash` runs) as a child: its exit status and
// everything it printed.
std::pair<int, std::string> flash_with_the_tool(const fs::path& port, const std::string& image,
                                                bool wipe) {
    setenv("VANE_IMAGE_CHECK", VANE_IMAGE_CHECK, 1);
    std::vector<std::string> args{VANE_FLASH_SCRIPT, port.string(), image};
    if (wipe) {
        args.push_back("wipe");
    }
    auto run = emu_process::run_to_end(VANE_FLASH_SCRIPT, std::move(args));
    return {run.status, run.output};
}

int open_raw(const fs::path& port) {
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << port;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Debian's lpc21isp against the emulated board's UART0: the board waits in
// its boot loader, the tool finds the part and writes the image, Go starts
// it. A first image onto a blank board, a second one (a .bin) over it with
// P0.14 held, then a wiped one: the settings sector survives the updates and
// goes back to the defaults only with the wipe.
TEST(Flashing, the_real_tool_programs_the_board_and_only_a_wipe_resets_the_settings) {
    Temp_dir dir;
    fs::path flash = dir.path / "board.flash", port0 = dir.path / "uart0",
             port1 = dir.path / "uart1";
    // The defaults but for the accelerometer range, 4g: the menu shows it.
    constexpr uint32_t settings = 0x018648FF;
    std::vector<uint8_t> blank(512 * 1024, 0xFF);
    support::store_word(blank, settings);
    support::write_text(flash, std::string(blank.begin(), blank.end()));
    std::string bin = support::read_text(image_dir + "/vane.bin");
    size_t version = bin.find("version 1.0");
    ASSERT_NE(version, std::string::npos);
    bin[version + 10] = '9';
    support::write_text(dir.path / "second.bin", bin);

    struct Step {
        const char* what;
        bool isp;
        std::string image;
        bool wipe;
        const char* waits; // the one line that says why the board is in its boot loader
        const char* heading;
        const char* range;
        uint32_t settings_after;
    };
    const char* held = "P0\\.14 held low at reset \\(--isp\\)";
    const Step steps[] = {
        {"hex onto a blank board", false, image_dir + "/vane.hex", false,
         "flash holds no image the boot loader starts \\(vector checksum 0x[0-9A-F]{8}, not 0\\)",
         "version 1.0", "sensitivity, currently 4g", settings},
        {"a second image, a .bin, over the first", true, (dir.path / "second.bin").string(), false,
         held, "version 1.9", "sensitivity, currently 4g", settings},
        {"wiped", true, image_dir + "/vane.hex", true, held, "version 1.0",
         "sensitivity, currently 1.5g", 0x018640FF},
        {"an ELF, sent as the binary it stands for", true, elf, false, held, "version 1.0",
         "sensitivity, currently 1.5g", 0x018640FF},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        std::vector<std::string> args{"--fast",
                                      "--flash",
                                      flash.string(),
                                      "--uart0",
                                      "pty:" + port0.string(),
                                      "--uart1",
                                      "pty:" + port1.string(),
                                      "--bt",
                                      "on"};
        if (step.isp) {
            args.push_back("--isp");
        }
        Emu emu(args);
        ASSERT_NE(
            emu.wait_line(std::regex(std::string("^vane-emu: ") + step.waits +
                                     ": the board waits in its serial boot loader on UART0$")),
            "")
            << emu.err();
        ASSERT_NE(emu.wait_line(std::regex("uart1 at")), "") << emu.err();

        auto [status, printed] = flash_with_the_tool(port0, step.image, step.wipe);
        EXPECT_EQ(status, 0) << printed;
        EXPECT_NE(printed.find("LPC2138, 512 kiB FLASH / 32 kiB SRAM (0x0002FF25)"),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("Download Finished and Verified correct"), std::string::npos)
            << printed;
        EXPECT_NE(emu.wait_line(std::regex("the boot loader's Go started the code, [0-9.]+ s "
                                           "after the host's first byte")),
                  "")
            << emu.err();

        // The new image runs, with the settings the sector holds, on the
        // Bluetooth port (UART0 would stop it in its boot window): a space
        // opens the menu, 9 leaves it, # streams frames, 'A' to 'Z', 22
        // bytes with the nine channels.
        int fd = open_raw(port1);
        ASSERT_EQ(write(fd, " ", 1), 1);
        std::string menu = read_until(fd, menu_end);
        EXPECT_NE(menu.find(std::string("Vane V4 setup, ") + step.heading), std::string::npos)
            << menu;
        EXPECT_NE(menu.find(step.range), std::string::npos) << menu;
        ASSERT_EQ(write(fd, "9#", 2), 2);
        std::string frames;
        size_t first = std::string::npos, second = std::string::npos;
        while (second == std::string::npos) {
            std::string more = read_until(fd, "ZA");
            if (more.empty()) {
                break;
            }
            frames += more;
            first = frames.find("ZA");
            second = frames.find("ZA", first + 1);
        }
        EXPECT_EQ(second - first, 22u) << frames;
        close(fd);
        emu.signal(SIGTERM);
        EXPECT_EQ(emu.finish(), 0) << emu.err();
        std::string after = support::read_text(flash);
        EXPECT_EQ(support::stored_word(after), step.settings_after);
        std::string image =
            support::read_text(step.image.ends_with(".bin") ? step.image : image_dir + "/vane.bin");
        EXPECT_EQ(after.substr(0, image.size()), image) << "the image in flash";
    }
}

// The options `--help` lists, without --help itself.
std::set<std::string> help_options(const std::string& help) {
    std::set<std::string> options;
    const std::regex line(R"(^  (?:-[a-zA-Z],)?(--[a-z0-9-]+))");
    std::istringstream lines(help);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line) && m[1] != "--help") {
            options.insert(m[1]);
        }
    }
    return options;
}

// The options the manual page describes: the first line after each .TP of
// its OPTIONS section (roff writes each - as \-), without --help.
std::set<std::string> man_options(const std::string& man) {
    size_t section = man.find("\n.SH OPTIONS\n");
    if (section == std::string::npos) {
        ADD_FAILURE() << "no OPTIONS section in vane-emu.1";
        return {};
    }
    std::set<std::string> options;
    const std::regex option(R"((\\-\\-[a-z0-9\\-]+|--[a-z0-9-]+))");
    std::istringstream lines(man.substr(section + 1));
    std::string text;
    std::getline(lines, text); // the heading
    bool term = false;
    while (std::getline(lines, text) && !text.starts_with(".SH")) {
        if (term) {
            for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
                std::string name = it->str();
                std::erase(name, '\\');
                options.insert(name);
            }
        }
        term = text == ".TP";
    }
    options.erase("--help"); // as help_options leaves it out
    return options;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += " " + name;
    }
    return text;
}

TEST(Help, lists_the_options_of_the_manual_page) {
    auto run = emu_process::run_to_end(VANE_EMU, {VANE_EMU, "--help"});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::set<std::string> help = help_options(run.output);
    const std::set<std::string> man =
        man_options(support::read_text(VANE_SOURCE_DIR "/packaging/man/vane-emu.1"));
    ASSERT_GT(help.size(), 10u) << run.output;
    std::vector<std::string> only_help, only_man;
    std::set_difference(help.begin(), help.end(), man.begin(), man.end(),
                        std::back_inserter(only_help));
    std::set_difference(man.begin(), man.end(), help.begin(), help.end(),
                        std::back_inserter(only_man));
    EXPECT_TRUE(only_help.empty()) << "in --help, missing from vane-emu.1:" << joined(only_help);
    EXPECT_TRUE(only_man.empty()) << "in vane-emu.1, unknown to --help:" << joined(only_man);
}

// A client on the control that vane-emu advertises for UART0's pty at
// `pts` (/dev/pts/N), found as scripts/flash finds it; -1 when there is none.
int connect_control(const std::string& pts) {
    std::ifstream advert(emu::Control::advert_path(pts));
    int port = 0;
    pid_t pid = 0;
    if (!(advert >> port >> pid) || pid <= 0) {
        return -1;
    }
    return emu_process::connect_tcp(port);
}

std::string say_line(int fd, const std::string& line) {
    return say_and_read(fd, line + "\n", "\n");
}

// `make flash` against a board that runs its image, with no --isp and no key:
// scripts/flash resets it into its boot loader through the emulator's control
// and lpc21isp writes the image. Then a client leaves the loader inside a
// write and vanishes; the next `make flash` resets it out of that the same way.
TEST(Flashing, the_tool_puts_an_emulated_board_into_its_boot_loader_itself) {
    Temp_dir dir;
    fs::path flash = dir.path / "board.flash", port0 = dir.path / "uart0";
    Emu emu({"--fast", "--flash", flash.string(), "--uart0", "pty:" + port0.string(), "--uart1",
             "none", elf});
    std::string pts = emu.wait_line(std::regex("^vane-emu: uart0 at (/dev/pts/[0-9]+) \\("));
    ASSERT_NE(pts, "") << emu.err();
    const std::string reset_said = "reset by the control of uart0 with P0.14 low: the board "
                                   "waits in its serial boot loader on UART0";
    for (const char* step : {"a board running its image", "a loader left inside a write"}) {
        SCOPED_TRACE(step);
        auto [status, printed] = flash_with_the_tool(port0, image_dir + "/vane.hex", false);
        EXPECT_EQ(status, 0) << printed;
        EXPECT_NE(printed.find(port0.string() + " is an emulated board: " + reset_said),
                  std::string::npos)
            << printed;
        EXPECT_NE(printed.find("Download Finished and Verified correct"), std::string::npos)
            << printed;
        EXPECT_NE(emu.wait_line(std::regex("the boot loader's Go started the code")), "")
            << emu.err();

        // The control by hand: its greeting, a refusal, a reset into the
        // loader; then a client that starts a write to RAM and goes.
        int control = connect_control(pts);
        ASSERT_GE(control, 0) << "no control advertised for " << pts;
        EXPECT_EQ(read_until(control, "\n"), "vane-emu control of " + pts + ": reset, reset isp\n");
        EXPECT_EQ(say_line(control, "frobnicate"),
                  "error: unknown command 'frobnicate'; there are: reset, reset isp\n");
        EXPECT_EQ(say_line(control, "reset isp"), "ok: " + reset_said + "\n");
        // While a client has the control, the tool says so and sends nothing.
        auto [busy_status, busy] = flash_with_the_tool(port0, image_dir + "/vane.hex", false);
        EXPECT_EQ(busy_status, 1) << busy;
        // The image was checked first; then the refusal is the last line.
        const std::string refused = "scripts/flash: " + port0.string() +
                                    ": the emulated board's control answered 'error: another "
                                    "client has the control'\n";
        EXPECT_TRUE(busy.size() >= refused.size() &&
                    busy.compare(busy.size() - refused.size(), refused.size(), refused) == 0)
            << busy;
        close(control);
        int fd = open_raw(port0);
        EXPECT_NE(say_and_read(fd, "?", "Synchronized\r\n").find("Synchronized"),
                  std::string::npos);
        for (const char* line : {"Synchronized\r\n", "14746\r\n"}) {
            EXPECT_NE(say_and_read(fd, line, "OK\r\n").find("OK"), std::string::npos) << line;
        }
        for (const char* line : {"U 23130\r\n", "W 1073742336 256\r\n"}) {
            EXPECT_NE(say_and_read(fd, line, "0\r\n").find("0\r\n"), std::string::npos) << line;
        }
        ASSERT_EQ(write(fd, "M86)", 4), 4); // the first bytes of a uuencoded line
        close(fd);
    }
    auto [status, printed] = flash_with_the_tool(port0, image_dir + "/vane.hex", false);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("Download Finished and Verified correct"), std::string::npos) << printed;
    emu.signal(SIGTERM);
    EXPECT_EQ(emu.finish(), 0) << emu.err();
    EXPECT_FALSE(fs::exists(emu::Control::advert_path(pts))) << "the advert outlived the emulator";
}

} // namespace
