// The board's orientation on the host, from calibrated rates, specific force
// and field: a complementary filter on the rotation group (the nonlinear
// "explicit complementary filter" with an integral term), with what a real
// board needs beyond the textbook form:
// - the field corrects heading only, so a disturbed field cannot tilt it;
// - specific force away from 1 g, or tilted away from where the rates have
//   carried the board, is rejected (the board is accelerating), and so is a
//   field whose strength or dip is away from the Earth's (a magnet, iron);
//   or pointing this far from where the rates have carried heading (a field
//   turned about the vertical keeps its strength and dip);
//   a reading that only points elsewhere is taken again after a recovery
//   period, since by then the filter's own drift may be what disagrees;
// - specific force whose direction turns otherwise than the rates say (the
//   board swings: a pendulum, a hand) is rejected whatever the estimate,
//   and once the swing goes on only its mean is taken, at a low gain;
// - while the board is still, the rate offsets are a line fitted to the
//   rates themselves (a drifting offset followed without lag), much faster
//   than the integral term; held quite still, the rates' noise is not
//   integrated at all;
// - the gain grows with the rate, as the rates' calibration errors do;
// - each frame says which of these it did (Attitude_flags).
// The reasons and the bench's figures are in docs/design.md.
//
// Frames: the world is the one of common/sensor_profile.h (north, west, up),
// with x to magnetic north until the declination turns it to true north
// (frame_motion.h); the board's frame is its sensors' axes. The quaternion
// turns board vectors into world vectors. Still and level with its z axis
// up, the accelerometer reads (0, 0, +1) g.
#pragma once

#include <Eigen/Geometry>

#include "lib/motion/calibration.h"

namespace vane::motion {

struct Attitude_gains {
    double kp = 3.0; // per second: how fast gravity and field correct the rates
    double ki = 0.5; // per second squared: how fast the rate offsets are learnt
    // Per second per degree a second of turning: the gain grows with the
    // rate, since what the rates' calibration leaves wrong (a scale, an axis
    // turned) grows with it.
    double kp_per_dps = 0.2;
    // Off: the textbook filter (every reading used, the field on all axes).
    bool rejection = true;
    // The rates' offsets are known to a fraction of a degree a second (a
    // calibration took them off). Without, the rates are not checked
    // against the specific force until a still period has taught them.
    bool offsets_known = true;
    double acc_tolerance_g = 0.1;       // | |a| - 1 g | beyond this: accelerating
    double mean_acc_tolerance_g = 0.03; // the same of |a| over a tenth of a second
    // Gravity this far from the predicted up: accelerating. The gate widens
    // by `rate_share` of the error a wholly wrong rate would leave (rate
    // over gain), for what a calibration's scale error carries the estimate
    // off while the board turns.
    double tilt_tolerance_deg = 3;
    double rate_share = 0.1;
    // The tenth of a second's specific force this far from the half
    // second's, both turned with the rates: they disagree about the turn
    // (the board swings), rejected for `consistency_hold_s` after.
    double consistency_deg = 1.5;
    double consistency_hold_s = 1;
    // Disagreeing that long is a swing (a pendulum, a hand), whose specific
    // force averages to gravity: its mean over `swing_mean_s`, turned with
    // the rates, is taken at these gains.
    double swing_s = 3;
    double swing_mean_s = 3;
    double kp_swing = 1.5;
    double ki_swing = 0.4;
    double field_tolerance = 0.05;     // |m| this share away from the reference: disturbed
    double dip_tolerance_deg = 10;     // dip this far from the reference: disturbed
    double heading_tolerance_deg = 10; // heading this far from the predicted: disturbed
    // A reading that disagrees only in direction may be the filter's own
    // drift: it is rejected for `recovery_s` at most. One that cannot be
    // the Earth's (1 g, the reference field's strength and dip) is rejected
    // for `lasting_s`, as long as the rates alone hold up.
    double recovery_s = 5;
    double lasting_s = 60;
    double initial_s = 1; // the start: a high gain while not turning, no direction tests
    // Still: the rates less the offset (a quarter second's mean) under
    // this, and 1 g, for `still_s`.
    double still_rate_dps = 5;
    double still_s = 1;
    // While still, the rate offsets are fitted to the rates as a line over
    // about this long (a drifting offset is followed without lag), and its
    // slope carries them on once the board moves.
    double offset_time_s = 30;
    double slope_after_s = 3; // the slope once the line is this long
    double slope_keep_s = 30; // the slope's hold once moving
    // Held: still, and the rates' mean over a second under this. The board
    // is taken not to turn, so the rates' noise no longer walks the angles.
    double hold_rate_dps = 0.5;
    double kp_held = 1; // per second: held, the readings' noise is all there is to correct
};

// Per frame, what the filter did: bits of Attitude_filter::flags().
struct Attitude_flags {
    static constexpr unsigned initialising = 1; // its first second: a high gain
    // Specific force not used (accelerating), or of a swing only the mean.
    static constexpr unsigned acc_rejected = 2;
    static constexpr unsigned field_rejected = 4; // the field not used: disturbed, or none
    static constexpr unsigned still = 8;          // the board still: rate offsets being learnt
    static constexpr unsigned rate_clipped = 16; // a rate channel at its swing's end (the caller's)
};

// Each angle turns the board about its own axis the way the rate about that
// axis does (the right-hand rule): roll about x (y tips up), pitch about y
// (x tips down), yaw about z (anticlockwise seen from above, 0 with x north,
// -180..180). A compass heading, clockwise from north, is -yaw.
struct Euler {
    double roll_deg = 0;
    double pitch_deg = 0;
    double yaw_deg = 0;
};

// A line fitted by least squares to the rates of a still board, older
// rates forgotten over `memory_s`: its level now is the offset, its slope
// the offset's drift.
class Offset_line {
  public:
    void age(double dt, double memory_s); // `dt` later
    void add(const Vec3& rate);           // a rate now
    // The line's level now and its slope per second, once its times span
    // `span_s` or more (before, the mean and no slope).
    Vec3 level(double span_s) const;
    Vec3 slope(double span_s) const;

  private:
    bool sloped(double span_s) const;
    double s0_ = 0, s1_ = 0,
           s2_ = 0; // the weights, times and times squared (times up to now, <= 0)
    Vec3 sy_ = Vec3::Zero(), sty_ = Vec3::Zero();
};

class Attitude_filter {
  public:
    explicit Attitude_filter(Attitude_gains gains = {}, double declination_deg = 0)
        : gains_(gains), declination_deg_(declination_deg) {}

    // One frame: rates in degrees per second, specific force in g, the field
    // in any unit (zero to go without), `dt` seconds after the last. The
    // first frame sets the orientation from gravity and field alone; the
    // field's strength and dip over the first second are its reference.
    void update(const Vec3& rate_dps, const Vec3& acc_g, const Vec3& field, double dt);

    const Eigen::Quaterniond& orientation() const { return q_; }
    Euler euler() const;
    // The rate offset the filter has learnt, degrees per second.
    Vec3 rate_offset_dps() const;
    bool started() const { return started_; }
    // The rates' calibration is gone (the caller dropped it): their offsets
    // are unknown again until a still period teaches them.
    void forget_offsets() {
        gains_.offsets_known = false;
        learnt_ = false;
    }
    unsigned flags() const { return flags_; }

  private:
    Attitude_gains gains_;
    double declination_deg_;
    Eigen::Quaterniond q_ = Eigen::Quaterniond::Identity();
    Vec3 offset_ = Vec3::Zero();       // deg/s: what the rates read when the board does not turn
    Vec3 slope_ = Vec3::Zero();        // deg/s per second
    Offset_line line_;                 // while still
    Vec3 rate_quarter_ = Vec3::Zero(); // the rates less the offset, a quarter second's mean
    Vec3 rate_second_ = Vec3::Zero();  // the same over a second
    Vec3 acc_mean_ =
        Vec3::Zero(); // specific force over a tenth of a second, turned as the rates say
    Vec3 acc_slow_ = Vec3::Zero();  // the same over half a second
    Vec3 acc_swing_ = Vec3::Zero(); // the same over a swing's mean
    double inconsistent_s_ = 0;     // how long the rejection for disagreeing with the rates lasts
    double swing_s_ = 0;            // how long the disagreement has lasted
    double acc_off_ = 0;            // |a| less gravity's, over a swing's mean
    double shaken_s_ = 0;           // how long |a| has been off gravity's
    bool started_ = false;
    bool learnt_ = false; // the offsets learnt from a still board
    double time_ = 0;
    double acc_rejected_s_ = 0; // how long each rejection has lasted
    double field_rejected_s_ = 0;
    double still_s_ = 0;
    double gravity_sum_ = 0; // |a| over the first second
    double gravity_count_ = 0;
    double field_sum_ = 0; // the reference's sums over the first second
    double dip_sum_ = 0;
    double field_count_ = 0;
    unsigned flags_ = 0;
};

// The orientation from gravity and the field alone: z from gravity, x the
// field's horizontal part. Without a usable field, heading 0.
Eigen::Quaterniond orientation_from(const Vec3& acc, const Vec3& field);
// Yaw, then pitch, then roll (the aircraft order; q = yaw · pitch · roll),
// as the emulator's motion builds poses.
Euler euler_of(const Eigen::Quaterniond& q, double declination_deg = 0);

} // namespace vane::motion
