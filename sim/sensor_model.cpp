// The sensor models (sim/sensor_model.h).
#include "sim/sensor_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/wiring.h"
#include "sim/random.h"

namespace sim {

namespace {

double seconds_at(uint64_t cycle) {
    return static_cast<double>(cycle) / static_cast<double>(pclk_hz);
}

} // namespace

Sensor_model::Sensor_model(const Sensor_profile& profile, const Board_errors& errors,
                           std::shared_ptr<const Motion> motion, const Environment& environment,
                           uint64_t noise_seed)
    : profile_(profile), errors_(errors), motion_(std::move(motion)), noise_key_(mix(noise_seed)),
      xy_polarity_(errors.xy_polarity_at_power_up) {
    up_g_ = Eigen::Vector3d(0, 0, environment.gravity_m_per_s2 / standard_gravity);
    std::array<double, 3> field = field_in_world(environment);
    field_ut_ = Eigen::Vector3d(field[0], field[1], field[2]);
    for (Sensor s : sensors) {
        for (size_t axis = 0; axis < 3; ++axis) {
            sensor_of_[channel_of(s, axis)] = s;
            axis_of_[channel_of(s, axis)] = axis;
        }
    }
    // Keyed apart from the white noise, whose keys hold a cycle.
    uint64_t wander_key = mix(noise_seed ^ 0xB1A5'0000'0000'0000ull);
    for (size_t c = 0; c < wander_.size(); ++c) {
        for (size_t j = 0; j < wander_octaves; ++j) {
            Octave& o = wander_[c][j];
            o.key = mix(wander_key ^ (c << 8 | j));
            o.phase_s = uniform(o.key ^ 0x5EED) * shortest_hold_s * static_cast<double>(1u << j);
        }
    }
}

double Sensor_model::wander(size_t channel, double seconds) const {
    double sum = 0;
    double hold = shortest_hold_s;
    for (const Octave& o : wander_[channel]) {
        auto index = static_cast<uint64_t>(std::floor((seconds + o.phase_s) / hold));
        sum += quick_normal(o.key + mix(index));
        hold *= 2;
    }
    const double floor = 0.664 * profile_.figures(sensor_of_[channel]).bias_instability;
    return sum * floor / std::numbers::sqrt2;
}

Truth Sensor_model::truth(double seconds) const {
    Motion_state state = motion_->at(seconds);
    Truth t;
    t.orientation = state.orientation;
    Eigen::Matrix3d to_board = state.orientation.toRotationMatrix().transpose();
    t.force_g = to_board * up_g_ + state.acceleration_g;
    t.rate_dps = state.rate_dps;
    t.disturbance_ut = to_board * state.field_ut;
    t.field_ut = to_board * field_ut_ + t.disturbance_ut;
    t.linear_g = state.acceleration_g;
    return t;
}

double Sensor_model::volts(size_t channel, const Truth& truth, double seconds, int range,
                           int xy_polarity, std::optional<uint64_t> noise_cycle) const {
    Sensor sensor = sensor_of_[channel];
    size_t axis = axis_of_[channel];
    const Sensor_figures& f = profile_.figures(sensor);
    const Sensor_errors& e = errors_.sensor[static_cast<size_t>(sensor)];
    Eigen::Vector3d along_board;
    switch (sensor) {
    case Sensor::accelerometer:
        along_board = truth.force_g;
        break;
    case Sensor::gyroscope:
        along_board = truth.rate_dps;
        break;
    case Sensor::magnetometer:
        along_board = errors_.soft_iron * truth.field_ut + errors_.hard_iron_ut;
        break;
    }
    Eigen::Vector3d nominal;
    for (size_t j = 0; j < 3; ++j) {
        nominal[static_cast<Eigen::Index>(j)] = f.axes[j].sign * along_board[f.axes[j].axis];
    }
    auto i = static_cast<Eigen::Index>(axis);
    double measured = e.axes.row(i).dot(nominal);
    if (noise_cycle) {
        measured += f.noise_rms * quick_normal(noise_key_ ^ *noise_cycle ^ channel << 56);
    }
    if (sensor == Sensor::magnetometer && axis < 2) {
        measured *= xy_polarity;
    }
    if (noise_cycle) {
        measured += wander(channel, seconds); // the bias's own: the bridge's set does not turn it
    }
    double drift = e.drift_mv[i] * std::sin(2 * std::numbers::pi * seconds / e.drift_period_s[i] +
                                            e.drift_phase_deg[i] * degree);
    double v = f.zero_v + measured * profile_.sensitivity_v(sensor, range) +
               (e.offset_mv[i] + drift) / 1000;
    return std::clamp(v, f.output_low_v, f.output_high_v);
}

uint16_t Sensor_model::counts(double volts) const {
    double c = std::round(volts / profile_.reference_v * (profile_.full_scale_counts + 1));
    return static_cast<uint16_t>(
        std::clamp(c, 0.0, static_cast<double>(profile_.full_scale_counts)));
}

uint16_t Sensor_model::convert(const Chip& chip, size_t channel, uint64_t cycle) {
    int range = (chip.level(range_select_low.port, range_select_low.pin) ? 1 : 0) |
                (chip.level(range_select_high.port, range_select_high.pin) ? 2 : 0);
    double seconds = seconds_at(cycle);
    Truth t = truth(seconds);
    uint16_t read = counts(volts(channel, t, seconds, range, xy_polarity_, cycle));
    if (on_conversion) {
        Conversion c;
        c.cycle = cycle;
        c.channel = channel;
        c.truth = t;
        c.noise_free_counts = counts(volts(channel, t, seconds, range, xy_polarity_, std::nullopt));
        on_conversion(c);
    }
    return read;
}

void Sensor_model::pulse_changed(bool level, uint64_t cycle) {
    if (!level) {
        pulse_fell_ = cycle;
        return;
    }
    if (pulse_fell_ != never &&
        seconds_at(cycle - pulse_fell_) * 1e6 >= profile_.set_pulse_min_us) {
        xy_polarity_ = 1;
    }
    pulse_fell_ = never;
}

void Sensor_model::install(const std::shared_ptr<Sensor_model>& model, Chip& chip) {
    for (size_t c = 0; c < sensor_inputs.size(); ++c) {
        chip.set_analog(
            sensor_inputs[c].converter, sensor_inputs[c].input,
            [model, &chip, c](uint64_t cycle) { return model->convert(chip, c, cycle); });
    }
    if (!chip.level(magnetometer_pulse.port, magnetometer_pulse.pin)) {
        model->pulse_fell_ = chip.now(); // low since before the model was wired
    }
    chip.watch_pin(magnetometer_pulse.port, magnetometer_pulse.pin,
                   [model, &chip](bool level) { model->pulse_changed(level, chip.now()); });
}

std::shared_ptr<Sensor_model> still_board(uint64_t board_seed, uint64_t noise_seed) {
    const Sensor_profile& profile = default_profile();
    std::string error;
    return std::make_shared<Sensor_model>(profile, draw_board_errors(profile, board_seed),
                                          parse_motion("still", error), profile.environment,
                                          noise_seed);
}

} // namespace sim
