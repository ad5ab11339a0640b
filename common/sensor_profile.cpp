// Reading the sensor profile. Every figure must be there, a finite number in
// a range that makes sense for it: a profile with a figure missing or absurd
// is refused with the figure's place, never filled in from a default, so a
// host tool and the emulator cannot silently disagree about a board.
#include "common/sensor_profile.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json_figures.h"
#include "common/wiring.h"

namespace sim {

extern const char* const built_in_profile; // generated from data/sensor_profile.json

namespace {

// Each sensor's first channel in sim::sensor_inputs; its three axes follow.
constexpr std::array<size_t, 3> first_channel = {3, 6, 0};

std::optional<Board_axis> parse_axis(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    std::string text = value.get<std::string>();
    if (text.size() != 2 || (text[0] != '+' && text[0] != '-') || text[1] < 'x' || text[1] > 'z') {
        return std::nullopt;
    }
    return Board_axis{text[1] - 'x', text[0] == '+' ? 1.0 : -1.0};
}

// How a sensor's figures are named where they differ: its zero level, its
// white noise and its bias instability (with the factor from the bias
// instability's unit to the sensor's).
struct Sensor_keys {
    std::string_view zero, noise, bias;
    double bias_scale;
};

void read_common(Figure_reader& in, Sensor sensor, const Sensor_keys& keys, Sensor_figures& out,
                 double reference_v) {
    std::string base{sensor_name(sensor)};
    int seen = 0;
    for (size_t i = 0; i < 3; ++i) {
        std::string place =
            base + ".axes." + std::string(sensor_inputs[channel_of(sensor, i)].name);
        const nlohmann::json* value = in.find(place);
        if (!value) {
            continue;
        }
        auto axis = parse_axis(*value);
        if (!axis) {
            in.fail(place, "expected one of +x -x +y -y +z -z");
            return;
        }
        out.axes[i] = *axis;
        seen |= 1 << axis->axis;
    }
    if (in.ok() && seen != 7) {
        in.fail(base + ".axes", "the three channels must lie along the three board axes");
    }
    out.output_low_v = in.number(base + ".output_low_v", 0, reference_v);
    out.output_high_v = in.number(base + ".output_high_v", out.output_low_v, reference_v);
    out.zero_v =
        in.number(base + "." + std::string(keys.zero), out.output_low_v, out.output_high_v);
    out.noise_rms = in.number(base + "." + std::string(keys.noise), 0, 1e3);
    out.offset_spread_mv = in.number(base + ".offset_spread_mv", 0, 1e3);
    out.sensitivity_spread_pct = in.number(base + ".sensitivity_spread_pct", 0, 20);
    out.misalignment_spread_deg = in.number(base + ".misalignment_spread_deg", 0, 10);
    out.cross_axis_spread_pct = in.number(base + ".cross_axis_spread_pct", 0, 20);
    out.bias_drift_mv = in.number(base + ".bias_drift_mv", 0, 1e3);
    out.bias_drift_period_s = in.number(base + ".bias_drift_period_s", 1, 1e7);
    out.bias_instability = in.number(base + "." + std::string(keys.bias), 0, 1e5) * keys.bias_scale;
}

// Every place of `over` must be one of `base`'s, an object where `base` has one.
bool known_places(const nlohmann::json& over, const nlohmann::json& base, const std::string& at,
                  Figure_reader& in) {
    for (const auto& [key, value] : over.items()) {
        std::string place = at.empty() ? key : at + "." + key;
        auto known = base.find(key);
        if (known == base.end()) {
            in.fail(place, "not a figure of the sensor profile");
            return false;
        }
        if (value.is_object() != known->is_object()) {
            in.fail(place, known->is_object() ? "expected an object" : "expected a figure");
            return false;
        }
        if (value.is_object() && !known_places(value, *known, place, in)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string_view sensor_name(Sensor sensor) {
    constexpr std::array<std::string_view, 3> names = {"accelerometer", "gyroscope",
                                                       "magnetometer"};
    return names[static_cast<size_t>(sensor)];
}

size_t channel_of(Sensor sensor, size_t axis) {
    return first_channel[static_cast<size_t>(sensor)] + axis;
}

Sensor sensor_of(size_t channel) {
    for (Sensor s : sensors) {
        if (channel >= channel_of(s, 0) && channel < channel_of(s, 0) + 3) {
            return s;
        }
    }
    return Sensor::magnetometer; // unreachable: all nine are wired
}

const Sensor_figures& Sensor_profile::figures(Sensor sensor) const {
    switch (sensor) {
    case Sensor::accelerometer:
        return accelerometer;
    case Sensor::gyroscope:
        return gyroscope;
    case Sensor::magnetometer:
        break;
    }
    return magnetometer;
}

double Sensor_profile::sensitivity_v(Sensor sensor, int range) const {
    switch (sensor) {
    case Sensor::accelerometer:
        return sensitivity_mv_per_g[static_cast<size_t>(range)] / 1000;
    case Sensor::gyroscope:
        return sensitivity_mv_per_dps / 1000;
    case Sensor::magnetometer:
        break;
    }
    return sensitivity_mv_per_ut / 1000;
}

std::optional<Sensor_profile> parse_profile(std::string_view json, const std::string& where,
                                            std::string& error) {
    auto root = parse_json(json, where, error);
    if (!root) {
        return std::nullopt;
    }
    Figure_reader in(*root, where);
    Sensor_profile p;
    p.reference_v = in.number("converter.reference_v", 0.5, 10);
    double counts = in.number("converter.full_scale_counts", 1023, 1023);
    p.full_scale_counts = static_cast<int>(counts);
    p.environment.gravity_m_per_s2 = in.number("environment.gravity_m_per_s2", 0, 100);
    p.environment.field_ut = in.number("environment.field_ut", 0, 1000);
    p.environment.inclination_deg = in.number("environment.inclination_deg", -90, 90);
    p.environment.declination_deg = in.number("environment.declination_deg", -180, 180);

    read_common(in, Sensor::accelerometer,
                {"zero_g_v", "noise_mg_rms", "bias_instability_ug", 1e-6}, p.accelerometer,
                p.reference_v);
    p.accelerometer.noise_rms /= 1000; // mg to g
    double previous = 0;
    for (size_t r = 0; r < 4; ++r) {
        std::string index = "[" + std::to_string(r) + "]";
        p.ranges_g[r] = in.number("accelerometer.ranges_g" + index, previous, 1000);
        previous = p.ranges_g[r];
        p.sensitivity_mv_per_g[r] =
            in.number("accelerometer.sensitivity_mv_per_g" + index, 1e-3, 1e5);
    }
    read_common(in, Sensor::gyroscope,
                {"zero_rate_v", "noise_dps_rms", "bias_instability_deg_per_h", 1.0 / 3600},
                p.gyroscope, p.reference_v);
    p.sensitivity_mv_per_dps = in.number("gyroscope.sensitivity_mv_per_dps", 1e-3, 1e5);
    read_common(in, Sensor::magnetometer,
                {"zero_field_v", "noise_ut_rms", "bias_instability_ut", 1}, p.magnetometer,
                p.reference_v);
    p.sensitivity_mv_per_ut = in.number("magnetometer.sensitivity_mv_per_ut", 1e-3, 1e5);
    p.hard_iron_spread_ut = in.number("magnetometer.hard_iron_spread_ut", 0, 1000);
    p.soft_iron_spread_pct = in.number("magnetometer.soft_iron_spread_pct", 0, 20);
    p.set_pulse_min_us = in.number("magnetometer.set_pulse_min_us", 0, 1e6);
    if (!in.ok()) {
        error = in.error();
        return std::nullopt;
    }
    return p;
}

std::optional<std::string> whole_profile_text(std::string_view json, const std::string& where,
                                              std::string& error) {
    auto over = parse_json(json, where, error);
    if (!over) {
        return std::nullopt;
    }
    nlohmann::json whole = nlohmann::json::parse(built_in_profile);
    Figure_reader in(*over, where);
    if (!known_places(*over, whole, "", in)) {
        error = in.error();
        return std::nullopt;
    }
    whole.merge_patch(*over);
    return whole.dump(2) + "\n";
}

std::optional<Sensor_profile> load_profile(const std::string& path, std::string& error) {
    auto text = read_text(path, error);
    if (!text) {
        return std::nullopt;
    }
    auto whole = whole_profile_text(*text, path, error);
    if (!whole) {
        return std::nullopt;
    }
    return parse_profile(*whole, path, error);
}

std::string_view default_profile_text() {
    return built_in_profile;
}

const Sensor_profile& default_profile() {
    static const Sensor_profile profile = [] {
        std::string error;
        auto parsed = parse_profile(built_in_profile, "data/sensor_profile.json", error);
        if (!parsed) {
            throw std::runtime_error(error); // a build of a broken file: the tests say so
        }
        return *parsed;
    }();
    return profile;
}

std::array<double, 3> field_in_world(const Environment& environment) {
    constexpr double degree = 3.14159265358979323846 / 180;
    double inclination = environment.inclination_deg * degree;
    double declination = environment.declination_deg * degree;
    double horizontal = environment.field_ut * std::cos(inclination);
    // East of north is a turn towards -y.
    return {horizontal * std::cos(declination), -horizontal * std::sin(declination),
            -environment.field_ut * std::sin(inclination)};
}

} // namespace sim
