// The dashboard's calibration: the frames of the run on the page go, as
// they come, into libvane's calibration session, as `vane calibrate` feeds
// it; the page shows what the session has seen and what to do next, and
// Save fits and writes the board's own calibration file, which the
// dashboard's units and attitude then use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/vane/dashboard/feed.h"
#include "tools/vane/motion_view.h"
#include "vane/calibration.h"

namespace vane::tool {

class Calibration_panel {
  public:
    // Gives the units a written calibration file from then on; returns a
    // line for the page (or throws Error). Null: the units cannot change
    // while the dashboard runs, and the page says when they will.
    using Apply = std::function<std::string(const std::string& path)>;

    // `device` and `cli` name the board as the units do.
    Calibration_panel(Feed& feed, const Motion_cli& cli, const std::string& device, Apply apply);
    ~Calibration_panel();
    Calibration_panel(const Calibration_panel&) = delete;
    Calibration_panel& operator=(const Calibration_panel&) = delete;

    // Begins anew on the run being shown, until `poses` still poses (6 to
    // 100, the six faces among them) and the field's directions are in.
    // Error: why it cannot (no run, not all nine channels, ...).
    void start(int poses);
    // Fits and writes what has been gathered; Error when the session
    // cannot support the fits (its reason) or nothing was gathered.
    void save();
    void cancel();
    // For the page: where the calibration stands, as JSON.
    std::string status() const;

  private:
    struct Gathering;
    // Why no calibration can start on the feed as it is; empty: one can.
    std::string unavailable(const Board_status& status) const;
    void gather();
    void end_gathering();

    Feed& feed_;
    Motion_cli cli_;
    std::string board_;
    Apply apply_;

    mutable std::mutex mutex_;
    std::unique_ptr<Gathering> gathering_; // the last session, kept once it ends
    std::thread thread_;
    std::atomic<bool> quit_{false};
};

} // namespace vane::tool
