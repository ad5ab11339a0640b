// The nominal figures of the board's sensors (data/sensor_profile.json, the
// one place they are written), read and checked. The sensor models turn
// motion into counts with them; host tools turn counts back into units.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The three sensors and, for each, its three channels in sim::sensor_inputs.
enum class Sensor { accelerometer, gyroscope, magnetometer };
inline constexpr std::array<Sensor, 3> sensors = {Sensor::accelerometer, Sensor::gyroscope,
                                                  Sensor::magnetometer};
std::string_view sensor_name(Sensor sensor);
// Channel (index into sim::sensor_inputs) of a sensor's axis 0..2, and the
// sensor behind channel 0..8.
size_t channel_of(Sensor sensor, size_t axis);
Sensor sensor_of(size_t channel);

// A sensor axis along a board axis (0 x, 1 y, 2 z), either way.
struct Board_axis {
    int axis = 0;
    double sign = 1;
};

// What the three sensors share.
struct Sensor_figures {
    std::array<Board_axis, 3> axes;
    double zero_v = 0;       // output with nothing to measure
    double output_low_v = 0; // the output saturates at these
    double output_high_v = 0;
    double noise_rms = 0; // white noise, in the sensor's unit (g, deg/s, uT)
    double offset_spread_mv = 0;
    double sensitivity_spread_pct = 0;
    double misalignment_spread_deg = 0;
    double cross_axis_spread_pct = 0;
    double bias_drift_mv = 0;
    double bias_drift_period_s = 0;
    // The flicker floor of the sensor's bias, B of sigma = 0.664 B on its
    // Allan deviation, in the sensor's unit.
    double bias_instability = 0;
};

struct Environment {
    double gravity_m_per_s2 = 0;
    double field_ut = 0;
    double inclination_deg = 0; // below the horizontal
    double declination_deg = 0; // east of north
};

// The world frame, the one choice the emulator's motion and truth and the
// host's orientation share: NWU, x to true north, y to the west, z up. A
// board at the identity lies flat with its x (forward) axis north; roll,
// pitch and yaw turn it about its own x, y and z by the right-hand rule, as
// its rate channels read, so a positive yaw turns it anticlockwise seen from
// above (yaw 90: x points west).
std::array<double, 3> field_in_world(const Environment& environment); // north, west, up

inline constexpr double standard_gravity = 9.80665; // what sensitivities per g mean

struct Sensor_profile {
    double reference_v = 0;
    int full_scale_counts = 0;
    Environment environment;
    Sensor_figures accelerometer;
    std::array<double, 4> ranges_g{};
    std::array<double, 4> sensitivity_mv_per_g{};
    Sensor_figures gyroscope;
    double sensitivity_mv_per_dps = 0;
    Sensor_figures magnetometer;
    double sensitivity_mv_per_ut = 0;
    double hard_iron_spread_ut = 0;
    double soft_iron_spread_pct = 0;
    double set_pulse_min_us = 0;

    const Sensor_figures& figures(Sensor sensor) const;
    // Volts per unit (g at range 0..3, deg/s, uT).
    double sensitivity_v(Sensor sensor, int range) const;
};

// Parses and checks a profile. On failure returns nothing and sets `error` to
// one line naming `where` and the figure ("FILE: accelerometer.zero_g_v: missing").
std::optional<Sensor_profile> parse_profile(std::string_view json, const std::string& where,
                                            std::string& error);
// A file may give only the figures it changes: it is laid over the built-in
// profile (objects merged, any other value replacing the built-in one), and
// a place the built-in profile does not have is refused, so that a misspelt
// figure is not quietly left at its default. Returns the whole profile's JSON.
std::optional<std::string> whole_profile_text(std::string_view json, const std::string& where,
                                              std::string& error);
// The file at `path` through whole_profile_text and parse_profile.
std::optional<Sensor_profile> load_profile(const std::string& path, std::string& error);
// data/sensor_profile.json as built in.
const Sensor_profile& default_profile();
std::string_view default_profile_text();

} // namespace sim
