// A board's counts in units, nominally: the sensor profile (one JSON file of
// the sensors' figures) and the accelerometer's range turn a channel's 10-bit
// count into g, degrees per second or microtesla along that channel's own
// axis. A calibration refines these (vane::Motion applies one); a recording's
// counts read back with the profile and range it was taken at give the
// values vane::Motion gave before calibrating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vane/error.h"

namespace vane {

// The sensor profile counts are read with: the file at `path` when given,
// else $VANE_SENSOR_PROFILE, else the one installed with libvane. Error (one
// line) when it cannot be read or is not one.
class Sensor_profile {
  public:
    explicit Sensor_profile(const std::string& path = "");
    ~Sensor_profile();

    // The file it was read from.
    std::string path() const;
    // Names the profile's figures whatever their layout: a calibration
    // records the one it was made with.
    std::string fingerprint() const;

  private:
    friend class Calibration_session;
    friend class Units;
    struct State;
    std::shared_ptr<const State> state_;
};

// The unit channel `channel` (0..8, in the order of channel_names()) is
// given in: "uT" for magx..magz, "g" for accx..accz, "dps" for pitch, roll
// and yaw; and its column of units in a log ("magx_uT", "accz_g", "yaw_dps").
// Bad_argument for a channel past the ninth.
std::string unit_of(std::size_t channel);
std::string unit_column(std::size_t channel);

class Units {
  public:
    // At `range` ("1.5g" ... "6g"; Bad_argument otherwise).
    Units(const Sensor_profile& profile, const std::string& range);
    ~Units();
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;

    // The nominal value of `counts` on `channel`, in unit_of(channel).
    double value(std::size_t channel, uint16_t counts) const;
    // What one count is worth on `channel`, in its unit.
    double step(std::size_t channel) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vane
