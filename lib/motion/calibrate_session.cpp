// The calibration session (calibrate_session.h). Poses are the still
// periods; a period that touched a saturated output is dropped, since its
// mean is clipped. The accelerometer is fitted first, because it tells the
// faces and gravity's direction at every pose; the field next, over every
// sample, still or not, and turned onto the board by the faces; the rates
// last, since the faces' headings make the turns between them known.
#include "lib/motion/calibrate_session.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <optional>

namespace vane::motion {

namespace {

// 26 directions: the faces, edges and corners of a cube. The field's
// coverage is the share of them some sample came within 30 degrees of.
std::vector<Vec3> cover_directions() {
    std::vector<Vec3> out;
    for (int x = -1; x <= 1; ++x) {
        for (int y = -1; y <= 1; ++y) {
            for (int z = -1; z <= 1; ++z) {
                if (x != 0 || y != 0 || z != 0) {
                    out.push_back(Vec3(x, y, z).normalized());
                }
            }
        }
    }
    return out;
}

unsigned face_of(const Vec3& g) {
    for (int axis = 0; axis < 3; ++axis) {
        if (std::abs(g(axis)) > 0.8 * g.norm()) {
            return 1u << (2 * axis + (g(axis) > 0 ? 0 : 1));
        }
    }
    return 0;
}

std::string list_faces(unsigned missing) {
    std::string out;
    for (int f = 0; f < 6; ++f) {
        if (missing & (1u << f)) {
            out += (out.empty() ? "" : ", ") + face_name(f);
        }
    }
    return out;
}

// Face poses whose fields miss the edge frame's by more than this share of
// the field (over 2 degrees; the twin's boards miss by a tenth of that at
// most) did not keep to one square edge.
constexpr double max_face_miss = 0.04;

// The ellipsoid fit makes the field a sphere but leaves its axes turned
// against the accelerometer's by whatever rotation the magnetometer's
// mounting and iron hold; heading is very sensitive to that turn at steep
// inclinations. At rest the angle between gravity and the field is the
// same in every pose, so the rotation that makes it so (Gauss-Newton on a
// small turn and the angle's cosine) is put in front of the soft iron.
Mat3 align_field(const std::vector<Vec3>& gravity, const std::vector<Vec3>& field) {
    // Poses on the six faces alone leave the turn barely observable: fitted,
    // it turns noise into heading error. Nine or more, spread beyond the
    // faces, and a well-conditioned problem, or no turn at all.
    Mat3 r = Mat3::Identity();
    if (gravity.size() < 9) {
        return r;
    }
    double dip = 0;
    for (size_t i = 0; i < gravity.size(); ++i) {
        dip += gravity[i].dot(field[i]) / static_cast<double>(gravity.size());
    }
    for (int iteration = 0; iteration < 20; ++iteration) {
        Eigen::MatrixXd j(static_cast<Eigen::Index>(gravity.size()), 4);
        Eigen::VectorXd e(j.rows());
        for (size_t i = 0; i < gravity.size(); ++i) {
            auto row = static_cast<Eigen::Index>(i);
            Vec3 m = r * field[i];
            e(row) = gravity[i].dot(m) - dip;
            j.block<1, 3>(row, 0) = m.cross(gravity[i]).transpose();
            j(row, 3) = -1;
        }
        if (iteration == 0) {
            Eigen::JacobiSVD<Eigen::MatrixXd> svd(j);
            const Eigen::VectorXd& sv = svd.singularValues();
            if (!(sv(sv.size() - 1) > 0.1 * sv(0))) {
                return r;
            }
        }
        Eigen::Vector4d step = j.colPivHouseholderQr().solve(-e);
        Vec3 turn = step.head<3>();
        if (turn.norm() > 0.2) {
            return Mat3::Identity(); // not a small turn: the data disagrees, leave it
        }
        if (turn.norm() > 0) {
            r = Eigen::AngleAxisd(turn.norm(), turn.normalized()).toRotationMatrix() * r;
        }
        dip += step(3);
        if (turn.norm() < 1e-10) {
            break;
        }
    }
    return r;
}

} // namespace

std::string face_name(int face) {
    return std::string(face % 2 ? "-" : "+") + "xyz"[face / 2];
}

Calibrate_session::Calibrate_session(const sim::Sensor_profile& profile, int range, double rate_hz,
                                     Session_targets targets)
    : profile_(profile), units_(profile, range), rate_hz_(rate_hz), targets_(targets),
      still_limits_(still_limits(
          {profile.accelerometer.noise_rms, profile.gyroscope.noise_rms},
          {units_.step(sim::Sensor::accelerometer), units_.step(sim::Sensor::gyroscope)})) {}

void Calibrate_session::add(const std::array<uint16_t, channel_total>& counts) {
    std::array<double, channel_total> values{};
    bool clipped = false;
    for (size_t c = 0; c < channel_total; ++c) {
        values[c] = units_.value(c, counts[c]);
        clipped = clipped || units_.saturated(c, counts[c]);
    }
    Triads t = units_.triads(values);
    samples_.push_back({t.acc, t.rate, t.field});
    saturated_.push_back(clipped);
}

Calibrate_session::Analysis Calibrate_session::analyse() const {
    Analysis a;
    a.search = find_still(samples_, rate_hz_, still_limits_);
    for (const Still_period& p : a.search.periods) {
        bool clipped = std::any_of(saturated_.begin() + static_cast<std::ptrdiff_t>(p.begin),
                                   saturated_.begin() + static_cast<std::ptrdiff_t>(p.end),
                                   [](bool b) { return b; });
        if (clipped) {
            ++a.saturated_periods;
        } else {
            a.still.push_back(p);
        }
    }
    return a;
}

double Calibrate_session::field_cover() const {
    if (samples_.empty()) {
        return 0;
    }
    Vec3 low = samples_.front().field;
    Vec3 high = low;
    for (const Sample& s : samples_) {
        low = low.cwiseMin(s.field);
        high = high.cwiseMax(s.field);
    }
    Vec3 centre = (low + high) / 2;
    // Until the board turns, the box is the noise's and its directions mean
    // nothing: a direction counts once the field is half its magnitude
    // away from the centre.
    const double away = 0.5 * profile_.environment.field_ut;
    static const std::vector<Vec3> directions = cover_directions();
    std::vector<bool> hit(directions.size(), false);
    const double near = std::cos(30.0 * 3.14159265358979 / 180);
    for (size_t i = 0; i < samples_.size(); i += 2) {
        Vec3 d = samples_[i].field - centre;
        if (d.norm() < away) {
            continue;
        }
        d.normalize();
        for (size_t k = 0; k < directions.size(); ++k) {
            hit[k] = hit[k] || d.dot(directions[k]) >= near;
        }
    }
    return static_cast<double>(std::count(hit.begin(), hit.end(), true)) /
           static_cast<double>(directions.size());
}

Session_status Calibrate_session::status() const {
    Session_status s;
    s.seconds = static_cast<double>(samples_.size()) / rate_hz_;
    Analysis a = analyse();
    s.poses = a.still.size();
    for (const Still_period& p : a.still) {
        s.faces |= face_of(p.mean.acc);
    }
    s.turns = s.poses > 0 ? s.poses - 1 : 0;
    // Which axes the turns between poses swept, by the nominal rates.
    Vec3 swept = Vec3::Zero();
    Vec3 offset = Vec3::Zero();
    for (const Still_period& p : a.still) {
        offset += p.mean.rate / static_cast<double>(a.still.size());
    }
    for (size_t i = 0; i + 1 < a.still.size(); ++i) {
        for (size_t j = a.still[i].end; j < a.still[i + 1].begin; ++j) {
            swept += (samples_[j].rate - offset).cwiseAbs() / rate_hz_;
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (swept(k) < 45) {
            s.unturned.push_back(k);
        }
    }
    s.field_cover = field_cover();
    unsigned missing = 0x3Fu & ~s.faces;
    if (s.poses == 0) {
        s.step = Session_status::Step::hold_still;
        s.advice = a.saturated_periods
                       ? "a still pose saturated an output: use a wider range (vane set --range)"
                       : "hold the board still";
        s.still_measured = a.search.windows ? a.search.measured() : "";
    } else if (missing || s.poses < targets_.poses) {
        s.step = Session_status::Step::faces;
        s.advice = missing ? "turn the board onto each face and hold it still 2 s; still to do: " +
                                 list_faces(missing) + " up"
                           : "more still poses: tilt it between faces and hold it still 2 s";
    } else if (!s.unturned.empty()) {
        s.step = Session_status::Step::turns;
        std::string axes;
        for (int k : s.unturned) {
            axes += "xyz"[k];
        }
        s.advice = "turn it about its " + axes + " axis between still poses";
    } else if (s.field_cover < targets_.field_cover) {
        s.step = Session_status::Step::field;
        s.advice = "turn it slowly through full turns about each axis (the field: " +
                   std::to_string(static_cast<int>(s.field_cover * 100)) + "% of directions)";
    } else {
        s.step = Session_status::Step::enough;
        s.advice = "enough for a calibration";
    }
    return s;
}

Calibration Calibrate_session::fit(const std::string& board,
                                   const std::string& profile_fingerprint) const {
    Analysis a = analyse();
    if (a.still.empty()) {
        throw Fit_refused(a.saturated_periods
                              ? "every still pose saturated an output (use a wider range)"
                              : "no still period of 1 s or more (the board was never held "
                                "still: " +
                                    a.search.measured() + ")");
    }
    std::vector<Vec3> means;
    std::vector<Vec3> still_rates;
    for (const Still_period& p : a.still) {
        means.push_back(p.mean.acc);
        still_rates.push_back(p.mean.rate);
    }
    Fit acc = fit_accelerometer(means);
    if (field_cover() < 0.3) {
        throw Fit_refused("magnetometer: the field swept too few directions (turn the board "
                          "through full turns about each axis)");
    }
    std::vector<Vec3> field;
    for (const Sample& s : samples_) {
        field.push_back(s.field);
    }
    Fit mag = fit_magnetometer(field, profile_.environment.field_ut);
    std::vector<Vec3> gravity_at_rest;
    std::vector<Vec3> field_at_rest;
    for (const Still_period& p : a.still) {
        gravity_at_rest.push_back(acc.model.apply(p.mean.acc).normalized());
        field_at_rest.push_back(mag.model.apply(p.mean.field));
    }
    // Faces laid against a square edge give each face pose whole, so the
    // field's turn onto the board's axes, and every turn between two faces,
    // are known. Faces that were not (the field then disagrees with itself
    // by far more than its noise) leave the turn to the dip alone.
    std::vector<Vec3> up = face_poses(means, acc.model);
    std::optional<Face_turn> faces;
    try {
        faces = fit_face_turn(up, field_at_rest);
        if (faces->residual_rms > max_face_miss * profile_.environment.field_ut) {
            faces.reset();
        }
    } catch (const Fit_refused&) {
        // Fewer than three faces, or fields too alike to turn: the dip below.
    }
    if (faces) {
        mag.model.matrix = faces->turn * mag.model.matrix;
    } else {
        for (Vec3& f : field_at_rest) {
            f.normalize();
        }
        mag.model.matrix = align_field(gravity_at_rest, field_at_rest) * mag.model.matrix;
    }

    std::vector<Turn> turns;
    for (size_t i = 0; i + 1 < a.still.size(); ++i) {
        Turn t;
        t.dt = 1.0 / rate_hz_;
        for (size_t j = a.still[i].end; j < a.still[i + 1].begin; ++j) {
            t.rates.push_back(samples_[j].rate);
        }
        t.gravity_before = gravity_at_rest[i];
        t.gravity_after = gravity_at_rest[i + 1];
        t.offset = (a.still[i].mean.rate + a.still[i + 1].mean.rate) / 2;
        if (faces && up[i].squaredNorm() > 0 && up[i + 1].squaredNorm() > 0) {
            t.rotation = faces->poses[i].transpose() * faces->poses[i + 1];
        }
        turns.push_back(std::move(t));
    }
    Rate_fit rates = fit_rates(still_rates, turns);

    Calibration c;
    c.board = board;
    c.range = units_.range();
    c.profile = profile_fingerprint;
    auto take = [](const Fit& f) {
        return Triad_calibration{f.model, f.residual_rms, f.residual_max, f.used, f.misalignment};
    };
    c.accelerometer = take(acc);
    c.gyroscope = take(rates.fit);
    c.magnetometer = take(mag);
    c.still_periods = a.still.size();
    c.unturned = rates.unturned;
    return c;
}

} // namespace vane::motion
