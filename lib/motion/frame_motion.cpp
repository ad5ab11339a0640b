// Frames to units and orientation (frame_motion.h).
#include "lib/motion/frame_motion.h"

#include <numbers>
#include <stdexcept>

#include "common/wiring.h"

namespace vane::motion {

namespace {

bool has_triad(const Channel_mask& channels, sim::Sensor s) {
    for (size_t axis = 0; axis < 3; ++axis) {
        if (!channels[sim::channel_of(s, axis)]) {
            return false;
        }
    }
    return true;
}

// A calibration has taken the rates' offsets off; nominal units leave a
// board's own, several degrees a second.
Attitude_gains offsets_known(Attitude_gains gains, bool calibrated) {
    gains.offsets_known = gains.offsets_known && calibrated;
    return gains;
}

} // namespace

std::string orientation_needs(const Channel_mask& channels) {
    if (has_triad(channels, sim::Sensor::accelerometer) &&
        has_triad(channels, sim::Sensor::gyroscope)) {
        return {};
    }
    return "orientation needs the channels accx,accy,accz,pitch,roll,yaw (and magx,magy,magz "
           "for yaw against north)";
}

Eigen::Quaterniond true_north(const Eigen::Quaterniond& magnetic, double declination_deg) {
    // Declination is east of north: true north lies that far anticlockwise
    // of magnetic north seen from above, which in x-north-y-west is a turn
    // about -z.
    double angle = -declination_deg * std::numbers::pi / 180;
    return (Eigen::Quaterniond(Eigen::AngleAxisd(angle, Vec3::UnitZ())) * magnetic).normalized();
}

Frame_motion::Frame_motion(const sim::Sensor_profile& profile, Frame_motion_options options)
    : profile_(profile), units_(profile, options.range), options_(std::move(options)),
      declination_deg_(profile.environment.declination_deg),
      filter_(offsets_known(options_.gains, options_.calibration.has_value())) {
    if (options_.orientation) {
        if (std::string why = orientation_needs(options_.channels); !why.empty()) {
            throw std::invalid_argument(why);
        }
    }
    has_field_ = has_triad(options_.channels, sim::Sensor::magnetometer);
}

void Frame_motion::set_range(int range) {
    units_ = Units(profile_, range);
    options_.range = range;
    if (options_.calibration && options_.calibration->range != range) {
        options_.calibration.reset();
        filter_.forget_offsets();
    }
}

const Motion_row& Frame_motion::take(const uint16_t* values, size_t count) {
    std::array<double, channel_total> all{};
    std::array<int, channel_total> place{};
    size_t at = 0;
    bool clipped = false;
    for (size_t c = 0; c < channel_total; ++c) {
        place[c] = -1;
        if (options_.channels[c] && at < count) {
            clipped = clipped || (sim::sensor_of(c) == sim::Sensor::gyroscope &&
                                  units_.saturated(c, values[at]));
            all[c] = units_.value(c, values[at]);
            place[c] = static_cast<int>(at++);
        }
    }
    Triads nominal = units_.triads(all);
    Triads shown = options_.calibration ? options_.calibration->apply(nominal) : nominal;
    row_.count = at;
    for (size_t c = 0; c < channel_total; ++c) {
        if (place[c] < 0) {
            continue;
        }
        // A triad with a channel missing cannot be calibrated: nominal.
        bool whole = has_triad(options_.channels, sim::sensor_of(c));
        row_.values[static_cast<size_t>(place[c])] =
            options_.calibration && whole ? units_.channel_value(shown, c) : all[c];
    }
    if (options_.orientation) {
        filter_.update(shown.rate, shown.acc, has_field_ ? shown.field : Vec3::Zero(),
                       1.0 / options_.rate_hz);
        row_.orientation = true_north(filter_.orientation(), declination_deg_);
        row_.euler = euler_of(row_.orientation);
        row_.flags = filter_.flags() | (clipped ? Attitude_flags::rate_clipped : 0);
    }
    return row_;
}

} // namespace vane::motion
