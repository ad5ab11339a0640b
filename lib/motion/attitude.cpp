// The filter's update is the textbook one: the error is the cross product of
// the measured and the predicted directions of gravity and of the field's
// horizontal-referenced part; a proportional share of it corrects the rates
// now, an integral share learns their offset.
#include "lib/motion/attitude.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vane::motion {

namespace {

// The specific force's two means that the rates are checked against.
constexpr double short_mean_s = 0.1;
constexpr double slow_mean_s = 0.5;

bool usable(const Vec3& v) {
    return std::isfinite(v.squaredNorm()) && v.squaredNorm() > 1e-12;
}

} // namespace

void Offset_line::age(double dt, double memory_s) {
    // Times are kept relative to now, so the sums stay small however long
    // the board stays still: moving on by dt shifts every earlier time.
    double keep = std::exp(-dt / memory_s);
    s2_ = keep * (s2_ - 2 * dt * s1_ + dt * dt * s0_);
    s1_ = keep * (s1_ - dt * s0_);
    s0_ *= keep;
    sty_ = keep * (sty_ - dt * sy_);
    sy_ *= keep;
}

void Offset_line::add(const Vec3& rate) {
    s0_ += 1;
    sy_ += rate;
}

bool Offset_line::sloped(double span_s) const {
    // A line's times spread span/sqrt(12) when evenly spaced over span.
    return s0_ > 0 && s2_ / s0_ - (s1_ / s0_) * (s1_ / s0_) >= span_s * span_s / 12;
}

Vec3 Offset_line::level(double span_s) const {
    if (!sloped(span_s)) {
        return sy_ / s0_;
    }
    return (s2_ * sy_ - s1_ * sty_) / (s0_ * s2_ - s1_ * s1_);
}

Vec3 Offset_line::slope(double span_s) const {
    if (!sloped(span_s)) {
        return Vec3::Zero();
    }
    return (s0_ * sty_ - s1_ * sy_) / (s0_ * s2_ - s1_ * s1_);
}

Eigen::Quaterniond orientation_from(const Vec3& acc, const Vec3& field) {
    Vec3 up = usable(acc) ? acc.normalized() : Vec3::UnitZ();
    Vec3 north = Vec3::Zero();
    if (usable(field)) {
        north = field - field.dot(up) * up;
    }
    if (!usable(north)) {
        // No field, or one along gravity: any horizontal direction as north.
        north = std::abs(up.x()) < 0.9 ? Vec3::UnitX() : Vec3::UnitY();
        north -= north.dot(up) * up;
    }
    north.normalize();
    Vec3 west = up.cross(north);
    // Rows: the world's axes in board coordinates; the quaternion turns
    // board vectors into world ones.
    Mat3 world_from_board;
    world_from_board.row(0) = north;
    world_from_board.row(1) = west;
    world_from_board.row(2) = up;
    return Eigen::Quaterniond(world_from_board).normalized();
}

Euler euler_of(const Eigen::Quaterniond& q, double declination_deg) {
    // Declination is east of north, a turn about -z.
    Mat3 r = q.toRotationMatrix();
    Euler e;
    e.roll_deg = std::atan2(r(2, 1), r(2, 2)) / one_degree;
    e.pitch_deg = -std::asin(std::clamp(r(2, 0), -1.0, 1.0)) / one_degree;
    e.yaw_deg = std::remainder(std::atan2(r(1, 0), r(0, 0)) / one_degree - declination_deg, 360.0);
    return e;
}

void Attitude_filter::update(const Vec3& rate_dps, const Vec3& acc_g, const Vec3& field,
                             double dt) {
    if (!started_) {
        q_ = orientation_from(acc_g, field);
        acc_mean_ = acc_slow_ = acc_swing_ = usable(acc_g) ? acc_g : Vec3::UnitZ();
        started_ = true;
        flags_ =
            Attitude_flags::initialising | (usable(field) ? 0 : Attitude_flags::field_rejected);
        return;
    }
    time_ += dt;
    const bool starting = time_ < gains_.initial_s;
    flags_ = starting ? Attitude_flags::initialising : 0;
    auto follow = [dt](Vec3& mean, const Vec3& x, double seconds) {
        mean += (x - mean) * std::min(1.0, dt / seconds);
    };
    auto follow1 = [dt](double& mean, double x, double seconds) {
        mean += (x - mean) * std::min(1.0, dt / seconds);
    };
    const Vec3 turning = rate_dps - offset_;
    follow(rate_quarter_, turning, 0.25);
    follow(rate_second_, turning, 1);
    if (usable(acc_g)) {
        // Gravity stays put in the world, so in the board it turns against
        // the rates: the mean is turned with them, and only what the rates
        // do not explain is averaged away.
        for (Vec3* mean : {&acc_mean_, &acc_slow_, &acc_swing_}) {
            *mean -= (turning * one_degree).cross(*mean) * dt;
        }
        follow(acc_mean_, acc_g, short_mean_s);
        follow(acc_slow_, acc_g, slow_mean_s);
        follow(acc_swing_, acc_g, gains_.swing_mean_s);
    }

    // Gravity's magnitude as the board reads it: the first second's, as
    // the field's reference is. Nominal units on a board of its own read
    // it a few percent off 1 g, which tolerances of a few hundredths
    // would otherwise take for acceleration.
    if (starting && usable(acc_g)) {
        gravity_sum_ += acc_g.norm();
        ++gravity_count_;
    }
    const double gravity = gravity_count_ > 0
                               ? std::clamp(gravity_sum_ / gravity_count_,
                                            1 - gains_.acc_tolerance_g, 1 + gains_.acc_tolerance_g)
                               : 1.0;
    // Still: the rates less their offset small and gravity alone, for a
    // while. The rates are then all offset and noise: a line through them
    // is the offset and its drift. Held: so still that the board is taken
    // not to turn at all.
    bool quiet =
        std::abs(acc_mean_.norm() - gravity) < 0.02 && rate_quarter_.norm() < gains_.still_rate_dps;
    still_s_ = quiet ? still_s_ + dt : 0;
    const bool still = gains_.rejection && still_s_ >= gains_.still_s;
    const bool held = still && rate_second_.norm() < gains_.hold_rate_dps;
    // The line keeps what it saw of earlier still periods (aged), so a
    // short move between two does not start it afresh.
    line_.age(dt, gains_.offset_time_s);
    if (still) {
        flags_ |= Attitude_flags::still;
        learnt_ = learnt_ || still_s_ >= gains_.still_s + gains_.slope_after_s;
        line_.add(rate_dps);
        offset_ = line_.level(gains_.slope_after_s);
        slope_ = line_.slope(gains_.slope_after_s);
    } else {
        offset_ += slope_ * dt;
        slope_ *= 1 - std::min(1.0, dt / gains_.slope_keep_s);
    }

    double kp = gains_.kp;
    if (gains_.rejection) {
        // The start's high gain only on a board not turning: on a turning
        // one the specific force may be swung, and the first frames are
        // too few to tell.
        bool turns = turning.norm() > gains_.still_rate_dps;
        kp = starting && !turns ? 5 * kp
             : held             ? gains_.kp_held
                                : kp + gains_.kp_per_dps * rate_quarter_.norm();
    }
    Mat3 r = q_.toRotationMatrix();
    Vec3 predicted_up = r.transpose() * Vec3::UnitZ();
    Vec3 error = Vec3::Zero();
    Vec3 swing_error = Vec3::Zero(); // a swinging board's specific force, at its own gain
    if (usable(acc_g)) {
        bool wrong = std::abs(acc_g.norm() - gravity) > gains_.acc_tolerance_g ||
                     std::abs(acc_mean_.norm() - gravity) > gains_.mean_acc_tolerance_g;
        // Rates whose offsets are not known yet may be offset altogether:
        // the gates then widen by all of the rate, not a scale error's share.
        const bool offsets_known = gains_.offsets_known || learnt_;
        const double share = offsets_known ? gains_.rate_share : 1;
        double gate_deg = gains_.tilt_tolerance_deg + share * rate_quarter_.norm() / kp;
        bool turned = acc_g.normalized().dot(predicted_up) < std::cos(gate_deg * one_degree);
        // The rates and the specific force disagree about how the board
        // turned lately, whatever the estimate: the board is swung or
        // shaken. Neither the filter's drift nor its start can be the
        // cause, so this holds from the first frame. The gate widens by
        // what a scale error carries the two means apart.
        double consistent_deg = gains_.consistency_deg + gains_.rate_share * rate_quarter_.norm() *
                                                             (slow_mean_s - short_mean_s);
        // The rates cannot be checked before their offsets are known: an
        // uncalibrated board's several degrees a second of offset part
        // the two means as a swing does.
        if (offsets_known && acc_mean_.normalized().dot(acc_slow_.normalized()) <
                                 std::cos(consistent_deg * one_degree)) {
            inconsistent_s_ = gains_.consistency_hold_s;
        } else {
            inconsistent_s_ = std::max(0.0, inconsistent_s_ - dt);
        }
        // A swing that goes on (a pendulum, a hand) or a vibration (|a|
        // off gravity each way in turn) averages to gravity: then its mean
        // is taken, at a low gain, as long as the mean's magnitude is
        // gravity's. A cart's |a| stays off gravity one way.
        follow1(acc_off_, acc_g.norm() - gravity, gains_.swing_mean_s);
        swing_s_ = inconsistent_s_ > 0 ? swing_s_ + dt : 0;
        shaken_s_ = wrong ? shaken_s_ + dt : 0;
        const double tolerance = gains_.mean_acc_tolerance_g;
        const bool swinging = gains_.rejection &&
                              std::abs(acc_swing_.norm() - gravity) < tolerance &&
                              (swing_s_ >= gains_.swing_s ||
                               (shaken_s_ >= gains_.swing_s && std::abs(acc_off_) < tolerance / 2));
        bool reject = false;
        if (gains_.rejection && !swinging) {
            if (wrong && !starting) {
                reject = acc_rejected_s_ < gains_.lasting_s;
            } else if (inconsistent_s_ > 0) {
                reject = true;
            } else if (turned && !starting) {
                reject = acc_rejected_s_ < gains_.recovery_s;
            }
        }
        acc_rejected_s_ = wrong || turned || inconsistent_s_ > 0 ? acc_rejected_s_ + dt : 0;
        if (reject) {
            flags_ |= Attitude_flags::acc_rejected;
        } else if (swinging) {
            flags_ |= Attitude_flags::acc_rejected;
            swing_error = acc_swing_.normalized().cross(predicted_up);
        } else {
            error += acc_g.normalized().cross(predicted_up);
        }
    } else {
        flags_ |= Attitude_flags::acc_rejected;
    }
    if (usable(field)) {
        Vec3 m = field.normalized();
        double dip = std::asin(std::clamp(-m.dot(predicted_up), -1.0, 1.0));
        if (starting) {
            field_sum_ += field.norm();
            dip_sum_ += dip;
            ++field_count_;
        }
        // The field's reference is its own world direction with the
        // horizontal part turned onto north; of the correction only the
        // part about the vertical is kept, so the field turns heading and
        // never tilt.
        Vec3 h = r * m;
        Vec3 reference(std::hypot(h.x(), h.y()), 0, h.z());
        Vec3 e = m.cross(r.transpose() * reference);
        double heading_error = std::abs(std::atan2(h.y(), h.x()));
        bool wrong = false;
        if (field_count_ > 0) {
            double strength = field_sum_ / field_count_;
            wrong = std::abs(field.norm() / strength - 1) > gains_.field_tolerance ||
                    std::abs(dip - dip_sum_ / field_count_) > gains_.dip_tolerance_deg * one_degree;
        }
        bool turned = heading_error > gains_.heading_tolerance_deg * one_degree;
        bool reject = gains_.rejection && !starting &&
                      (wrong ? field_rejected_s_ < gains_.lasting_s
                             : turned && field_rejected_s_ < gains_.recovery_s);
        field_rejected_s_ = wrong || turned ? field_rejected_s_ + dt : 0;
        if (reject) {
            flags_ |= Attitude_flags::field_rejected;
        } else {
            error += gains_.rejection ? Vec3(e.dot(predicted_up) * predicted_up) : e;
        }
    } else {
        flags_ |= Attitude_flags::field_rejected;
    }
    if (!still) {
        offset_ -= (gains_.ki * error + gains_.ki_swing * swing_error) * dt / one_degree;
    }
    Vec3 omega = (held ? Vec3::Zero() : Vec3(turning * one_degree)) + kp * error +
                 gains_.kp_swing * swing_error;
    double angle = omega.norm() * dt;
    if (angle > 0) {
        q_ = (q_ * Eigen::Quaterniond(Eigen::AngleAxisd(angle, omega.normalized()))).normalized();
    }
}

Euler Attitude_filter::euler() const {
    return euler_of(q_, declination_deg_);
}

Vec3 Attitude_filter::rate_offset_dps() const {
    return offset_;
}

} // namespace vane::motion
