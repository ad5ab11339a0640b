// The one grammar for naming a serial endpoint, shared by the emulator (which
// offers a UART there) and the host tool (which connects to one):
//   pty | pty:LINK | stdio | tcp:PORT | tcp:HOST:PORT | none | /dev/... (a serial device)
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vane {

struct Endpoint {
    enum class Kind { pty, stdio, tcp, none, device };
    Kind kind = Kind::none;
    std::string host = "127.0.0.1"; // tcp: the address to listen on or connect to
    int tcp_port = 0;               // tcp
    std::string path;               // pty: symlink to create (may be empty); device: its path
};

// Parses `text`; on failure returns nothing and sets `error` to one line.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::string& error);
std::string describe(const Endpoint& endpoint);

} // namespace vane
