// What `vane log`, the monitor and the dashboard share to show motion: the
// options that ask for units and orientation, the vane::Motion they make for
// the run at hand, and the CSV columns of units.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vane/board.h"
#include "vane/motion.h"

namespace vane::tool {

struct Motion_cli {
    bool units = false;
    bool orientation = false;
    std::string calibration; // a file; empty: the board's own, if there is one
    bool no_calibration = false;
    bool force = false;  // a calibration made for another board, range or profile
    std::string board;   // the board's name; empty: from the device
    std::string profile; // the sensor profile; empty: the installed one
    bool wanted() const { return units || orientation; }
};

// The motion of frames of `channels` (names, in frame order) taken with
// `settings` on `device`, or an Error saying why not; `note` gets a line for
// the user (which calibration, or none).
std::unique_ptr<Motion> make_motion(const Motion_cli& cli, const std::string& device,
                                    const std::vector<std::string>& channels,
                                    const Settings& settings, std::string& note);

// CSV in units: counter,host_time, each channel as name_unit, then with
// orientation qw,qx,qy,qz,roll_deg,pitch_deg,yaw_deg,flags, and last the
// frame's time from the board's clock, as in the CSV of counts.
std::string motion_header(const Motion& motion, const std::vector<std::string>& channels,
                          bool units, bool orientation);
// The rows of `batch` (the values of convert(batch, ...)) appended to `out`.
void motion_rows(const Batch& batch, const std::vector<double>& units,
                 const std::vector<double>& orientation, bool in_units, bool with_orientation,
                 std::string& out);

} // namespace vane::tool
