// vane-emu as a child process on a pty in a scratch folder. Everything the
// child runs between fork and exec is prepared before the fork, so that the
// child calls only what is safe in a copy of a process that has threads.
#include "vane/emulator.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vane/error.h"

namespace vane {

namespace {

namespace fs = std::filesystem;

bool executable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0 && !fs::is_directory(path);
}

// PREFIX/bin/vane-emu, where PREFIX is the one this library is installed
// under (VANE_LIBDIR: its folder below PREFIX, lib or lib/<triplet>).
std::string installed_program() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&installed_program), &info) == 0 || !info.dli_fname) {
        return {};
    }
    fs::path prefix = fs::path(info.dli_fname).parent_path();
    for (const auto& part : fs::path(VANE_LIBDIR)) {
        if (!part.empty()) {
            prefix = prefix.parent_path();
        }
    }
    return (prefix / "bin" / "vane-emu").string();
}

std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (executable(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::string program_of(const Emulator_options& options) {
    if (!options.program.empty()) {
        std::string found = options.program.find('/') == std::string::npos
                                ? on_path(options.program)
                                : options.program;
        if (!executable(found)) {
            throw Bad_argument("no vane-emu at " + options.program);
        }
        return found;
    }
    std::string installed = installed_program();
    if (executable(installed)) {
        return installed;
    }
    std::string found = on_path("vane-emu");
    if (found.empty()) {
        throw Bad_argument("no vane-emu beside libvane (" + installed +
                           ") nor on PATH: name the program");
    }
    return found;
}

bool on_main_thread() {
    return ::syscall(SYS_gettid) == ::getpid();
}

} // namespace

Emulator::Emulator(const Emulator_options& options) {
    const std::string program = program_of(options);
    if (!options.image.empty() && !fs::exists(options.image)) {
        throw Bad_argument("no board image at " + options.image);
    }
    fs::path base = fs::temp_directory_path() / "vane-emu-XXXXXX";
    std::string folder = base.string();
    if (::mkdtemp(folder.data()) == nullptr) {
        throw Error("cannot make a folder for vane-emu in " + base.parent_path().string() + ": " +
                    std::strerror(errno));
    }
    folder_ = folder;
    path_ = folder_ + "/uart1";
    std::vector<std::string> args{program};
    if (!options.image.empty()) {
        args.push_back(options.image);
    }
    for (const char* a : {"--uart0", "none", "--uart1"}) {
        args.emplace_back(a);
    }
    args.push_back("pty:" + path_);
    args.insert(args.end(), {"--bt", "on", "--flash"});
    flash_ = options.flash.empty() ? folder_ + "/flash.bin" : options.flash;
    args.push_back(flash_);
    if (options.seed) {
        args.insert(args.end(), {"--seed", std::to_string(*options.seed)});
    }
    for (const auto& [channel, source] : options.sensors) {
        args.insert(args.end(), {"--sensor", channel + "=" + source});
    }
    if (!options.motion.empty()) {
        args.insert(args.end(), {"--motion", options.motion});
    }
    if (options.board_seed) {
        args.insert(args.end(), {"--board-seed", std::to_string(*options.board_seed)});
    }
    if (!options.board_errors.empty()) {
        args.insert(args.end(), {"--board-errors", options.board_errors});
    }
    if (!options.sensor_profile.empty()) {
        args.insert(args.end(), {"--sensor-profile", options.sensor_profile});
    }
    if (options.fast) {
        args.emplace_back("--fast");
    }
    command_ = args;
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const std::string log_path = folder_ + "/emu.log";
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (null_fd < 0 || log_fd < 0) {
        std::string why = std::strerror(errno);
        ::close(null_fd);
        ::close(log_fd);
        fs::remove_all(folder_);
        throw Error("cannot open vane-emu's log in " + folder_ + ": " + why);
    }
    // The parent-death signal goes with the thread that forks: from a
    // thread that may end before the process, it would end vane-emu early.
    const bool die_with_parent = on_main_thread();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) {
            ::_exit(127);
        }
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(log_fd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    const int fork_error = errno;
    ::close(null_fd);
    ::close(log_fd);
    if (pid_ < 0) {
        fs::remove_all(folder_);
        throw Error(std::string("cannot start vane-emu: ") + std::strerror(fork_error));
    }
    const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
    while (!fs::exists(path_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::string message = log();
            while (!message.empty() && message.back() == '\n') {
                message.pop_back();
            }
            fs::remove_all(folder_);
            throw Error("vane-emu ended at once: " + message);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw Timeout("vane-emu made no pty in " +
                          std::to_string(options.start_timeout.count()) + " ms");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Emulator::~Emulator() {
    stop();
}

std::string Emulator::log() const {
    if (folder_.empty()) {
        return {};
    }
    std::ifstream in(folder_ + "/emu.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Emulator::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        folder_.clear();
    }
}

} // namespace vane
