// `vane dashboard`: a web page on this machine with live plots of a board's
// channels, its state, its settings and a CSV recorder. One thread owns the
// board (board.h); the web server's threads read what it publishes
// and hand it commands.
#pragma once

#include <chrono>
#include <csignal>
#include <string>

#include "tools/vane/broker.h"
#include "tools/vane/motion_view.h"
#include "tools/vane/replay.h"
#include "vane/board.h"

namespace vane::tool {

struct Dashboard_options {
    std::string device;
    std::string listen = "127.0.0.1:0"; // port 0: any free port
    std::string record_dir = ".";
    bool open = false;                       // start the user's browser on the page
    std::chrono::milliseconds timeout{2000}; // for each of the board's answers
    Motion_cli motion;                       // the calibration and the board's name, for units
    // With a URL: the board `broker.name` through the broker, read-only.
    Broker_options broker;
    // With a file: the recording played as the board, paused, moved and
    // sped up from the page.
    Replay_options replay;
};

// The page's settings form (a JSON object of `vane set`'s options, the rate
// a number), checked by `vane set`'s own rules and words.
std::optional<vane::Change> settings_change(std::string_view body, std::string& error);

// Serves until `interrupted` is set; the board is then left out of its run.
void dashboard(const Dashboard_options& options, const volatile std::sig_atomic_t& interrupted);

} // namespace vane::tool
