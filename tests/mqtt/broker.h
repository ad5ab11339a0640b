// A real Mosquitto broker for the tests, on a free loopback port, with a
// password file and an ACL of one account per board, named after it (a
// publisher: everything under vane/NAME/ and nothing else), "operator"
// (reads everything, may change settings through vane/+/set) and "viewer"
// (reads, and may ask for batches again on vane/+/resend). Its session store persists across
// restart(), as a broker's does in service.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace test {

struct User {
    const char* name;
    const char* password;
};
// The boards the tests publish; board_user is the first.
inline constexpr User board_users[] = {{"b1", "b1-secret"},       {"b2", "b2-secret"},
                                       {"arm-1", "arm-1-secret"}, {"arm-2", "arm-2-secret"},
                                       {"leg-1", "leg-1-secret"}, {"small", "small-secret"},
                                       {"large", "large-secret"}};
inline constexpr User board_user = board_users[0];
inline constexpr User operator_user{"operator", "operator-secret"};
inline constexpr User viewer_user{"viewer", "viewer-secret"};

// A TLS listener's files, PEM.
struct Tls {
    std::string ca, certificate, key;
};

class Broker {
  public:
    // Starts it, with TLS when `tls` is given; throws std::runtime_error
    // when it cannot. With `dynamic_security`, the file of Mosquitto's
    // dynamic security plugin decides the accounts and what each may do, in
    // place of the password file and the ACL (it answers a subscription it
    // refuses with a refusal, where the ACL file grants it and sends
    // nothing).
    // `more`: lines added to its configuration.
    explicit Broker(std::optional<Tls> tls = std::nullopt,
                    std::optional<std::string> dynamic_security = std::nullopt,
                    std::string more = "");
    ~Broker(); // stops it, removes its folder
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    std::string url() const; // mqtt://, or mqtts:// with TLS
    int port() const { return port_; }
    void stop();
    // As a crash or a power cut: SIGKILL, so nothing is saved on the way.
    void kill();
    void start();
    // A credentials file for `user`, as `vane publish --mqtt-credentials` reads it.
    std::string credentials_file(const User& user) const;

  private:
    std::optional<Tls> tls_;
    std::optional<std::string> dynamic_security_;
    std::string more_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace test
