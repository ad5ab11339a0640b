// The endpoint grammar (common/endpoint.h): parsing a name into an Endpoint
// and writing one back as the user would type it.
#include "common/endpoint.h"

#include <charconv>

namespace vane {

namespace {

std::optional<int> parse_port(std::string_view text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text, std::string& error) {
    Endpoint e;
    if (text == "none") {
        e.kind = Endpoint::Kind::none;
    } else if (text == "stdio") {
        e.kind = Endpoint::Kind::stdio;
    } else if (text == "pty" || text.starts_with("pty:")) {
        e.kind = Endpoint::Kind::pty;
        if (text.size() > 4) {
            e.path = std::string(text.substr(4));
        } else if (text.size() == 4) {
            error = "endpoint 'pty:' needs a link name after the colon";
            return std::nullopt;
        }
    } else if (text.starts_with("tcp:")) {
        e.kind = Endpoint::Kind::tcp;
        std::string_view rest = text.substr(4);
        auto colon = rest.rfind(':');
        std::string_view port_text = rest;
        if (colon != std::string_view::npos) {
            e.host = std::string(rest.substr(0, colon));
            port_text = rest.substr(colon + 1);
            if (e.host.empty()) {
                error = "endpoint '" + std::string(text) + "' has an empty host";
                return std::nullopt;
            }
        }
        auto port = parse_port(port_text);
        if (!port) {
            error = "endpoint '" + std::string(text) + "': port must be a number from 1 to 65535";
            return std::nullopt;
        }
        e.tcp_port = *port;
    } else if (text.starts_with("/")) {
        e.kind = Endpoint::Kind::device;
        e.path = std::string(text);
    } else {
        error = "unknown endpoint '" + std::string(text) +
                "' (pty, pty:LINK, stdio, tcp:PORT, tcp:HOST:PORT, none, or a /dev path)";
        return std::nullopt;
    }
    return e;
}

std::string describe(const Endpoint& e) {
    switch (e.kind) {
    case Endpoint::Kind::pty:
        return e.path.empty() ? "pty" : "pty:" + e.path;
    case Endpoint::Kind::stdio:
        return "stdio";
    case Endpoint::Kind::tcp:
        return "tcp:" + e.host + ":" + std::to_string(e.tcp_port);
    case Endpoint::Kind::device:
        return e.path;
    case Endpoint::Kind::none:
        break;
    }
    return "none";
}

} // namespace vane
