// `vane dashboard`: a web page on this machine with live plots of a board's
// channels, its state, its settings and a CSV recorder. One thread owns the
// board (dashboard_board.h); the web server's threads read what it publishes
// and hand it commands.
#pragma once

#include <csignal>
#include <string>

#include "lib/dialogue.h"
#include "tools/vane/broker.h"

namespace vane::tool {

struct Dashboard_options {
    std::string device;
    std::string listen = "127.0.0.1:0"; // port 0: any free port
    std::string record_dir = ".";
    bool open = false; // start the user's browser on the page
    Millis timeout = Dialogue::default_timeout;
    // With a URL: the board `broker.name` through the broker, read-only.
    Broker_options broker;
};

// Serves until `interrupted` is set; the board is then left out of its run.
void dashboard(const Dashboard_options& options, const volatile std::sig_atomic_t& interrupted);

} // namespace vane::tool
