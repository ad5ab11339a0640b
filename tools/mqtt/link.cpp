// The link is Paho's asynchronous C++ client with its own offline buffer:
// while the broker is away, publish() queues up to the buffer's size and the
// client sends the queue in order once it has reconnected; a message that
// does not fit is refused at once, which is what the drop count counts.
// Subscriptions are made again on every connect, which a clean session needs.
#include "tools/mqtt/link.h"

#include <mqtt/async_client.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>

namespace vane::mqtt {

namespace {

// The URL as it may be said: a user name and password in it (refused) are
// not repeated.
std::string shown(const std::string& url) {
    size_t scheme = url.find("://");
    size_t at = url.find('@');
    if (scheme == std::string::npos || at == std::string::npos || at < scheme) {
        return url;
    }
    return url.substr(0, scheme + 3) + "..." + url.substr(at);
}

// "mqtt://host:port" as Paho's "tcp://host:port".
std::string paho_uri(const std::string& url) {
    struct Scheme {
        const char* prefix;
        const char* paho;
        const char* port;
    };
    for (Scheme s : {Scheme{"mqtt://", "tcp://", "1883"}, Scheme{"mqtts://", "ssl://", "8883"}}) {
        std::string prefix = s.prefix;
        if (url.rfind(prefix, 0) != 0) {
            continue;
        }
        std::string rest = url.substr(prefix.size());
        if (!rest.empty() && rest.back() == '/') {
            rest.pop_back();
        }
        if (rest.find('@') != std::string::npos) {
            throw Broker_error("broker URL " + shown(url) +
                               ": credentials go in a file (--mqtt-credentials) or "
                               "VANE_MQTT_USERNAME and VANE_MQTT_PASSWORD, not in the URL");
        }
        if (rest.empty() || rest.find_first_of("/ ") != std::string::npos) {
            break;
        }
        size_t colon = rest.rfind(':');
        bool bracketed = rest.front() == '[';
        if (colon == std::string::npos || (bracketed && rest.back() == ']')) {
            rest += std::string(":") + s.port;
        } else {
            std::string port = rest.substr(colon + 1);
            if (port.empty() || port.size() > 5 ||
                port.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(port) == 0 || std::stoul(port) > 65535) {
                throw Broker_error("broker URL " + shown(url) + ": bad port '" + port + "'");
            }
        }
        return s.paho + rest;
    }
    throw Broker_error("broker URL " + shown(url) +
                       ": expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
}

// How long the broker keeps a persistent session while its client is away.
constexpr int session_expiry_s = 7 * 24 * 3600;

std::chrono::milliseconds millis(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// MQTT's topic filters: '+' one level, '#' the rest.
bool matches(const std::string& filter, const std::string& topic) {
    size_t f = 0;
    size_t t = 0;
    while (f < filter.size()) {
        if (filter[f] == '#') {
            return true;
        }
        size_t f_end = filter.find('/', f);
        size_t t_end = topic.find('/', t);
        if (t > topic.size()) {
            return false;
        }
        std::string level = filter.substr(f, f_end - f);
        std::string have = topic.substr(t, t_end - t);
        if (level != "+" && level != have) {
            return false;
        }
        if ((f_end == std::string::npos) != (t_end == std::string::npos)) {
            // "a/#" matches "a" too.
            return f_end != std::string::npos &&
                   filter.compare(f_end, std::string::npos, "/#") == 0;
        }
        if (f_end == std::string::npos) {
            return true;
        }
        f = f_end + 1;
        t = t_end + 1;
    }
    return t >= topic.size();
}

} // namespace

Topics topics_for(const std::string& name) {
    std::string base = "vane/" + name + "/";
    return {base + "frames", base + "settings", base + "status", base + "set",
            base + "reply",  base + "resend",   base + "lost",   base + "window"};
}

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::optional<Credentials> read_credentials(const std::optional<std::string>& file) {
    if (file) {
        struct stat st {};
        if (stat(file->c_str(), &st) != 0) {
            throw Broker_error("credentials file " + *file + ": cannot read it");
        }
        if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            throw Broker_error("credentials file " + *file + ": readable by others (chmod 600 it)");
        }
        std::ifstream in(*file);
        Credentials c;
        if (!std::getline(in, c.username) || !std::getline(in, c.password) || c.username.empty()) {
            throw Broker_error("credentials file " + *file +
                               ": expected a user name line and a password line");
        }
        return c;
    }
    const char* user = std::getenv("VANE_MQTT_USERNAME");
    const char* password = std::getenv("VANE_MQTT_PASSWORD");
    if (user && *user) {
        return Credentials{user, password ? password : ""};
    }
    return std::nullopt;
}

// State::mutex guards data alone and is never held across a call into the
// client: the client calls its handlers with its own lock held, and takes
// that lock again inside publish() and subscribe(), so holding ours across
// those calls would make a lock-order inversion with its thread.
struct Link::State {
    struct Subscription {
        std::string filter;
        std::function<void(const Message&)> handler;
    };
    // Counts the messages the broker acknowledged with a refusal; before the
    // client, which calls it until it goes.
    struct Refusals : ::mqtt::iaction_listener {
        std::atomic<uint64_t> count{0};
        void on_failure(const ::mqtt::token&) override { ++count; }
        void on_success(const ::mqtt::token&) override {}
    } refusals;
    // A subscription made again on reconnecting that the broker refused (its
    // ACL changed meanwhile, say): kept for the owner to say.
    struct Subscription_refusals : ::mqtt::iaction_listener {
        State* state = nullptr;
        void on_failure(const ::mqtt::token& token) override {
            if (token.get_reason_code() < ::mqtt::UNSPECIFIED_ERROR) {
                return; // the link went again: the next connection makes it
            }
            ::mqtt::const_string_collection_ptr topics = token.get_topics();
            std::lock_guard<std::mutex> lock(state->mutex);
            for (std::size_t i = 0; topics && i < topics->size(); ++i) {
                state->refused_filters.push_back((*topics)[i]);
            }
        }
        void on_success(const ::mqtt::token&) override {}
    } subscription_refusals;
    std::unique_ptr<::mqtt::async_client> client;
    std::mutex mutex; // guards the three below
    std::vector<Subscription> subscriptions;
    std::optional<Message> on_connect;
    std::vector<std::string> refused_filters;
    // Said on connect but refused: the offline buffer was still full. Said
    // with the next message published, once the buffer has room.
    std::atomic<bool> on_connect_due{false};
    std::atomic<uint64_t> dropped{0};

    State() { subscription_refusals.state = this; }

    void connected() {
        std::vector<std::string> filters;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const Subscription& s : subscriptions) {
                filters.push_back(s.filter);
            }
            on_connect_due = on_connect.has_value();
        }
        try {
            for (const std::string& filter : filters) {
                client->subscribe(filter, 1, nullptr, subscription_refusals);
            }
        } catch (const ::mqtt::exception&) {
            // gone again already: the next connection does it
        }
        say_on_connect();
    }

    // Whoever turns the flag off says the message; should the client not
    // take it, the flag goes back on for the next caller.
    void say_on_connect() {
        if (!on_connect_due || !on_connect_due.exchange(false)) {
            return;
        }
        std::optional<Message> m;
        {
            std::lock_guard<std::mutex> lock(mutex);
            m = on_connect;
        }
        if (!m) {
            return;
        }
        try {
            client->publish(m->topic, m->payload.data(), m->payload.size(), 1, m->retained, nullptr,
                            refusals);
        } catch (const ::mqtt::exception&) {
            on_connect_due = true;
        }
    }

    void deliver(const ::mqtt::const_message_ptr& m) {
        Message message{m->get_topic(), {}, m->is_retained()};
        const std::string& payload = m->get_payload_str();
        message.payload.assign(payload.begin(), payload.end());
        std::vector<std::function<void(const Message&)>> handlers;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const Subscription& s : subscriptions) {
                if (matches(s.filter, message.topic)) {
                    handlers.push_back(s.handler);
                }
            }
        }
        for (const auto& h : handlers) {
            h(message);
        }
    }
};

Link::Link(const Link_options& options, double timeout_s) : state_(std::make_unique<State>()) {
    // MQTT 5, for its answers: a broker that refuses a message says so in
    // its acknowledgement, where 3.1.1 takes it and drops it unsaid.
    ::mqtt::create_options create(MQTTVERSION_5, options.buffer_messages);
    create.set_send_while_disconnected(true, true);
    state_->client =
        std::make_unique<::mqtt::async_client>(paho_uri(options.url), options.client_id, create);
    ::mqtt::connect_options connect;
    connect.set_mqtt_version(MQTTVERSION_5);
    connect.set_clean_session(false); // version 5 says it with clean start and an expiry
    connect.set_clean_start(!options.persistent_session);
    if (options.persistent_session) {
        connect.set_properties({{::mqtt::property::SESSION_EXPIRY_INTERVAL, session_expiry_s}});
    }
    connect.set_keep_alive_interval(10);
    connect.set_connect_timeout(static_cast<int>(std::max(1.0, timeout_s)));
    connect.set_automatic_reconnect(1, 4);
    if (options.credentials) {
        connect.set_user_name(options.credentials->username);
        connect.set_password(options.credentials->password);
    }
    if (options.will) {
        const Message& w = *options.will;
        connect.set_will(
            ::mqtt::will_options(w.topic, w.payload.data(), w.payload.size(), 1, w.retained));
    }
    if (options.url.rfind("mqtts://", 0) == 0) {
        ::mqtt::ssl_options ssl;
        if (options.ca_file) {
            ssl.set_trust_store(*options.ca_file);
        }
        ssl.set_enable_server_cert_auth(true);
        ssl.set_verify(true); // the host name too, not only the chain
        connect.set_ssl(ssl);
    }
    State* state = state_.get();
    state_->client->set_message_callback(
        [state](::mqtt::const_message_ptr m) { state->deliver(m); });
    state_->client->set_connected_handler([state](const std::string&) { state->connected(); });
    // Said into the link's buffer as soon as the broker goes, so that it is
    // the first thing the broker hears back, ahead of the batches kept
    // meanwhile; said again once connected, after any will of the old
    // connection.
    state_->client->set_connection_lost_handler([state](const std::string&) {
        state->on_connect_due = true;
        state->say_on_connect();
    });
    try {
        auto token = state_->client->connect(connect);
        if (!token->wait_for(millis(timeout_s))) {
            throw Broker_error("broker " + options.url + ": no answer within " +
                               std::to_string(static_cast<int>(timeout_s)) + " s");
        }
    } catch (const ::mqtt::exception& e) {
        // 3.1.1's refusals (4, 5) and version 5's (0x86, 0x87), as either
        // field has them.
        auto refused = [](int code) {
            return code == 4 || code == 5 || code == ::mqtt::BAD_USER_NAME_OR_PASSWORD ||
                   code == ::mqtt::NOT_AUTHORIZED;
        };
        std::string why = refused(e.get_reason_code()) || refused(e.get_return_code())
                              ? "refused the credentials"
                              : "cannot connect (" + e.get_error_str() + ")";
        throw Broker_error("broker " + options.url + ": " + why);
    }
}

Link::~Link() {
    try {
        if (state_->client->is_connected()) {
            state_->client->disconnect()->wait_for(std::chrono::seconds(2));
        }
    } catch (const ::mqtt::exception&) {
        // Going anyway: the broker then sends the last will, as it should.
    }
}

bool Link::publish(const Message& m) {
    state_->say_on_connect();
    try {
        state_->client->publish(m.topic, m.payload.data(), m.payload.size(), 1, m.retained, nullptr,
                                state_->refusals);
        return true;
    } catch (const ::mqtt::exception&) {
        ++state_->dropped;
        return false;
    }
}

void Link::subscribe(const std::string& filter, std::function<void(const Message&)> handler) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->subscriptions.push_back({filter, std::move(handler)});
    }
    if (!state_->client->is_connected()) {
        return; // made on connecting
    }
    try {
        state_->client->subscribe(filter, 1)->wait_for(std::chrono::seconds(5));
    } catch (const ::mqtt::exception& e) {
        // Refused in the broker's answer (version 5 says why), or the link
        // went meanwhile; the first is the account's trouble and is said.
        if (e.get_reason_code() >= ::mqtt::UNSPECIFIED_ERROR) {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->subscriptions.pop_back();
            throw Broker_error("the broker refused the subscription to " + filter +
                               " (may this account read it? its ACL)");
        }
    }
}

std::vector<std::string> Link::refused_subscriptions() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return std::exchange(state_->refused_filters, {});
}

void Link::say_on_connect(const Message& m) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->on_connect = m;
    }
    state_->on_connect_due = true;
    state_->say_on_connect();
}

bool Link::flush(double timeout_s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (const auto& token : state_->client->get_pending_delivery_tokens()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        try {
            if (left.count() <= 0 || !token->wait_for(left)) {
                return false;
            }
        } catch (const ::mqtt::exception&) {
            // refused: counted, and done with
        }
    }
    return true;
}

bool Link::connected() const {
    return state_->client->is_connected();
}

uint64_t Link::refused() const {
    return state_->refusals.count;
}

uint64_t Link::dropped() const {
    return state_->dropped;
}

} // namespace vane::mqtt
