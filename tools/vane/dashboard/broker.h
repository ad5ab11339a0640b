// `vane dashboard --mqtt URL --board NAME`: the dashboard's Feed filled from
// the broker rather than from a line, so a board published on another
// machine is watched here, with units and attitude from its frames and its
// calibration on this machine when there is one. Read-only: the page's
// controls say that settings go through vane/NAME/set, where the broker's
// ACL decides who may send them, and its commands are refused.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "tools/vane/broker.h"
#include "tools/vane/dashboard/feed.h"
#include "tools/vane/motion_view.h"

namespace vane::tool {

class Broker_view {
  public:
    // Connects and subscribes; the Feed is filled from the client's thread.
    // `motion`: the calibration to use (by default the one for the board's
    // name on the broker).
    Broker_view(const Broker_options& options, const Motion_cli& motion, Feed& feed);
    std::string name() const;
    // Why the page's commands are refused.
    std::string read_only() const;

  private:
    void take_frames(const mqtt::Message& m);
    void show(const std::vector<Broker_frames::Ready>& ready);
    void show(const Broker_frames::Ready& ready);
    void take_settings(const mqtt::Message& m);
    void take_status(const mqtt::Message& m);

    void new_run(const std::vector<std::string>& channels);

    Broker_options options_;
    Motion_cli motion_cli_;
    Feed& feed_;
    // The client's thread alone touches these.
    Broker_frames frames_;
    Run_info info_;
    std::optional<Settings> settings_;
    std::unique_ptr<Motion> motion_;
    Frame_numbers numbers_;
    std::deque<std::pair<Clock::time_point, std::size_t>> arrivals_; // the last second's
    std::unique_ptr<mqtt::Link> link_;                               // last: stops first
};

} // namespace vane::tool
