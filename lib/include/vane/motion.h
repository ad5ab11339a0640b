// A run's frames in units and as an orientation: the sensor profile and the
// board's range turn counts into g, degrees per second and microtesla, a
// calibration file (made by `vane calibrate`) refines them when one is
// given or found for the board, and the attitude filter gives a quaternion
// and roll, pitch and yaw. Made for a run that has started.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vane/board.h"
#include "vane/frames.h"

namespace vane {

struct Motion_options {
    bool orientation = false;
    std::string calibration;     // a file; empty: the board's own, if there is one
    bool no_calibration = false; // nominal units only
    bool force = false;          // a calibration made for another board, range or profile
    std::string board;           // the board's name; empty: from the device
    std::string profile;         // the sensor profile; empty: the installed one
};

// Orientation numbers per frame: the quaternion from the board's axes to
// the world's (x true north, y west, z up), then roll, pitch and yaw in
// degrees, each about the board's axis its rate channel turns about, the same
// way (yaw anticlockwise from north, -180..180), and the filter's flags for
// the frame as a number (the sum of orientation_flag's bits); by their names
// in a log's columns.
inline constexpr std::size_t orientation_fields = 8;
inline constexpr std::array<const char*, orientation_fields> orientation_columns = {
    "qw", "qx", "qy", "qz", "roll_deg", "pitch_deg", "yaw_deg", "flags"};
struct orientation_flag {
    static constexpr unsigned initialising = 1; // the filter's first second
    static constexpr unsigned acc_rejected = 2; // specific force not used (or a swing's mean only)
    static constexpr unsigned field_rejected = 4; // field not used: disturbed, or none
    static constexpr unsigned still = 8;          // still: the rate offsets being learnt
    static constexpr unsigned rate_clipped = 16;  // a rate channel at its swing's end
};

class Motion {
  public:
    // Throws Bad_argument (no run, channels that cannot give an
    // orientation), or Error (the profile or calibration, one line).
    Motion(const Board& board, const Motion_options& options);
    // For frames of `channels` (names, in frame order) taken at `settings`'
    // range and rate, without a Board (a log's frames, a broker's): the
    // calibration is found by options.board, which must then be given.
    Motion(const std::vector<std::string>& channels, const Settings& settings,
           const Motion_options& options);
    ~Motion();
    Motion(const Motion&) = delete;
    Motion& operator=(const Motion&) = delete;

    // Appends, for each frame of `batch` in turn, its channels' values in
    // units to `units` and, with orientation, its orientation_fields numbers
    // to `orientation`. Frames must come in the order the run sent them.
    void convert(const Batch& batch, std::vector<double>& units, std::vector<double>& orientation);
    // The same of one frame: its values in units in the first `frame.count`
    // of `units`, and with orientation its numbers in `orientation`.
    void convert(const Frame& frame, std::array<double, max_channels>& units,
                 std::array<double, orientation_fields>& orientation);
    // The run's channels as unit columns: "magx_uT", "accz_g", "yaw_dps".
    std::vector<std::string> unit_columns() const;
    bool orientation() const;
    // Where the calibration came from, or that there is none.
    std::string note() const;
    bool calibrated() const;
    // The board's range or rate changed under the run (keys sent to it: its
    // quick commands): a calibration for another range no longer applies
    // and is dropped. Bad_argument for a range or rate the board has not.
    void set_range(const std::string& range);
    void set_rate(int rate);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Why `channels` cannot give an orientation (empty when they can): the
// filter needs the accelerometer and the three rate channels.
std::string orientation_needs(const std::vector<std::string>& channels);

// Reads and checks a calibration file; Error with one line when it is not one.
void check_calibration_file(const std::string& path);
// The calibration file vane::Motion applies for board `board` (its name as
// board_name_of gives it): `path` when given, checked as above, else the
// board's own file when there is one, else none.
std::optional<std::string> find_calibration_file(const std::string& path, const std::string& board);

} // namespace vane
