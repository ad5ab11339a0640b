// The fits behind `vane calibrate`. Each is small enough to solve by plain
// Gauss-Newton with a Levenberg-Marquardt damping on the normal equations:
// the unknowns are a handful and the starting point (nominal figures, no
// offset) is close to the answer, since the profile already turned counts
// into units.
#include "lib/motion/calibration.h"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <numbers>

namespace vane::motion {

namespace {

// Damped Gauss-Newton: `residuals(p, r, J)` fills the residual vector and its
// Jacobian at p. Returns the final residual vector; throws when the normal
// matrix is too ill-conditioned to trust (smallest to largest singular value
// of J under `min_conditioning`).
template <typename F>
Eigen::VectorXd least_squares(Eigen::VectorXd& p, F residuals, double min_conditioning,
                              const char* what) {
    Eigen::VectorXd r;
    Eigen::MatrixXd j;
    residuals(p, r, j);
    double cost = r.squaredNorm();
    double lambda = 1e-6;
    for (int iteration = 0; iteration < 100; ++iteration) {
        Eigen::MatrixXd normal = j.transpose() * j;
        Eigen::VectorXd gradient = j.transpose() * r;
        Eigen::MatrixXd damped = normal;
        damped.diagonal() *= 1.0 + lambda;
        Eigen::VectorXd step = damped.ldlt().solve(-gradient);
        Eigen::VectorXd candidate = p + step;
        Eigen::VectorXd r2;
        Eigen::MatrixXd j2;
        residuals(candidate, r2, j2);
        double cost2 = r2.squaredNorm();
        if (std::isfinite(cost2) && cost2 <= cost) {
            bool converged = cost - cost2 < 1e-15 * (1 + cost) && step.norm() < 1e-10;
            p = candidate;
            r = r2;
            j = j2;
            cost = cost2;
            lambda = std::max(lambda / 10, 1e-12);
            if (converged) {
                break;
            }
        } else {
            lambda *= 10;
            if (lambda > 1e8) {
                break;
            }
        }
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(j);
    const Eigen::VectorXd& s = svd.singularValues();
    if (s.size() == 0 || !(s(s.size() - 1) > min_conditioning * s(0))) {
        throw Fit_refused(std::string(what) + ": the data does not pin every term down");
    }
    return r;
}

void summarise(Fit& fit, const Eigen::VectorXd& r) {
    fit.residual_rms = std::sqrt(r.squaredNorm() / static_cast<double>(r.size()));
    fit.residual_max = r.cwiseAbs().maxCoeff();
}

// Every axis must have been seen pointing up and down by a good share of
// gravity, or its offset and its sensitivity cannot be told apart.
void check_both_signs(const std::vector<Vec3>& means, double gravity) {
    for (int axis = 0; axis < 3; ++axis) {
        bool up = false;
        bool down = false;
        for (const Vec3& m : means) {
            up = up || m(axis) > 0.5 * gravity;
            down = down || m(axis) < -0.5 * gravity;
        }
        if (!up || !down) {
            throw Fit_refused(std::string("accelerometer: no still pose with the ") + "xyz"[axis] +
                              " axis " + (up ? "down" : "up"));
        }
    }
}

// Forward differences: the fits' residuals are cheap and their unknowns a
// dozen at most, so a Jacobian by hand would only be a place for slips.
template <typename R> auto numeric(R residual) {
    return [residual](const Eigen::VectorXd& p, Eigen::VectorXd& r, Eigen::MatrixXd& j) {
        r = residual(p);
        j.resize(r.size(), p.size());
        for (Eigen::Index k = 0; k < p.size(); ++k) {
            Eigen::VectorXd q = p;
            double h = 1e-7 * std::max(1.0, std::abs(p(k)));
            q(k) += h;
            j.col(k) = (residual(q) - r) / h;
        }
    };
}

// A pose lying on a face: gravity within this of a board axis.
const double face_cosine = std::cos(10 * std::numbers::pi / 180);

// For each pose, the board's up in its own axes (±x, ±y, ±z) when it is the
// pose nearest to that face through `model` and within 10 degrees of it, or
// zero. One pose a face: a pose held in the hand near a face is no face, and
// it is the farther one once the faces are fitted.
std::vector<Vec3> faces_up(const std::vector<Vec3>& means, const Affine& model) {
    std::vector<Vec3> up(means.size(), Vec3::Zero());
    for (int face = 0; face < 6; ++face) {
        Vec3 direction = Vec3::Unit(face / 2) * (face % 2 ? -1 : 1);
        double best = face_cosine;
        size_t chosen = means.size();
        for (size_t i = 0; i < means.size(); ++i) {
            Vec3 g = model.apply(means[i]);
            double c = g.dot(direction) / g.norm();
            if (c >= best) {
                best = c;
                chosen = i;
            }
        }
        if (chosen < means.size()) {
            up[chosen] = direction;
        }
    }
    return up;
}

// Parameters 0..2 the offset, 3.. the matrix: all nine entries (`full`), the
// six of a symmetric one, or the three of a diagonal.
enum class Shape { diagonal, symmetric, full };

Mat3 matrix_of(const Eigen::VectorXd& p, Shape shape) {
    Mat3 m = Mat3::Zero();
    switch (shape) {
    case Shape::diagonal:
        m.diagonal() << p(3), p(4), p(5);
        break;
    case Shape::symmetric:
        m << p(3), p(4), p(5), p(4), p(6), p(7), p(5), p(7), p(8);
        break;
    case Shape::full:
        m << p(3), p(4), p(5), p(6), p(7), p(8), p(9), p(10), p(11);
        break;
    }
    return m;
}

Eigen::VectorXd parameters_of(const Vec3& offset, const Mat3& m, Shape shape) {
    Eigen::VectorXd p(shape == Shape::diagonal ? 6 : shape == Shape::symmetric ? 9 : 12);
    p.head<3>() = offset;
    switch (shape) {
    case Shape::diagonal:
        p.tail<3>() = m.diagonal();
        break;
    case Shape::symmetric:
        p.tail<6>() << m(0, 0), m(0, 1), m(0, 2), m(1, 1), m(1, 2), m(2, 2);
        break;
    case Shape::full:
        p.tail<9>() << m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1),
            m(2, 2);
        break;
    }
    return p;
}

// Poses on faces have a known up, so each gives three residuals (the whole
// vector); the others give their magnitude's. With all six faces the full
// matrix is observable, its rotation included: the faces fix the board's
// own axes. Without them only a rotation-free (symmetric) matrix is, since
// magnitudes cannot tell a turned triad from a straight one.
// `fixed_up`, when given, says which poses are on which face instead.
Fit accelerometer_fit(const std::vector<Vec3>& means, double gravity, Shape shape, Vec3 offset0,
                      Mat3 matrix0, const std::vector<Vec3>* fixed_up) {
    std::vector<Vec3> up(means.size(), Vec3::Zero());
    if (shape == Shape::full) {
        up = fixed_up ? *fixed_up : faces_up(means, {matrix0, offset0});
        for (Vec3& u : up) {
            u *= gravity;
        }
    }
    auto residual = [&](const Eigen::VectorXd& q) {
        Vec3 b = q.head<3>();
        Mat3 m = matrix_of(q, shape);
        std::vector<double> r;
        for (size_t i = 0; i < means.size(); ++i) {
            Vec3 y = m * (means[i] - b);
            if (up[i].squaredNorm() > 0) {
                for (int k = 0; k < 3; ++k) {
                    r.push_back(y(k) - up[i](k));
                }
            } else {
                r.push_back(y.norm() - gravity);
            }
        }
        return Eigen::VectorXd(
            Eigen::Map<Eigen::VectorXd>(r.data(), static_cast<Eigen::Index>(r.size())));
    };
    Eigen::VectorXd p = parameters_of(offset0, matrix0, shape);
    // The cross-axis terms from magnitudes alone are asked for a stricter
    // conditioning: poses near the faces leave them barely observable, and
    // fitting them then turns noise into misalignment.
    Eigen::VectorXd r = least_squares(p, numeric(residual), shape == Shape::symmetric ? 0.05 : 1e-4,
                                      "accelerometer");
    Fit fit;
    fit.model.offset = p.head<3>();
    fit.model.matrix = matrix_of(p, shape);
    fit.used = means.size();
    fit.misalignment = shape != Shape::diagonal;
    summarise(fit, r);
    return fit;
}

// The six-position test's own answer, by linear least squares: each face's
// reading is A·up + offset, so A and the offset come straight out, and the
// matrix is A's inverse. The start of the full fit.
bool from_faces(const std::vector<Vec3>& means, double gravity, const std::vector<Vec3>* fixed_up,
                Vec3& offset, Mat3& matrix) {
    std::vector<std::pair<Vec3, Vec3>> faces; // up, reading
    std::vector<Vec3> up = fixed_up ? *fixed_up : faces_up(means, {matrix, offset});
    for (size_t i = 0; i < means.size(); ++i) {
        if (up[i].squaredNorm() > 0) {
            faces.emplace_back(up[i] * gravity, means[i]);
        }
    }
    if (faces.size() < (fixed_up ? 5 : 6)) {
        return false;
    }
    Eigen::MatrixXd x(static_cast<Eigen::Index>(faces.size()), 4);
    Eigen::MatrixXd y(x.rows(), 3);
    for (size_t i = 0; i < faces.size(); ++i) {
        auto row = static_cast<Eigen::Index>(i);
        x.row(row) << faces[i].first.transpose(), 1;
        y.row(row) = faces[i].second.transpose();
    }
    Eigen::MatrixXd w = x.colPivHouseholderQr().solve(y); // rows: Aᵀ, then the offset
    Mat3 a = w.topRows<3>().transpose();
    offset = w.row(3).transpose();
    matrix = a.inverse();
    return matrix.allFinite();
}

// The fit the poses support; `full` says whether it was the faces' one.
// With `fixed_up` (which poses lie on which face, five faces enough) the
// faces are not chosen again.
Fit accelerometer_of(const std::vector<Vec3>& pose_means, double gravity,
                     const std::vector<Vec3>* fixed_up, bool& full) {
    Vec3 offset = Vec3::Zero();
    Mat3 matrix = Mat3::Identity();
    full = from_faces(pose_means, gravity, fixed_up, offset, matrix);
    if (full) {
        // Once more with the faces chosen through the first answer, which
        // sees them nearer than the nominal figures do.
        from_faces(pose_means, gravity, fixed_up, offset, matrix);
        return accelerometer_fit(pose_means, gravity, Shape::full, offset, matrix, fixed_up);
    }
    if (pose_means.size() >= 9) {
        try {
            return accelerometer_fit(pose_means, gravity, Shape::symmetric, offset, matrix,
                                     nullptr);
        } catch (const Fit_refused&) {
            // Poses too alike for the cross-axis terms: sensitivities only.
        }
    }
    return accelerometer_fit(pose_means, gravity, Shape::diagonal, offset, matrix, nullptr);
}

} // namespace

std::vector<Vec3> face_poses(const std::vector<Vec3>& pose_means, const Affine& acc) {
    return faces_up(pose_means, acc);
}

Fit fit_accelerometer(const std::vector<Vec3>& pose_means, double gravity) {
    if (pose_means.size() < 6) {
        throw Fit_refused("accelerometer: " + std::to_string(pose_means.size()) +
                          " still poses, at least 6 needed (each face up once)");
    }
    check_both_signs(pose_means, gravity);
    bool full = false;
    Fit fit = accelerometer_of(pose_means, gravity, nullptr, full);
    // The residuals are each pose's against the fit of all the others: a fit
    // with as many unknowns as figures would otherwise match them exactly,
    // and one with a few to spare still bends towards every pose it sees.
    // Without one face the faces' fit still stands (five faces pin twelve
    // unknowns), so the six-position test alone gets an honest figure; the
    // faces stay the ones the whole fit chose, or a pose held near the face
    // left out would stand in for it.
    std::vector<Vec3> up(pose_means.size(), Vec3::Zero());
    if (full) {
        up = faces_up(pose_means, fit.model);
    }
    std::vector<double> errors;
    for (size_t i = 0; i < pose_means.size(); ++i) {
        std::vector<Vec3> others = pose_means;
        std::vector<Vec3> others_up = up;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        others_up.erase(others_up.begin() + static_cast<std::ptrdiff_t>(i));
        try {
            bool others_full = false;
            Fit without =
                accelerometer_of(others, gravity, full ? &others_up : nullptr, others_full);
            Vec3 y = without.model.apply(pose_means[i]);
            errors.push_back(up[i].squaredNorm() > 0 ? (y - up[i] * gravity).norm()
                                                     : std::abs(y.norm() - gravity));
        } catch (const Fit_refused&) {
            // Without this pose the others cannot be fitted: it has no check.
        }
    }
    if (!errors.empty()) {
        summarise(fit, Eigen::Map<Eigen::VectorXd>(errors.data(),
                                                   static_cast<Eigen::Index>(errors.size())));
    }
    return fit;
}

namespace {

// The 24 turns that carry the board's axes onto the edge frame's: each
// board axis onto a signed axis of the frame, right-handed.
std::vector<Mat3> quarter_turns() {
    std::vector<Mat3> out;
    const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& order : orders) {
        for (int signs = 0; signs < 8; ++signs) {
            Mat3 r = Mat3::Zero();
            for (int row = 0; row < 3; ++row) {
                r(row, order[row]) = (signs >> row) & 1 ? -1 : 1;
            }
            if (r.determinant() > 0) {
                out.push_back(r);
            }
        }
    }
    return out;
}

// The turn `q` that brings each a_i nearest to its b_i (Kabsch): from the
// singular values of Σ b aᵀ; refused when they leave it loose.
Mat3 nearest_turn(const std::vector<Vec3>& a, const std::vector<Vec3>& b) {
    Mat3 h = Mat3::Zero();
    for (size_t i = 0; i < a.size(); ++i) {
        h += b[i] * a[i].transpose();
    }
    Eigen::JacobiSVD<Mat3> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (!(svd.singularValues()(1) > 0.05 * svd.singularValues()(0))) {
        throw Fit_refused("magnetometer: the field points the same way on every face");
    }
    Mat3 d = Mat3::Identity();
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
    return svd.matrixU() * d * svd.matrixV().transpose();
}

} // namespace

Face_turn fit_face_turn(const std::vector<Vec3>& up, const std::vector<Vec3>& field) {
    std::vector<size_t> on;
    for (size_t i = 0; i < up.size(); ++i) {
        if (up[i].squaredNorm() > 0) {
            on.push_back(i);
        }
    }
    if (on.size() < 3) {
        throw Fit_refused("magnetometer: " + std::to_string(on.size()) +
                          " poses on a face, at least 3 needed for its turn onto the board");
    }
    static const std::vector<Mat3> turns = quarter_turns();
    Face_turn out;
    out.poses.assign(up.size(), Mat3::Identity());
    out.faces = on.size();
    // The first face's heading names the edge frame's x; every other face's
    // is the quarter turn that brings its field nearest to the first's.
    for (const Mat3& r : turns) {
        if ((r * up[on.front()]).z() > 0.5) {
            out.world = r * field[on.front()];
            break;
        }
    }
    std::vector<Vec3> seen(on.size());
    std::vector<Vec3> expected(on.size());
    for (int round = 0; round < 3; ++round) {
        for (size_t i : on) {
            double best = 1e300;
            for (const Mat3& r : turns) {
                double miss = (r * out.turn * field[i] - out.world).squaredNorm();
                if ((r * up[i]).z() > 0.5 && miss < best) {
                    best = miss;
                    out.poses[i] = r;
                }
            }
        }
        // Turn and field in turn, each the best for the other.
        for (int iteration = 0; iteration < 20; ++iteration) {
            for (size_t k = 0; k < on.size(); ++k) {
                seen[k] = field[on[k]];
                expected[k] = out.poses[on[k]].transpose() * out.world;
            }
            out.turn = nearest_turn(seen, expected);
            Vec3 world = Vec3::Zero();
            for (size_t i : on) {
                world += out.poses[i] * out.turn * field[i] / static_cast<double>(on.size());
            }
            out.world = world;
        }
    }
    double sum = 0;
    for (size_t i : on) {
        sum += (out.turn * field[i] - out.poses[i].transpose() * out.world).squaredNorm();
    }
    out.residual_rms = std::sqrt(sum / static_cast<double>(on.size()));
    return out;
}

Fit fit_magnetometer(const std::vector<Vec3>& samples, double magnitude) {
    if (samples.size() < 50) {
        throw Fit_refused("magnetometer: " + std::to_string(samples.size()) +
                          " samples, at least 50 over full turns needed");
    }
    // The quadric a·x² + b·y² + c·z² + 2d·xy + 2e·xz + 2f·yz + 2g·x + 2h·y + 2i·z = 1,
    // about the samples' mean so that the columns are of like size.
    Vec3 mean = Vec3::Zero();
    for (const Vec3& s : samples) {
        mean += s;
    }
    mean /= static_cast<double>(samples.size());
    double scale = 0;
    for (const Vec3& s : samples) {
        scale = std::max(scale, (s - mean).norm());
    }
    if (!(scale > 0)) {
        throw Fit_refused("magnetometer: every sample is the same");
    }
    Eigen::MatrixXd d(static_cast<Eigen::Index>(samples.size()), 9);
    for (size_t i = 0; i < samples.size(); ++i) {
        Vec3 v = (samples[i] - mean) / scale;
        d.row(static_cast<Eigen::Index>(i)) << v(0) * v(0), v(1) * v(1), v(2) * v(2),
            2 * v(0) * v(1), 2 * v(0) * v(2), 2 * v(1) * v(2), 2 * v(0), 2 * v(1), 2 * v(2);
    }
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(d, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    if (!(s(8) > 1e-3 * s(0))) {
        throw Fit_refused("magnetometer: the samples do not cover enough directions "
                          "(turn the board through full turns about each axis)");
    }
    Eigen::VectorXd v = svd.solve(Eigen::VectorXd::Ones(d.rows()));
    Mat3 a;
    a << v(0), v(3), v(4), v(3), v(1), v(5), v(4), v(5), v(2);
    Vec3 g(v(6), v(7), v(8));
    Vec3 centre = -a.ldlt().solve(g);
    double k = 1 + centre.dot(a * centre);
    Eigen::SelfAdjointEigenSolver<Mat3> eigen(a / k);
    if (eigen.info() != Eigen::Success || !(eigen.eigenvalues().minCoeff() > 0)) {
        throw Fit_refused("magnetometer: the samples do not lie on an ellipsoid");
    }
    // |L (x - c)| = 1 with L the symmetric square root; undo the scaling.
    Mat3 l = eigen.eigenvectors() * eigen.eigenvalues().cwiseSqrt().asDiagonal() *
             eigen.eigenvectors().transpose();
    Fit fit;
    fit.model.offset = mean + scale * centre;
    fit.model.matrix = l * (magnitude / scale);
    fit.used = samples.size();
    fit.misalignment = true;
    Eigen::VectorXd r(static_cast<Eigen::Index>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
        r(static_cast<Eigen::Index>(i)) = fit.model.apply(samples[i]).norm() - magnitude;
    }
    summarise(fit, r);
    return fit;
}

namespace {

Mat3 integrate_with(const std::vector<Vec3>& rates_dps, double dt, const Mat3& matrix,
                    const Vec3& offset) {
    Mat3 r = Mat3::Identity();
    for (const Vec3& rate : rates_dps) {
        Vec3 angle = matrix * (rate - offset) * (one_degree * dt);
        double n = angle.norm();
        if (n > 0) {
            r = r * Eigen::AngleAxisd(n, angle / n).toRotationMatrix();
        }
    }
    return r;
}

} // namespace

Mat3 integrate_rates(const std::vector<Vec3>& rates_dps, double dt, const Vec3& scale,
                     const Vec3& offset) {
    Mat3 r = Mat3::Identity();
    for (const Vec3& rate : rates_dps) {
        Vec3 angle = scale.cwiseProduct(rate - offset) * (one_degree * dt);
        double n = angle.norm();
        if (n > 0) {
            r = r * Eigen::AngleAxisd(n, angle / n).toRotationMatrix();
        }
    }
    return r;
}

namespace {

// How far a turn integrated through `matrix` and `offset` lands from where
// it should: the turn left between the faces', or the difference of
// gravity's directions (radians, near enough).
Vec3 turn_miss(const Turn& t, const Mat3& matrix, const Vec3& offset) {
    Mat3 rot = integrate_with(t.rates, t.dt, matrix, t.offset.value_or(offset));
    if (t.rotation) {
        Eigen::AngleAxisd miss(Mat3(t.rotation->transpose() * rot));
        return miss.angle() * miss.axis();
    }
    return rot * t.gravity_after.normalized() - t.gravity_before.normalized();
}

// `start`: where the fit starts from (the nominal matrix when null).
Rate_fit rates_of(const std::vector<Vec3>& still_rates, const std::vector<Turn>& turns,
                  const Mat3* start) {
    if (still_rates.empty()) {
        throw Fit_refused("rates: no still period to take the offsets from");
    }
    Vec3 offset = Vec3::Zero();
    for (const Vec3& r : still_rates) {
        offset += r;
    }
    offset /= static_cast<double>(still_rates.size());

    // Which axes the turns rotated about, by the angle each swept; and how
    // many directions the turns pin, two a turn known by gravity alone,
    // three a turn between faces.
    Vec3 swept = Vec3::Zero();
    size_t pinned = 0;
    for (const Turn& t : turns) {
        for (const Vec3& r : t.rates) {
            swept += (r - t.offset.value_or(offset)).cwiseAbs() * t.dt;
        }
        pinned += t.rotation ? 3 : 2;
    }
    Rate_fit out;
    std::vector<int> axes;
    for (int k = 0; k < 3; ++k) {
        (swept(k) >= 45 ? axes : out.unturned).push_back(k);
    }
    // The gains of the turned axes, or with every axis turned and turns
    // enough (each pins two directions) the whole matrix, cross-axis terms
    // and all; a full fit the turns cannot pin down falls back to the gains.
    auto solve = [&](bool full, Mat3& matrix) {
        auto n = static_cast<Eigen::Index>(full ? 9 : axes.size());
        auto with = [&](const Eigen::VectorXd& q) {
            Mat3 m = Mat3::Identity();
            for (Eigen::Index i = 0; i < n; ++i) {
                if (full) {
                    m(i / 3, i % 3) = q(i);
                } else {
                    auto k = axes[static_cast<size_t>(i)];
                    m(k, k) = q(i);
                }
            }
            return m;
        };
        auto predict = [&](const Eigen::VectorXd& q, Eigen::VectorXd& r) {
            r.resize(static_cast<Eigen::Index>(3 * turns.size()));
            Mat3 m = with(q);
            for (size_t i = 0; i < turns.size(); ++i) {
                const Turn& t = turns[i];
                r.segment<3>(static_cast<Eigen::Index>(3 * i)) = turn_miss(t, m, offset);
            }
        };
        auto residuals = [&](const Eigen::VectorXd& q, Eigen::VectorXd& r, Eigen::MatrixXd& j) {
            predict(q, r);
            j.resize(r.size(), q.size());
            for (Eigen::Index k = 0; k < q.size(); ++k) {
                Eigen::VectorXd up = q;
                Eigen::VectorXd down = q;
                up(k) += 1e-5;
                down(k) -= 1e-5;
                Eigen::VectorXd ru;
                Eigen::VectorXd rd;
                predict(up, ru);
                predict(down, rd);
                j.col(k) = (ru - rd) / 2e-5;
            }
        };
        Eigen::VectorXd q(n);
        const Mat3 from = start ? *start : Mat3::Identity();
        for (Eigen::Index i = 0; i < n; ++i) {
            auto k = full ? i : axes[static_cast<size_t>(i)];
            q(i) = full ? from(k / 3, k % 3) : from(k, k);
        }
        Eigen::VectorXd r = least_squares(q, residuals, full ? 0.02 : 1e-3, "rates");
        matrix = with(q);
        return r;
    };
    Mat3 matrix = Mat3::Identity();
    Eigen::VectorXd residual = Eigen::VectorXd::Zero(1);
    if (!axes.empty()) {
        bool full = axes.size() == 3 && pinned >= 12;
        if (full) {
            try {
                residual = solve(true, matrix);
                out.fit.misalignment = true;
            } catch (const Fit_refused&) {
                full = false;
            }
        }
        if (!full) {
            residual = solve(false, matrix);
        }
        // Residuals as angles: between gravity's predicted and seen
        // directions, or the turn left between the faces'.
        residual /= one_degree;
    }
    out.fit.model.offset = offset;
    out.fit.model.matrix = matrix;
    out.fit.used = turns.size();
    summarise(out.fit, residual);
    return out;
}

} // namespace

Rate_fit fit_rates(const std::vector<Vec3>& still_rates, const std::vector<Turn>& turns) {
    Rate_fit out = rates_of(still_rates, turns, nullptr);
    // As the accelerometer's: each turn against the fit of the others, in
    // degrees, where the others can be fitted.
    std::vector<double> errors;
    for (size_t i = 0; i < turns.size() && turns.size() > 1; ++i) {
        std::vector<Turn> others = turns;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        try {
            Rate_fit without = rates_of(still_rates, others, &out.fit.model.matrix);
            errors.push_back(
                turn_miss(turns[i], without.fit.model.matrix, without.fit.model.offset).norm() /
                one_degree);
        } catch (const Fit_refused&) {}
    }
    if (!errors.empty()) {
        summarise(out.fit, Eigen::Map<Eigen::VectorXd>(errors.data(),
                                                       static_cast<Eigen::Index>(errors.size())));
    }
    return out;
}

} // namespace vane::motion
