// vane-emu as a child process for the tests of the program from the outside:
// its stderr read line by line, every wait with a deadline (none is a timing
// assertion), a scratch folder, a free TCP port on loopback.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"

extern char** environ;

namespace emu_process {

using namespace std::chrono_literals;
inline constexpr auto deadline = 120s;

// The board image the arm build leaves, in its three forms.
inline const std::string image_dir = VANE_IMAGE_DIR;
inline const std::string elf = image_dir + "/vane.elf";

// A fresh folder per test, removed afterwards.
struct Temp_dir {
    std::filesystem::path path;
    Temp_dir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vane-emu-cli-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~Temp_dir() { std::filesystem::remove_all(path); }
};

// vane-emu running as a child, its stderr read line by line; `env`
// ("NAME=VALUE") is set in the child's environment over this process's. Its
// standard input and output are /dev/null, or with `typing` pipes: type()
// writes keys, read_output_until() reads what it shows.
class Emu {
  public:
    explicit Emu(std::vector<std::string> args, std::vector<std::string> env = {},
                 bool typing = false) {
        int err[2];
        EXPECT_EQ(pipe(err), 0);
        int keys[2] = {-1, -1}, shown[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (typing) {
            EXPECT_EQ(pipe(keys), 0);
            EXPECT_EQ(pipe(shown), 0);
            posix_spawn_file_actions_adddup2(&actions, keys[0], 0);
            posix_spawn_file_actions_addclose(&actions, keys[1]);
            posix_spawn_file_actions_adddup2(&actions, shown[1], 1);
            posix_spawn_file_actions_addclose(&actions, shown[0]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        args.insert(args.begin(), VANE_EMU);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) {
            std::string_view name(*e, std::string_view(*e).find('='));
            if (std::none_of(env.begin(), env.end(), [name](const std::string& set) {
                    return set.starts_with(std::string(name) + "=");
                })) {
                envp.push_back(*e);
            }
        }
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, VANE_EMU, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(err[1]);
        stderr_fd_ = err[0];
        if (typing) {
            close(keys[0]);
            close(shown[1]);
            keys_fd_ = keys[1];
            output_fd_ = shown[0];
        }
    }
    ~Emu() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(stderr_fd_);
        for (int fd : {keys_fd_, output_fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // Keys on the child's standard input, and what it has shown on its
    // output since the last call until `text` (made with `typing`).
    void type(std::string_view keys) {
        EXPECT_EQ(write(keys_fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    std::string read_output_until(std::string_view text);

    // The next stderr line matching `pattern` (its first group), or "" at the deadline.
    std::string wait_line(const std::regex& pattern) {
        auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto nl = err_.find('\n', scanned_);
            while (nl != std::string::npos) {
                std::smatch m;
                std::string line = err_.substr(scanned_, nl - scanned_);
                scanned_ = nl + 1;
                if (std::regex_search(line, m, pattern)) {
                    return m.size() > 1 ? m[1].str() : m[0].str();
                }
                nl = err_.find('\n', scanned_);
            }
            if (!read_some(end)) {
                return "";
            }
        }
    }

    // Waits for the exit (killing the child at the deadline); returns its status.
    int finish() {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (read_some(end)) {}
        int status = 0;
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
        }
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_; }

  private:
    bool read_some(std::chrono::steady_clock::time_point end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return false;
        }
        pollfd p{stderr_fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = read(stderr_fd_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        err_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    int keys_fd_ = -1;
    int output_fd_ = -1;
    std::string err_;
    size_t scanned_ = 0;
};

// A program run to its end with stdin from /dev/null, stdout and stderr
// taken together; killed at the deadline (`finished` false then).
struct Run_result {
    int status = -1;
    std::string output;
    bool finished = false;
};
inline Run_result run_to_end(const char* program, std::vector<std::string> argv) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    Run_result result;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!result.finished) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof buf);
        result.finished = n <= 0; // the program closed its output: it has ended
        result.output.append(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    close(out[0]);
    if (!result.finished) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Reads from `fd` until `done(what has arrived)` holds, the peer closes
// (`closed` set then, when given) or the deadline; returns all read.
template <typename Done> std::string read_until_done(int fd, Done done, bool* closed = nullptr) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done(got)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
            if (closed) {
                *closed = true;
            }
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads from `fd` until `text` has arrived (returns all read) or the deadline.
inline std::string read_until(int fd, std::string_view text) {
    return read_until_done(
        fd, [text](const std::string& got) { return got.find(text) != std::string::npos; });
}

inline std::string Emu::read_output_until(std::string_view text) {
    return read_until(output_fd_, text);
}

using support::connect_tcp;
using support::free_tcp_port;

} // namespace emu_process
