// Calibrating a board, as `vane calibrate` does: frames of all nine
// channels' counts go in as they come (from a run, or from a log); the
// session says now and then what the user should do next, and at the end
// fits the three sensors and writes the calibration file that vane::Motion
// finds for the board.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vane/error.h"
#include "vane/units.h"

namespace vane {

// What a session has so far, and what to do next.
struct Calibration_status {
    bool enough = false;
    std::size_t poses = 0;      // still periods usable as poses
    unsigned faces = 0;         // bit k: face k up (calibration_face_name)
    double field_cover = 0;     // share of the sphere's directions the field swept, 0..1
    double seconds = 0;         // of frames so far
    std::string advice;         // one line: what to do now
    std::string still_measured; // while no pose is found: how still the board has been
};

// What a written calibration rests on.
struct Calibration_summary {
    std::string board, path;
    std::size_t poses = 0;                     // the accelerometer's
    double acc_rms_g = 0, acc_max_g = 0;       // its residuals
    bool misalignment = false;                 // fitted too
    std::size_t still_periods = 0, turns = 0;  // the rates'
    double rate_rms_deg = 0;                   // their residual
    bool unturned = false;                     // an axis never turned keeps its nominal sensitivity
    std::size_t field_samples = 0;             // the magnetometer's
    double field_rms_ut = 0, field_max_ut = 0; // its residuals
};

class Calibration_session {
  public:
    // For frames at `range` ("1.5g" ... "6g"; Bad_argument otherwise) and
    // `rate_hz` frames a second; enough once `poses` still poses (the six
    // faces among them) and enough of the field's directions are in.
    Calibration_session(const Sensor_profile& profile, const std::string& range, double rate_hz,
                        std::size_t poses = 6);
    ~Calibration_session();
    Calibration_session(const Calibration_session&) = delete;
    Calibration_session& operator=(const Calibration_session&) = delete;

    // One frame: the nine channels' counts in frame order.
    void add(const std::array<uint16_t, 9>& counts);
    std::size_t size() const;
    // Looks at everything so far; linear in its length.
    Calibration_status status() const;
    // Fits and writes the calibration of board `board` to `path` (empty:
    // the board's own file, where vane::Motion looks), whole or not at all.
    // Error: "no calibration made: " and why when the frames cannot support
    // the fits, or the file's own error.
    Calibration_summary save(const std::string& board, const std::string& path = "") const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// "+x", "-x", "+y", "-y", "+z", "-z": face k of Calibration_status::faces.
std::string calibration_face_name(int face);
// A board's name from the device it is on (a /dev/serial/by-id link's
// name, a device's name, tcp-HOST-PORT), which names its calibration file.
std::string board_name_of(const std::string& device);

} // namespace vane
