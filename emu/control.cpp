// The board's reset lines on a TCP port (emu/control.h): the listener, its
// advert, and the line protocol. Nothing here waits on a client.
#include "emu/control.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "common/os_error.h"

namespace emu {

namespace {

constexpr std::string_view pts_prefix = "/dev/pts/";
// A command is a few words; a longer line is not one.
constexpr size_t line_limit = 256;
constexpr const char* commands = "reset, reset isp";

// The adverts' folder, made if missing; it must be this user's own and
// closed to others, or a stranger could point a flashing tool elsewhere.
bool own_folder(const std::string& folder, std::string& error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = vane::os_error("cannot create " + folder);
        return false;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        error = folder + " is not a folder of this user's alone";
        return false;
    }
    return true;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

std::string Control::advert_path(const std::string& device) {
    if (device.rfind(pts_prefix, 0) != 0) {
        return {};
    }
    return "/tmp/vane-emu-" + std::to_string(::getuid()) + "/pts-" +
           device.substr(pts_prefix.size());
}

std::unique_ptr<Control> Control::open(const std::string& device, std::string& error) {
    std::string advert = advert_path(device);
    if (advert.empty()) {
        error = device + " is not a pty under " + std::string(pts_prefix);
        return nullptr;
    }
    if (!own_folder(advert.substr(0, advert.rfind('/')), error)) {
        return nullptr;
    }
    std::unique_ptr<Control> control(new Control);
    control->device_ = device;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    control->listen_fd_ = fd;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        error = vane::os_error("cannot listen on 127.0.0.1");
        return nullptr;
    }
    // Written beside and renamed over the advert, so that a reader never
    // finds half of it; one left by an emulator that was killed is replaced.
    control->advert_text_ =
        std::to_string(ntohs(address.sin_port)) + " " + std::to_string(::getpid()) + "\n";
    std::string scratch = advert + ".new-" + std::to_string(::getpid());
    {
        std::ofstream out(scratch, std::ios::trunc);
        out << control->advert_text_;
        if (!out.flush()) {
            error = scratch + ": cannot write";
            ::unlink(scratch.c_str());
            return nullptr;
        }
    }
    if (::rename(scratch.c_str(), advert.c_str()) != 0) {
        error = vane::os_error("cannot make " + advert);
        ::unlink(scratch.c_str());
        return nullptr;
    }
    control->advert_ = advert;
    return control;
}

Control::~Control() {
    // Only our own advert: a later emulator on the same pty number has its own.
    if (!advert_.empty() && read_text(advert_) == advert_text_) {
        ::unlink(advert_.c_str());
    }
    drop_client();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

void Control::add_pollfds(std::vector<pollfd>& fds) const {
    fds.push_back({listen_fd_, POLLIN, 0});
    if (client_fd_ >= 0) {
        fds.push_back({client_fd_, POLLIN, 0});
    }
}

void Control::answer(const std::string& line) {
    std::string text = line + "\n";
    // A line this short fits any socket's buffer; a client that has gone is
    // seen on the next read.
    [[maybe_unused]] ssize_t n =
        ::send(client_fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Control::drop_client() {
    if (client_fd_ >= 0) {
        ::close(client_fd_);
    }
    client_fd_ = -1;
    pending_.clear();
}

void Control::service(const std::function<std::string(bool into_boot_loader)>& reset) {
    for (;;) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            break;
        }
        if (client_fd_ >= 0) {
            const std::string busy = "error: another client has the control\n";
            [[maybe_unused]] ssize_t n =
                ::send(client, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(client);
            continue;
        }
        client_fd_ = client;
        answer("vane-emu control of " + device_ + ": " + commands);
    }
    while (client_fd_ >= 0) {
        char buffer[512];
        ssize_t n = ::read(client_fd_, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        }
        if (n <= 0) {
            drop_client();
            break;
        }
        pending_.append(buffer, static_cast<size_t>(n));
        for (size_t end = pending_.find('\n'); end != std::string::npos;
             end = pending_.find('\n')) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line == "reset" || line == "reset isp") {
                answer("ok: " + reset(line == "reset isp"));
            } else if (!line.empty()) {
                answer("error: unknown command '" + line + "'; there are: " + commands);
            }
        }
        if (pending_.size() > line_limit) {
            answer("error: a line longer than " + std::to_string(line_limit) + " bytes");
            drop_client();
        }
    }
}

} // namespace emu
