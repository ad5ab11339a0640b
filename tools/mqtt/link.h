// One connection to an MQTT broker, as `vane publish` and the subscribers
// use it: the broker's address as a URL, credentials read from a file or the
// environment (never from the command line, never logged), TLS with a CA
// file, a last will, reconnection, and a bounded buffer for what is
// published while the broker is away, with a count of what did not fit.
//
// Topics follow one layout per board NAME: vane/NAME/frames (batches),
// vane/NAME/settings (retained), vane/NAME/status ("online" / "offline",
// retained, "offline" also as the last will), vane/NAME/set (settings
// changes asked for), vane/NAME/reply (their answers), vane/NAME/resend
// (batches asked for again), vane/NAME/lost (those no longer kept) and
// vane/NAME/window (retained: the batches the publisher keeps).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vane/error.h"

namespace vane::mqtt {

using vane::Broker_error;

struct Topics {
    std::string frames, settings, status, set, reply, resend, lost, window;
};
Topics topics_for(const std::string& name);
// A board name is one topic level: letters, digits, '-', '_' and '.'.
bool valid_name(const std::string& name);

struct Credentials {
    std::string username;
    std::string password;
};
// From `file` when given (the first line the user name, the second the
// password; the file must not be readable by others), else from
// VANE_MQTT_USERNAME and VANE_MQTT_PASSWORD, else none.
std::optional<Credentials> read_credentials(const std::optional<std::string>& file);

struct Message {
    std::string topic;
    std::vector<uint8_t> payload;
    bool retained = false;
};

struct Link_options {
    // mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883).
    std::string url;
    std::string client_id;
    std::optional<Credentials> credentials;
    // For mqtts: the broker's certificate must chain to it and name the
    // URL's host.
    std::optional<std::string> ca_file;
    std::optional<Message> will;
    // Keep the session on the broker across disconnections (a subscriber
    // with a stable client id then misses nothing published meanwhile,
    // within what the broker queues for it).
    bool persistent_session = false;
    // Messages kept while the broker is away; past that, new ones are dropped
    // and counted.
    int buffer_messages = 10000;
};

class Link {
  public:
    // Connects, waiting up to `timeout_s` for the broker's answer. Throws
    // Broker_error saying why (unreachable, refused credentials, bad URL).
    Link(const Link_options& options, double timeout_s = 10);
    ~Link(); // disconnects cleanly: no last will
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Queues a message (QoS 1). Returns false when the buffer is full and
    // the message was dropped.
    bool publish(const Message& message);
    // Calls `handler` from the client's thread for every message on `filter`
    // (QoS 1); kept across reconnections. Throws Broker_error when the broker
    // refuses it.
    void subscribe(const std::string& filter, std::function<void(const Message&)> handler);
    // The subscriptions the broker refused when they were made again on a
    // reconnection, since the last call.
    std::vector<std::string> refused_subscriptions();
    // Publishes `message` now and again on every reconnection, the last
    // will's counterpart: a broker that said the will while it went away
    // (or lost the retained message with its store) hears it again.
    void say_on_connect(const Message& message);
    // Waits up to `timeout_s` for every queued message to reach the broker.
    bool flush(double timeout_s);

    bool connected() const;
    uint64_t dropped() const;
    // Published, and refused by the broker (its ACL, most likely).
    uint64_t refused() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

} // namespace vane::mqtt
