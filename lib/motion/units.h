// Counts to units: the sensor profile (one file, read by common/sensor_profile's
// reader, the emulator's too) and the accelerometer's range turn a frame's
// 10-bit counts into g, degrees per second and microtesla, first per channel
// and then as three triads along the board's axes (x forward, y left, z up).
// These are nominal units: a calibration (calibration_file.h) refines them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/sensor_profile.h"
#include "lib/motion/calibration.h"

namespace vane::motion {

inline constexpr size_t channel_total = 9; // frame order: magx..magz, accx..accz, pitch, roll, yaw

// The profile the host uses, and where it came from: `path` when given, else
// $VANE_SENSOR_PROFILE, else share/vane/sensor_profile.json beside the
// program or the library, else the source tree's data/ (a build tree). Throws
// std::runtime_error with one line when none can be read or it is malformed.
struct Host_profile {
    sim::Sensor_profile profile;
    std::string path;
    std::string fingerprint; // names the profile's figures, whatever its layout
};
Host_profile load_host_profile(const std::string& path = "");

// The unit a sensor's channels are shown in (sim::sensor_of names the sensor of a channel).
const char* unit_of(sim::Sensor sensor); // "g", "dps", "uT"
// "accx_g", "roll_dps", "magz_uT": a channel's column name in units.
std::string unit_column(size_t channel);

struct Triads {
    Vec3 acc = Vec3::Zero();   // g
    Vec3 rate = Vec3::Zero();  // degrees per second
    Vec3 field = Vec3::Zero(); // microtesla
};

class Units {
  public:
    // `range`: 0..3 (1.5, 2, 4, 6 g).
    Units(const sim::Sensor_profile& profile, int range);
    // The nominal value of `counts` on `channel`, along the channel's own axis.
    double value(size_t channel, uint16_t counts) const;
    // The three triads from the nine channels' values in units (frame order),
    // each along the board's axes.
    Triads triads(const std::array<double, channel_total>& values) const;
    // A channel's value back out of triads (the inverse of triads()).
    double channel_value(const Triads& t, size_t channel) const;
    int range() const { return range_; }
    // One converter step (a count) of a sensor's channels, in its unit.
    double step(sim::Sensor sensor) const;
    // Whether a channel's count is at the end of its sensor's output swing
    // (a saturated output, which no fit may use).
    bool saturated(size_t channel, uint16_t counts) const;

  private:
    sim::Sensor_profile profile_;
    int range_;
};

} // namespace vane::motion
