// Calibration fits for the board's three triads: each turns readings already
// in nominal units (g, degrees per second, the field's unit, from the sensor
// profile) into calibrated ones by the affine model
//     calibrated = matrix · (nominal − offset).
// The fits take what the still-period finder (still.h) and the turns between
// still poses give them; they report their residuals and how much data they
// used, and refuse, with the reason, data that cannot support them.
#pragma once

#include <Eigen/Dense>

#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vane::motion {

using Vec3 = Eigen::Vector3d;

// Rates are kept in degrees per second; the maths works in radians.
inline constexpr double one_degree = std::numbers::pi / 180.0;
using Mat3 = Eigen::Matrix3d;

struct Affine {
    Mat3 matrix = Mat3::Identity();
    Vec3 offset = Vec3::Zero();

    Vec3 apply(const Vec3& nominal) const { return matrix * (nominal - offset); }
};

// The data cannot support the fit: too few poses, poses too alike, a triad
// that never turned about an axis, or a fit that does not converge.
struct Fit_refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Fit {
    Affine model;
    double residual_rms = 0; // in the calibrated unit, over the samples used
    double residual_max = 0;
    size_t used = 0; // poses, samples or turns, as the fit counts them
    // True when the data pinned the cross-axis terms down; otherwise the
    // matrix is diagonal (sensitivities only) and these terms are left at 0.
    bool misalignment = false;
};

// Accelerometer from the mean specific force of still poses (each a
// 1-second-or-so average), whose true magnitude is `gravity` (1 g), by
// Gauss-Newton. A pose within 10 degrees of a board axis lies on a face (the
// board on a level surface, against a square edge), so gravity's whole
// direction in the board is known there: with all six faces the fit is the
// six-position test's, the offsets and the full matrix (sensitivities,
// cross-axis terms and the turn onto the board's edges), every other pose
// adding its magnitude. Without the six faces, nine or more poses spread
// about give offsets and a symmetric matrix (no rotation, which magnitudes
// cannot see), fewer the sensitivities only. Six or more poses over both
// signs of each axis are needed.
Fit fit_accelerometer(const std::vector<Vec3>& pose_means, double gravity = 1.0);

// The poses that lie on a face through the calibrated accelerometer `acc`:
// each one's up in the board's own axes (+-x, +-y, +-z) where it is the pose
// nearest that face and within 10 degrees of it, zero for the others.
std::vector<Vec3> face_poses(const std::vector<Vec3>& pose_means, const Affine& acc);

// Magnetometer hard- and soft-iron from field samples spread over full turns,
// by an ellipsoid fit: offset is the ellipsoid's centre (hard iron) and the
// matrix the symmetric map that makes it a sphere of radius `magnitude`
// (soft iron).
Fit fit_magnetometer(const std::vector<Vec3>& samples, double magnitude);

// A board laid on its faces against one square edge turns between them by
// quarter turns: each face pose is one of the 24 rotations that map the
// board's axes onto the edge's (z up, x along the edge), the one with the
// face's `up` up, its heading about the vertical told by the field. From
// such poses the field's calibrated readings (the ellipsoid's, `field`, one
// a pose) give the turn that carries the magnetometer's axes onto the
// board's, since the Earth's field is one vector in the edge's frame:
//     turn · field_i = pose_iᵀ · world  for every face pose i.
// `up` as face_poses() gives it; poses with a zero up are left out.
struct Face_turn {
    Mat3 turn = Mat3::Identity();
    std::vector<Mat3> poses;   // board to edge frame, one a pose (identity off the faces)
    Vec3 world = Vec3::Zero(); // the field in the edge's frame
    size_t faces = 0;
    double residual_rms = 0; // |turn · field_i − pose_iᵀ · world|, the field's unit
};
// Refused when fewer than three faces, or faces whose field directions do not
// pin a turn down.
Face_turn fit_face_turn(const std::vector<Vec3>& up, const std::vector<Vec3>& field);

// One turn of the board between two still poses: the rates it read during
// the turn (nominal degrees per second, one row a sample, `dt` seconds apart)
// and gravity's direction the calibrated accelerometer saw before and after.
struct Turn {
    std::vector<Vec3> rates;
    double dt = 0;
    Vec3 gravity_before;
    Vec3 gravity_after;
    // The rate channels' offsets during the turn (they drift): the still
    // periods' on either side, or the offsets of every still period if unset.
    std::optional<Vec3> offset;
    // Between two face poses the whole turn is known (Face_turn::poses):
    // the rotation from the board at the end to the board at the start,
    // v_start = rotation · v_end, a constraint on all three of its angles.
    std::optional<Mat3> rotation;
};

// Rate channels: offsets are the mean rate over the still periods
// (`still_rates`, one mean a period); the sensitivities (or the whole
// matrix, when the turns pin it) are those that make each turn's integrated
// rotation carry gravity's direction from before to after, or come to the
// known rotation between two faces. An axis no turn rotated about keeps its nominal sensitivity and
// is named in `unturned` (x, y, z as 0, 1, 2). The residuals are each turn's miss, in degrees,
// against the fit of the other turns.
struct Rate_fit {
    Fit fit;
    std::vector<int> unturned;
};
Rate_fit fit_rates(const std::vector<Vec3>& still_rates, const std::vector<Turn>& turns);

// Integrates body rates (degrees per second, offsets already removed) over
// `dt`-second steps and returns the rotation from the body frame at the end
// to the body frame at the start: v_start = R · v_end for a vector fixed in
// the world.
Mat3 integrate_rates(const std::vector<Vec3>& rates_dps, double dt, const Vec3& scale,
                     const Vec3& offset);

} // namespace vane::motion
