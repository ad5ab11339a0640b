// The board's nine sensors as the converter inputs see them: true specific
// force, angular rate and field (from a Motion and the environment) through
// the profile's nominal figures and the board's own errors into volts, then
// the converter's 10-bit counts at its reference.
//
// The accelerometer's range follows its two range-select inputs (P1.16 and
// P0.31) at each conversion, so a range command changes what the counts mean
// from the next conversion on. The magnetometer's X/Y bridge is set by the
// pulse the firmware gives on P1.17: a rise after the line was low for at
// least the profile's set_pulse_min_us sets it; until the first, it keeps the
// magnetisation it had at power-up (a board error), which for a reversed
// bridge mirrors X and Y about their zero. Z has a bridge of its own, set by
// the board's own circuit, and reads as set. The magnetisation survives
// power cycles, as a bridge's does.
//
// Noise is white and near-normal (sim/random.h), drawn from the noise seed,
// the channel and the cycle of the conversion, so a run repeats exactly. Beside
// it each channel's bias wanders as a real part's does, a flicker whose Allan
// deviation lies flat at 0.664 times the profile's bias instability from about
// a second to an hour: the sum of one random level per octave of hold times
// (0.25 s, 0.5 s, ... 8192 s), each held from a phase of its own and drawn from
// the noise seed, the channel, the octave and the hold's index (Voss's
// construction of 1/f noise). The octaves' Allan variances add up to twice
// one level's variance, within a few percent away from the ends of the span,
// so the floor is sqrt(2) times a level's spread. Any instant's value is a
// pure function of the time, as the white noise's is. The slow sine of drift
// is a board error. Left out: temperature, the sensors' bandwidth (a
// reading is the value at the instant the conversion starts), g-sensitivity of
// the rate sensors.
#pragma once

#include <Eigen/Geometry>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/sensor_profile.h"
#include "sim/board_errors.h"
#include "sim/chip.h"
#include "sim/motion.h"

namespace sim {

// The board's true state at one instant, in the board's axes.
struct Truth {
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity(); // board to world
    Eigen::Vector3d force_g = Eigen::Vector3d::Zero();               // specific force
    Eigen::Vector3d rate_dps = Eigen::Vector3d::Zero();
    // The Earth's and any disturbance's, before the board's iron.
    Eigen::Vector3d field_ut = Eigen::Vector3d::Zero();
    // The parts of those that are not gravity and the Earth's field: the
    // disturbances' field and the linear acceleration.
    Eigen::Vector3d disturbance_ut = Eigen::Vector3d::Zero();
    Eigen::Vector3d linear_g = Eigen::Vector3d::Zero();
};

// One conversion of a channel the model drives.
struct Conversion {
    uint64_t cycle = 0;
    size_t channel = 0; // index into sim::sensor_inputs
    Truth truth;
    uint16_t noise_free_counts = 0; // what the input reads but for the noise and the wander
};

class Sensor_model {
  public:
    Sensor_model(const Sensor_profile& profile, const Board_errors& errors,
                 std::shared_ptr<const Motion> motion, const Environment& environment,
                 uint64_t noise_seed);

    Truth truth(double seconds) const;
    // The channel's output in volts at the accelerometer range 0..3 with the
    // X/Y bridge's magnetisation (+1 set, -1 reversed); the noise and the
    // bias's wander only when asked.
    double volts(size_t channel, const Truth& truth, double seconds, int range, int xy_polarity,
                 std::optional<uint64_t> noise_cycle) const;
    uint16_t counts(double volts) const;
    int xy_polarity() const { return xy_polarity_; }

    // Drives the chip's nine sensor inputs from here, reading its range-select
    // pins and watching its pulse line. The chip keeps the model alive.
    static void install(const std::shared_ptr<Sensor_model>& model, Chip& chip);

    // Called at every conversion of a channel the model drives (--truth).
    std::function<void(const Conversion&)> on_conversion;

  private:
    uint16_t convert(const Chip& chip, size_t channel, uint64_t cycle);
    // The channel's bias wander at `seconds`, in the sensor's unit.
    double wander(size_t channel, double seconds) const;

    static constexpr size_t wander_octaves = 16;
    static constexpr double shortest_hold_s = 0.25;
    struct Octave {
        uint64_t key = 0;   // the levels' draws
        double phase_s = 0; // where its holds begin, within one hold
    };
    void pulse_changed(bool level, uint64_t cycle);

    Sensor_profile profile_;
    Board_errors errors_;
    std::shared_ptr<const Motion> motion_;
    uint64_t noise_key_;
    Eigen::Vector3d up_g_;     // minus gravity, in g, world axes
    Eigen::Vector3d field_ut_; // world axes
    // Per channel: its sensor, its place among the sensor's axes.
    std::array<Sensor, 9> sensor_of_{};
    std::array<size_t, 9> axis_of_{};
    std::array<std::array<Octave, wander_octaves>, 9> wander_{};
    int xy_polarity_;
    uint64_t pulse_fell_ = never; // when the pulse line last went low
};

// The model with the profile's environment and board `board_seed`'s errors,
// the board lying flat and still: what the emulator's inputs read unless told.
std::shared_ptr<Sensor_model> still_board(uint64_t board_seed, uint64_t noise_seed);

} // namespace sim
