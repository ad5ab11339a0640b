// Started as a child process with its own config; the port is found by
// binding port 0 and handed to the broker, which is retried on another port
// if something took it in between.
#include "mqtt/broker.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace test {

namespace {

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("test broker: '" + command + "' failed");
    }
}

// Debian's mosquitto package puts it in the architecture's library folder.
std::string dynamic_security_plugin() {
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib")) {
        std::filesystem::path plugin = entry.path() / "mosquitto_dynamic_security.so";
        if (std::filesystem::exists(plugin)) {
            return plugin.string();
        }
    }
    throw std::runtime_error("test broker: no mosquitto_dynamic_security.so under /usr/lib");
}

} // namespace

Broker::Broker(std::optional<Tls> tls, std::optional<std::string> dynamic_security,
               std::string more)
    : tls_(std::move(tls)), dynamic_security_(std::move(dynamic_security)), more_(std::move(more)) {
    char pattern[] = "/tmp/vane-broker-XXXXXX";
    if (!mkdtemp(pattern)) {
        throw std::runtime_error("test broker: no temporary folder");
    }
    dir_ = pattern;
    std::vector<User> users(std::begin(board_users), std::end(board_users));
    users.push_back(operator_user);
    users.push_back(viewer_user);
    for (const User& u : users) {
        run("mosquitto_passwd -b " + (&u == &users[0] ? std::string("-c ") : "") + dir_ +
            "/passwords " + u.name + " " + u.password);
    }
    // A board's account is its own topics' alone: one board's credentials
    // neither control nor forge another.
    std::ofstream(dir_ + "/acl") << "pattern readwrite vane/%u/#\n"
                                 << "user operator\ntopic read vane/#\ntopic write vane/+/set\n"
                                 << "user viewer\ntopic read vane/#\ntopic write vane/+/resend\n";
    std::filesystem::create_directory(dir_ + "/store");
    port_ = support::free_tcp_port();
    start();
}

Broker::~Broker() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Broker::url() const {
    return (tls_ ? "mqtts://127.0.0.1:" : "mqtt://127.0.0.1:") + std::to_string(port_);
}

void Broker::start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::ofstream conf(dir_ + "/mosquitto.conf");
        conf << "listener " << port_ << " 127.0.0.1\n";
        if (tls_) {
            conf << "cafile " << tls_->ca << "\ncertfile " << tls_->certificate << "\nkeyfile "
                 << tls_->key << "\n";
        }
        conf << "allow_anonymous false\n";
        if (dynamic_security_) {
            conf << "plugin " << dynamic_security_plugin() << "\nplugin_opt_config_file "
                 << *dynamic_security_ << "\n";
        } else {
            conf << "password_file " << dir_ << "/passwords\n"
                 << "acl_file " << dir_ << "/acl\n";
        }
        conf << "persistence true\npersistence_location " << dir_ << "/store/\n"
             << "log_dest file " << dir_ << "/log\n"
             << more_;
        // Run as root, the broker would switch to its own user, which cannot
        // read this folder.
        if (geteuid() == 0) {
            conf << "user root\n";
        }
        conf.close();
        pid_ = fork();
        if (pid_ == 0) {
            execlp("mosquitto", "mosquitto", "-c", (dir_ + "/mosquitto.conf").c_str(), nullptr);
            _exit(127);
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (int s = support::connect_tcp(port_); s >= 0) {
                close(s);
                return;
            }
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break; // the port was taken meanwhile: another one
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        port_ = support::free_tcp_port();
    }
    throw std::runtime_error("test broker: mosquitto did not start (see " + dir_ + "/log)");
}

void Broker::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

void Broker::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string Broker::credentials_file(const User& user) const {
    std::string path = dir_ + "/" + user.name + ".credentials";
    std::ofstream(path) << user.name << "\n" << user.password << "\n";
    chmod(path.c_str(), 0600);
    return path;
}

} // namespace test
