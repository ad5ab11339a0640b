// vane-boards-bench: what paced boards cost this machine. Each board is a
// vane-emu process on the default settings (all nine channels, 100 Hz
// binary, the Bluetooth port) with UART1 on a pty; a client here opens it,
// which raises the Bluetooth status, sends "#" and reads every byte.
//
// - Pacing (--pacing): one paced board idle (no client) and one streaming,
//   each beside the same board unpaced (--fast) over the same virtual time,
//   run at the same time: CPU as a share of one core, context switches a
//   second, and the streaming board's frames a second.
// - Boards (--boards 1,10,100,1000): that many paced boards streaming at
//   once, measured over the same wall-clock window once every board
//   streams: CPU per board, the worst board's frames a second against the
//   board's 100, how many fell behind, and memory per board.
//
// CPU is each process's scheduler run time (/proc/PID/schedstat, in
// nanoseconds), not the tick-grained user and system times.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/workloads.h"
#include "emu/pacing.h"

extern char** environ;

namespace {

using wall_clock = std::chrono::steady_clock;
constexpr double frame_bytes = 22; // start, counter, nine values, end
constexpr double board_rate = 100; // frames a second, the default settings

struct Options {
    std::string emu;
    std::string image;
    std::string cpu = "interp";
    double seconds = 20;
    bool pacing = false;
    std::vector<int> boards;
    std::string ahead; // --ahead for the paced boards of --boards, or the default
};

double since(wall_clock::time_point t) {
    return std::chrono::duration<double>(wall_clock::now() - t).count();
}

// Scheduler run time of a process, in seconds (0 once it is gone).
double run_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long ns = 0;
    in >> ns;
    return static_cast<double>(ns) * 1e-9;
}

// A field of /proc/PID/status, its first number.
long status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ":")) {
            return std::atol(line.c_str() + name.size() + 1);
        }
    }
    return 0;
}

long switches(pid_t pid) {
    return status_field(pid, "voluntary_ctxt_switches") +
           status_field(pid, "nonvoluntary_ctxt_switches");
}

struct Board {
    pid_t pid = -1;
    std::string link;
    int fd = -1;
    bool client = true; // a client opens the pty and streams
    uint64_t bytes = 0;
};

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A board on the default settings, its client on UART1; or, given `flash`
// (a file of bench::flash_with), on the settings there, its client on UART0.
Board start(const Options& o, const std::string& link, bool client, bool fast,
            const std::string& flash = {}, const std::string& ahead = {}) {
    Board b;
    b.link = link;
    b.client = client;
    std::vector<std::string> args{o.emu, "--cpu", o.cpu};
    if (flash.empty()) {
        args.insert(args.end(), {"--uart0", "none", "--uart1", "pty:" + link});
    } else {
        args.insert(args.end(), {"--uart0", "pty:" + link, "--uart1", "none", "--flash", flash});
    }
    if (fast) {
        args.insert(args.end(), {"--fast", "--for", std::to_string(o.seconds)});
    } else if (!ahead.empty()) {
        args.insert(args.end(), {"--ahead", ahead});
    }
    args.push_back(o.image);
    b.pid = spawn(args);
    return b;
}

// Opens each client's pty once its link is there; with `ask`, asks for the
// stream.
bool attach(std::vector<Board>& boards, double timeout_s, bool ask) {
    auto t = wall_clock::now();
    for (Board& b : boards) {
        while (b.client && b.fd < 0) {
            b.fd = open(b.link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (b.fd >= 0) {
                break;
            }
            if (since(t) > timeout_s) {
                std::fprintf(stderr, "vane-boards-bench: %s did not appear\n", b.link.c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (!ask) {
        return true;
    }
    // The board reads "#" once its command loop runs, after its start-up.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (Board& b : boards) {
        if (b.fd >= 0 && write(b.fd, "#", 1) != 1) {
            std::fprintf(stderr, "vane-boards-bench: cannot write to %s\n", b.link.c_str());
            return false;
        }
    }
    return true;
}

// Reads every client for `seconds` of wall-clock time.
void read_for(std::vector<Board>& boards, double seconds) {
    std::vector<pollfd> fds;
    std::vector<Board*> of;
    for (Board& b : boards) {
        if (b.fd >= 0) {
            fds.push_back({b.fd, POLLIN, 0});
            of.push_back(&b);
        }
    }
    auto t = wall_clock::now();
    char buf[65536];
    while (since(t) < seconds) {
        if (fds.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (poll(fds.data(), fds.size(), 50) <= 0) {
            continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLIN) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    of[i]->bytes += static_cast<uint64_t>(n);
                }
            }
        }
        // Reading each frame as it comes would make this reader of a
        // thousand boards the busiest process here; the ptys hold 20 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Until every board streams: a "#" that reached a board still starting up
// is asked again.
bool all_streaming(std::vector<Board>& boards, double timeout_s) {
    auto t = wall_clock::now();
    for (;;) {
        read_for(boards, 2);
        size_t quiet = 0;
        for (Board& b : boards) {
            if (b.bytes < 10 * frame_bytes) {
                ++quiet;
                [[maybe_unused]] ssize_t n = write(b.fd, "#", 1);
            }
        }
        if (quiet == 0) {
            return true;
        }
        if (since(t) > timeout_s) {
            std::fprintf(stderr, "vane-boards-bench: %zu boards did not stream\n", quiet);
            return false;
        }
    }
}

void stop(std::vector<Board>& boards) {
    for (Board& b : boards) {
        if (b.pid > 0) {
            kill(b.pid, SIGTERM);
        }
    }
    for (Board& b : boards) {
        if (b.pid > 0) {
            waitpid(b.pid, nullptr, 0);
        }
        if (b.fd >= 0) {
            close(b.fd);
        }
    }
}

struct Window {
    std::vector<double> cpu; // seconds in the window, per board
    std::vector<long> switched;
    std::vector<uint64_t> bytes;
    double seconds = 0;
};

// Every board measured over the same window of `seconds`.
Window measure(std::vector<Board>& boards, double seconds) {
    Window w;
    for (Board& b : boards) {
        w.cpu.push_back(-run_time(b.pid));
        w.switched.push_back(-switches(b.pid));
        w.bytes.push_back(b.bytes);
    }
    auto t = wall_clock::now();
    read_for(boards, seconds);
    w.seconds = since(t);
    for (size_t i = 0; i < boards.size(); ++i) {
        w.cpu[i] += run_time(boards[i].pid);
        w.switched[i] += switches(boards[i].pid);
        w.bytes[i] = boards[i].bytes - w.bytes[i];
    }
    return w;
}

void write_flash(const std::string& path, uint32_t word) {
    std::vector<uint8_t> flash = bench::flash_with(word);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()),
               static_cast<std::streamsize>(flash.size()));
}

// Paced idle and streaming, each beside the same board unpaced, on the wired
// port with the settings in flash (streaming from start-up), so that the
// unpaced board needs no key at a wall-clock moment.
int pacing(const Options& o, const std::string& dir) {
    std::printf("Paced boards (%s, %.0f s each, a share of one core)\n", o.cpu.c_str(), o.seconds);
    std::printf("  %-28s %9s %12s %9s %14s\n", "board", "paced CPU", "switches/s", "frames/s",
                "unpaced CPU/s");
    struct Case {
        const char* name;
        bool streaming;
        const char* ahead; // nothing: the default
    };
    constexpr Case cases[] = {{"idle, no client", false, ""},
                              {"9 channels at 100 Hz, read", true, ""},
                              {"the same, --ahead 20", true, "20"},
                              {"the same, --ahead 40", true, "40"}};
    for (const auto& [name, streaming, ahead] : cases) {
        uint32_t word = bench::settings_for(9, false, 100, streaming);
        write_flash(dir + "/paced.flash", word);
        write_flash(dir + "/fast.flash", word);
        std::vector<Board> boards{
            start(o, dir + "/paced", streaming, false, dir + "/paced.flash", ahead),
            start(o, dir + "/fast", streaming, true, dir + "/fast.flash")};
        if (boards[0].pid < 0 || boards[1].pid < 0 || !attach(boards, 10, false)) {
            stop(boards);
            return 1;
        }
        // Past start-up and into the stream before the window opens.
        read_for(boards, 1);
        Window w = measure(boards, o.seconds);
        // The unpaced board's whole run, boot included, over its virtual time.
        int status = 0;
        rusage fast{};
        auto t = wall_clock::now();
        while (wait4(boards[1].pid, &status, WNOHANG, &fast) == 0 && since(t) < 60) {
            read_for(boards, 0.1);
        }
        boards[1].pid = -1;
        double fast_cpu = static_cast<double>(fast.ru_utime.tv_sec + fast.ru_stime.tv_sec) +
                          static_cast<double>(fast.ru_utime.tv_usec + fast.ru_stime.tv_usec) * 1e-6;
        std::printf("  %-28s %8.3f%% %12.1f %9.1f %13.3f%%\n", name, 100 * w.cpu[0] / w.seconds,
                    static_cast<double>(w.switched[0]) / w.seconds,
                    static_cast<double>(w.bytes[0]) / frame_bytes / w.seconds,
                    100 * fast_cpu / o.seconds);
        stop(boards);
    }
    return 0;
}

int many(const Options& o, const std::string& dir) {
    std::string lead = o.ahead.empty() ? "" : ", --ahead " + o.ahead;
    std::printf("Paced boards streaming 9 channels at 100 Hz, each read (%s%s, %.0f s window)\n",
                o.cpu.c_str(), lead.c_str(), o.seconds);
    std::printf("  %6s %10s %10s %12s %12s %7s %9s\n", "boards", "CPU total", "per board",
                "worst fr/s", "median fr/s", "behind", "MB/board");
    for (int n : o.boards) {
        std::vector<Board> boards;
        for (int i = 0; i < n; ++i) {
            boards.push_back(start(o, dir + "/b" + std::to_string(i), true, false, {}, o.ahead));
            if (boards.back().pid < 0) {
                std::fprintf(stderr, "vane-boards-bench: cannot start %s\n", o.emu.c_str());
                stop(boards);
                return 1;
            }
        }
        if (!attach(boards, 60, true)) {
            stop(boards);
            return 1;
        }
        if (!all_streaming(boards, 120)) {
            stop(boards);
            return 1;
        }
        // The start of a thousand leaves some behind the wall clock, and
        // the window is to see them steady.
        read_for(boards, 5);
        Window w = measure(boards, o.seconds);
        double total = 0;
        long rss = 0;
        std::vector<double> rates;
        for (size_t i = 0; i < boards.size(); ++i) {
            total += w.cpu[i];
            rss += status_field(boards[i].pid, "VmRSS");
            rates.push_back(static_cast<double>(w.bytes[i]) / frame_bytes / w.seconds);
        }
        std::sort(rates.begin(), rates.end());
        // The window's edges may cut off what the reader has yet to read
        // (it reads every 20 ms), what the board has yet to send (a burst of
        // as much as its lead) and a frame part sent: a board shorter than
        // that over the window is behind. One forgiven lag, 100 ms, is more.
        double lead_ms = o.ahead.empty() ? emu::default_ahead_ms : std::atof(o.ahead.c_str());
        double floor = board_rate - ((20 + lead_ms) * board_rate / 1000 + 1) / w.seconds;
        long behind =
            std::count_if(rates.begin(), rates.end(), [&](double r) { return r < floor; });
        std::printf("  %6d %9.1f%% %9.3f%% %12.2f %12.2f %7ld %9.1f\n", n, 100 * total / w.seconds,
                    100 * total / w.seconds / n, rates.front(), rates[rates.size() / 2], behind,
                    static_cast<double>(rss) / 1024.0 / n);
        std::fflush(stdout);
        stop(boards);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--cpu") {
            o.cpu = value();
        } else if (a == "--seconds") {
            o.seconds = std::atof(value().c_str());
        } else if (a == "--ahead") {
            o.ahead = value();
        } else if (a == "--pacing") {
            o.pacing = true;
        } else if (a == "--boards") {
            std::stringstream list(value());
            for (std::string n; std::getline(list, n, ',');) {
                o.boards.push_back(std::atoi(n.c_str()));
            }
        } else {
            rest.push_back(a);
        }
    }
    if (rest.size() != 2 || o.seconds <= 0 || (!o.pacing && o.boards.empty())) {
        std::fprintf(stderr, "usage: vane-boards-bench [--cpu unicorn|interp] [--seconds S] "
                             "[--pacing] [--boards N,...] [--ahead MS] VANE-EMU IMAGE\n");
        return 1;
    }
    o.emu = rest[0];
    o.image = rest[1];
    // A thousand boards hold a pty each here and a few descriptors each there.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/vane-boards-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("vane-boards-bench: mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    int status = 0;
    if (o.pacing) {
        status = pacing(o, dir);
    }
    if (status == 0 && !o.boards.empty()) {
        status = many(o, dir);
    }
    std::filesystem::remove_all(dir);
    return status;
}
