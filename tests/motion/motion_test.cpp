// The host's motion maths against boards made up here with known errors: the
// fits must recover the errors, the still finder the poses, the filter the
// orientation, and every fit must refuse data that cannot support it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "lib/motion/attitude.h"
#include "lib/motion/calibration.h"
#include "lib/motion/still.h"

namespace {

using namespace vane::motion;
using Eigen::Quaterniond;

constexpr double degrees = std::numbers::pi / 180.0;

Quaterniond random_orientation(std::mt19937& rng) {
    std::normal_distribution<double> n;
    return Quaterniond(n(rng), n(rng), n(rng), n(rng)).normalized();
}

// A board's accelerometer errors: readings = errors · truth + offset.
struct Triad_errors {
    Mat3 matrix;
    Vec3 offset;
    Vec3 read(const Vec3& truth, std::mt19937& rng, double noise) const {
        std::normal_distribution<double> n(0, noise);
        return matrix * truth + offset + Vec3(n(rng), n(rng), n(rng));
    }
};

Triad_errors accelerometer_errors() {
    Mat3 m;
    m << 1.03, 0.012, -0.008, -0.006, 0.97, 0.015, 0.01, -0.004, 1.02;
    return {m, Vec3(0.04, -0.03, 0.06)};
}

// Gravity's direction in the board's frame for an orientation (board to world).
Vec3 up_in_board(const Quaterniond& q) {
    return q.conjugate() * Vec3::UnitZ();
}

TEST(Accelerometer_fit, recovers_offsets_and_gravity_magnitude_from_poses_all_round) {
    std::mt19937 rng(7);
    Triad_errors e = accelerometer_errors();
    std::vector<Vec3> poses;
    for (int face = 0; face < 6; ++face) {
        Vec3 up = Vec3::Zero();
        up(face % 3) = face < 3 ? 1 : -1;
        poses.push_back(e.read(up, rng, 0.0005));
    }
    for (int i = 0; i < 24; ++i) {
        poses.push_back(e.read(up_in_board(random_orientation(rng)), rng, 0.0005));
    }
    Fit fit = fit_accelerometer(poses);
    EXPECT_TRUE(fit.misalignment);
    EXPECT_EQ(fit.used, 30u);
    EXPECT_LT(fit.residual_rms, 0.001);
    EXPECT_LT((fit.model.offset - e.offset).norm(), 0.002);
    // New poses the fit never saw come out at 1 g.
    for (int i = 0; i < 20; ++i) {
        Vec3 reading = e.read(up_in_board(random_orientation(rng)), rng, 0);
        EXPECT_NEAR(fit.model.apply(reading).norm(), 1.0, 0.002);
    }
}

TEST(Accelerometer_fit, six_faces_fit_the_whole_matrix_its_turn_onto_the_edges_included) {
    std::mt19937 rng(3);
    // Sensitivities, cross-axis terms and a 2-degree turn of the whole triad
    // against the board's edges.
    Triad_errors e = accelerometer_errors();
    e.matrix = e.matrix * Eigen::AngleAxisd(2 * degrees, Vec3(1, -2, 0.5).normalized());
    std::vector<Vec3> poses;
    for (int face = 0; face < 6; ++face) {
        Vec3 up = Vec3::Zero();
        up(face % 3) = face < 3 ? 1 : -1;
        poses.push_back(e.read(up, rng, 0.0005));
    }
    Fit fit = fit_accelerometer(poses);
    EXPECT_TRUE(fit.misalignment);
    EXPECT_LT((fit.model.offset - e.offset).norm(), 0.001);
    EXPECT_LT((fit.model.matrix * e.matrix - Mat3::Identity()).norm(), 0.002);
    // Eighteen figures for twelve unknowns: the noise shows.
    EXPECT_GT(fit.residual_rms, 0.00005);
    EXPECT_LT(fit.residual_rms, 0.001);
    // A tilted pose comes out in the board's own axes.
    Quaterniond q(Eigen::AngleAxisd(35 * degrees, Vec3(1, 1, 0).normalized()));
    EXPECT_LT((fit.model.apply(e.read(up_in_board(q), rng, 0)) - up_in_board(q)).norm(), 0.002);
}

TEST(Accelerometer_fit, poses_off_the_faces_alone_fit_a_matrix_with_no_turn) {
    std::mt19937 rng(4);
    Triad_errors e = accelerometer_errors();
    std::vector<Vec3> poses;
    while (poses.size() < 24) {
        Vec3 up = up_in_board(random_orientation(rng));
        if (up.cwiseAbs().maxCoeff() < 0.95) {
            poses.push_back(e.read(up, rng, 0.0005));
        }
    }
    Fit fit = fit_accelerometer(poses);
    EXPECT_TRUE(fit.misalignment);
    EXPECT_LT((fit.model.matrix - fit.model.matrix.transpose()).norm(), 1e-12);
    EXPECT_LT((fit.model.offset - e.offset).norm(), 0.002);
    for (int i = 0; i < 20; ++i) {
        Vec3 reading = e.read(up_in_board(random_orientation(rng)), rng, 0);
        EXPECT_NEAR(fit.model.apply(reading).norm(), 1.0, 0.002);
    }
}

TEST(Accelerometer_fit, refuses_data_that_cannot_support_it) {
    std::vector<Vec3> five(5, Vec3(0, 0, 1));
    EXPECT_THROW(fit_accelerometer(five), Fit_refused);
    // Six poses, but the x axis never pointed down.
    std::vector<Vec3> one_sided{{1, 0, 0},  {0.7, 0.7, 0}, {0, 1, 0},
                                {0, -1, 0}, {0, 0, 1},     {0, 0, -1}};
    try {
        fit_accelerometer(one_sided);
        ADD_FAILURE() << "fit accepted";
    } catch (const Fit_refused& e) {
        EXPECT_STREQ(e.what(), "accelerometer: no still pose with the x axis down");
    }
}

TEST(Magnetometer_fit, removes_hard_and_soft_iron_over_full_turns) {
    std::mt19937 rng(11);
    Mat3 soft;
    soft << 1.1, 0.05, -0.02, 0.05, 0.92, 0.03, -0.02, 0.03, 1.04;
    Vec3 hard(0.3, -0.2, 0.15);
    Vec3 field(0.38, 0, -0.92); // a unit field dipping 67 degrees
    std::normal_distribution<double> n(0, 0.003);
    std::vector<Vec3> samples;
    for (int i = 0; i < 400; ++i) {
        Vec3 body = random_orientation(rng).conjugate() * field;
        samples.push_back(soft * body + hard + Vec3(n(rng), n(rng), n(rng)));
    }
    Fit fit = fit_magnetometer(samples, 1.0);
    EXPECT_LT((fit.model.offset - hard).norm(), 0.01);
    EXPECT_LT(fit.residual_rms, 0.006);
    for (int i = 0; i < 20; ++i) {
        Vec3 reading = soft * (random_orientation(rng).conjugate() * field) + hard;
        EXPECT_NEAR(fit.model.apply(reading).norm(), 1.0, 0.01);
    }
}

TEST(Magnetometer_fit, refuses_turns_about_one_axis_and_too_few_samples) {
    std::vector<Vec3> flat;
    for (int i = 0; i < 100; ++i) {
        double a = i * 2 * std::numbers::pi / 100;
        flat.emplace_back(std::cos(a), std::sin(a), 0.5);
    }
    EXPECT_THROW(fit_magnetometer(flat, 1.0), Fit_refused);
    EXPECT_THROW(fit_magnetometer(std::vector<Vec3>(10, Vec3(1, 0, 0)), 1.0), Fit_refused);
}

// A turn of `degrees_total` about a board axis at 90 degrees a second, read
// by gyros with these scales and offsets, from the orientation `start`.
Turn turn_about(int axis, double degrees_total, const Quaterniond& start, const Vec3& scale,
                const Vec3& offset, double dt) {
    Turn t;
    t.dt = dt;
    t.gravity_before = up_in_board(start);
    Quaterniond q = start;
    auto steps = static_cast<int>(std::lround(std::abs(degrees_total) / 90 / dt));
    double rate = degrees_total > 0 ? 90 : -90;
    for (int i = 0; i < steps; ++i) {
        Vec3 truth = Vec3::Zero();
        truth(axis) = rate;
        t.rates.push_back(scale.cwiseProduct(truth) + offset);
        q = q * Quaterniond(Eigen::AngleAxisd(rate * dt * degrees, Vec3::Unit(axis)));
    }
    t.gravity_after = up_in_board(q);
    return t;
}

TEST(Rate_fit, recovers_offsets_and_the_sensitivity_of_each_turned_axis) {
    Vec3 scale(1.02, 0.985, 1.01);
    Vec3 offset(0.8, -1.2, 0.4);
    // Level, z up: turns about x and y move gravity; about z, not.
    Quaterniond level = Quaterniond::Identity();
    Quaterniond on_side(Eigen::AngleAxisd(std::numbers::pi / 2, Vec3::UnitX()));
    std::vector<Turn> turns{turn_about(0, 90, level, scale, offset, 0.01),
                            turn_about(1, -90, level, scale, offset, 0.01),
                            turn_about(2, 90, on_side, scale, offset, 0.01)};
    Rate_fit r = fit_rates({offset, offset}, turns);
    EXPECT_TRUE(r.unturned.empty());
    EXPECT_LT((r.fit.model.offset - offset).norm(), 1e-9);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(r.fit.model.matrix(k, k) * scale(k), 1.0, 0.002) << "axis " << k;
    }
}

TEST(Rate_fit, an_axis_no_turn_swept_keeps_its_nominal_sensitivity_and_is_named) {
    Vec3 scale(1.02, 0.985, 1.01);
    std::vector<Turn> turns{turn_about(0, 90, Quaterniond::Identity(), scale, Vec3::Zero(), 0.01)};
    Rate_fit r = fit_rates({Vec3::Zero()}, turns);
    EXPECT_EQ(r.unturned, (std::vector<int>{1, 2}));
    EXPECT_NEAR(r.fit.model.matrix(0, 0) * scale(0), 1.0, 0.002);
    EXPECT_EQ(r.fit.model.matrix(1, 1), 1.0);
    EXPECT_THROW(fit_rates({}, turns), Fit_refused);
}

// The board on each face in turn against one square edge, as a tumble lays
// it: +z, +x, +y, -z, -x, -y up, each a quarter turn from the last.
std::vector<Quaterniond> faces_against_an_edge() {
    auto pose = [](double roll, double pitch) {
        return Quaterniond(Eigen::AngleAxisd(pitch * degrees, Vec3::UnitY()) *
                           Eigen::AngleAxisd(roll * degrees, Vec3::UnitX()));
    };
    return {pose(0, 0), pose(0, -90), pose(90, 0), pose(180, 0), pose(0, 90), pose(-90, 0)};
}

TEST(Face_turn, faces_against_a_square_edge_turn_the_field_onto_the_board) {
    std::mt19937 rng(5);
    std::normal_distribution<double> n(0, 0.05);
    // The magnetometer's axes turned 3 degrees against the board's; the edge
    // 35 degrees off north; a field of 48 uT dipping 64 degrees.
    Mat3 mounting(Eigen::AngleAxisd(3 * degrees, Vec3(0.3, -1, 0.6).normalized()));
    Mat3 edge(Eigen::AngleAxisd(35 * degrees, Vec3::UnitZ()));
    Vec3 north(48 * std::cos(64 * degrees), 0, -48 * std::sin(64 * degrees));
    std::vector<Quaterniond> faces = faces_against_an_edge();
    struct Case {
        const char* what;
        double heading_spread_deg; // each face's heading off its quarter turn
        bool fits;
    };
    for (Case c : {Case{"square", 0, true}, Case{"turned by hand", 20, false}}) {
        std::uniform_real_distribution<double> off(-c.heading_spread_deg, c.heading_spread_deg);
        std::vector<Vec3> up, field;
        for (const Quaterniond& face : faces) {
            Quaterniond q =
                Quaterniond(Eigen::AngleAxisd(off(rng) * degrees, Vec3::UnitZ())) * face;
            up.push_back(up_in_board(face).array().round().matrix());
            Vec3 in_board = q.conjugate() * (edge.transpose() * north);
            field.push_back(mounting.transpose() * in_board + Vec3(n(rng), n(rng), n(rng)));
        }
        Face_turn t = fit_face_turn(up, field);
        EXPECT_EQ(t.faces, 6u) << c.what;
        double left = Eigen::AngleAxisd(Mat3(t.turn * mounting.transpose())).angle() / degrees;
        if (c.fits) {
            EXPECT_LT(left, 0.1) << c.what;
            EXPECT_LT(t.residual_rms, 0.5) << c.what;
            for (size_t i = 0; i < faces.size(); ++i) {
                EXPECT_LT((t.poses[i] - t.poses[0] * faces[0].conjugate().toRotationMatrix() *
                                            faces[i].toRotationMatrix())
                              .norm(),
                          1e-9)
                    << c.what << " face " << i;
            }
        } else {
            // Faces not held to one edge: the field disagrees with itself.
            EXPECT_GT(t.residual_rms, 2.0) << c.what;
        }
    }
    EXPECT_THROW(fit_face_turn({Vec3::UnitZ(), -Vec3::UnitZ()}, {north, north}), Fit_refused);
}

TEST(Rate_fit, turns_between_faces_fit_the_whole_matrix) {
    // Sensitivities, cross-axis terms and a turn of the triad, and offsets
    // that drift from one still period to the next.
    Mat3 errors;
    errors << 1.02, 0.015, -0.01, -0.012, 0.985, 0.02, 0.008, -0.018, 1.01;
    errors = errors * Mat3(Eigen::AngleAxisd(1.5 * degrees, Vec3(1, 2, -1).normalized()));
    std::vector<Quaterniond> faces = faces_against_an_edge();
    std::vector<Turn> turns;
    std::vector<Vec3> still;
    for (size_t i = 0; i + 1 < faces.size(); ++i) {
        Vec3 offset(0.8 + 0.3 * static_cast<double>(i), -1.2, 0.4);
        still.push_back(offset);
        // The shorter way round from one face to the next, at a steady rate
        // about a fixed board axis, over 1.5 s.
        Eigen::AngleAxisd step(faces[i].conjugate() * faces[i + 1]);
        Turn t;
        t.dt = 0.01;
        t.offset = offset;
        t.rotation = step.toRotationMatrix();
        t.gravity_before = up_in_board(faces[i]);
        t.gravity_after = up_in_board(faces[i + 1]);
        Vec3 rate = step.axis() * (step.angle() / degrees / 1.5);
        for (int k = 0; k < 150; ++k) {
            t.rates.push_back(errors * rate + offset);
        }
        turns.push_back(t);
    }
    Rate_fit r = fit_rates(still, turns);
    EXPECT_TRUE(r.fit.misalignment);
    EXPECT_LT((r.fit.model.matrix * errors - Mat3::Identity()).norm(), 0.002);
    EXPECT_LT(r.fit.residual_rms, 0.05);
}

// The converter's steps at the 1.5 g range: 4.03 mg and 0.977 deg/s a count.
const Spread converter_step{0.00403, 0.977};

// Two poses with a quarter turn about x between them, every reading with
// `counts` rms of white noise and rounded to the converter's step; rates
// offset by a few degrees per second, as an uncalibrated board's are.
std::vector<Sample> two_poses(double counts, std::mt19937& rng) {
    std::normal_distribution<double> n(0, counts);
    auto read = [&](const Vec3& acc, const Vec3& rate) {
        Sample s{acc, rate + Vec3(3.1, -4.4, 1.7), Vec3::Zero()};
        for (int k = 0; k < 3; ++k) {
            s.acc(k) = std::round(s.acc(k) / converter_step.acc_g + n(rng)) * converter_step.acc_g;
            s.rate(k) =
                std::round(s.rate(k) / converter_step.rate_dps + n(rng)) * converter_step.rate_dps;
        }
        return s;
    };
    std::vector<Sample> samples;
    for (int i = 0; i < 300; ++i) {
        samples.push_back(read(Vec3::UnitZ(), Vec3::Zero()));
    }
    Quaterniond q = Quaterniond::Identity();
    for (int i = 0; i < 100; ++i) {
        q = q * Quaterniond(Eigen::AngleAxisd(0.9 * degrees, Vec3::UnitX()));
        samples.push_back(read(up_in_board(q), Vec3(90, 0, 0)));
    }
    for (int i = 0; i < 250; ++i) {
        samples.push_back(read(up_in_board(q), Vec3::Zero()));
    }
    return samples;
}

TEST(Still_finder, finds_the_poses_between_turns_at_any_noise_a_converter_shows) {
    // From under one step (readings that sit on a code or two) to 2 counts.
    for (double counts : {0.0, 0.3, 1.0, 2.0}) {
        SCOPED_TRACE(std::to_string(counts) + " counts rms");
        std::mt19937 rng(5);
        std::vector<Sample> samples = two_poses(counts, rng);
        Still_search found = find_still(samples, 100, still_limits({0.003, 0.3}, converter_step));
        ASSERT_EQ(found.periods.size(), 2u) << found.measured();
        const std::vector<Still_period>& still = found.periods;
        EXPECT_LE(still[0].end, 300u);
        EXPECT_GE(still[0].end, 280u);
        EXPECT_GE(still[1].begin, 400u);
        EXPECT_LE(still[1].begin, 420u);
        // Means within a step: the rounding's bias, less where noise dithers it.
        Quaterniond turned(Eigen::AngleAxisd(90 * degrees, Vec3::UnitX()));
        EXPECT_LT((still[0].mean.acc - Vec3::UnitZ()).norm(), converter_step.acc_g);
        EXPECT_LT((still[1].mean.acc - up_in_board(turned)).norm(), converter_step.acc_g);
        // The noise measured is the noise put in, give or take the window's
        // own scatter.
        EXPECT_NEAR(found.noise.rate_dps,
                    std::hypot(counts, 1 / std::sqrt(12.0)) * converter_step.rate_dps,
                    0.3 + 0.2 * counts);
    }
}

TEST(Still_finder, a_board_never_held_still_gives_no_pose_and_says_how_near_it_came) {
    std::mt19937 rng(9);
    std::normal_distribution<double> n(0, 0.004);
    std::vector<Sample> samples;
    Quaterniond q = Quaterniond::Identity();
    for (int i = 0; i < 1000; ++i) {
        Vec3 rate(20 * std::sin(i * 0.01), 15, 10 * std::cos(i * 0.02));
        q = q * Quaterniond(Eigen::AngleAxisd(rate.norm() * 0.01 * degrees, rate.normalized()));
        samples.push_back({up_in_board(q) + Vec3(n(rng), n(rng), n(rng)), rate, Vec3::Zero()});
    }
    Still_search found = find_still(samples, 100, still_limits({0.003, 0.3}, converter_step));
    EXPECT_TRUE(found.periods.empty());
    // The limits stop at the ceiling however much the board moved.
    EXPECT_LE(found.limit.rate_dps, 3 * 3 * 0.977 + 1e-9);
    EXPECT_TRUE(found.steadiest.acc_g > found.limit.acc_g ||
                found.steadiest.rate_dps > found.limit.rate_dps)
        << found.measured();
    EXPECT_NE(found.measured().find("still needs at most"), std::string::npos) << found.measured();
}

TEST(Attitude, a_still_pose_gives_its_roll_pitch_and_yaw_each_the_way_its_rate_turns) {
    struct Case {
        double roll, pitch, yaw;
    };
    Vec3 field(0.4, 0, -0.9); // world: north and down
    for (Case c : {Case{0, 0, 0}, Case{30, 0, 90}, Case{0, -45, -160}, Case{-60, 20, 30}}) {
        Quaterniond q = Quaterniond(Eigen::AngleAxisd(c.yaw * degrees, Vec3::UnitZ())) *
                        Quaterniond(Eigen::AngleAxisd(c.pitch * degrees, Vec3::UnitY())) *
                        Quaterniond(Eigen::AngleAxisd(c.roll * degrees, Vec3::UnitX()));
        Euler e = euler_of(orientation_from(up_in_board(q), q.conjugate() * field));
        EXPECT_NEAR(e.roll_deg, c.roll, 1e-6);
        EXPECT_NEAR(e.pitch_deg, c.pitch, 1e-6);
        EXPECT_NEAR(e.yaw_deg, c.yaw, 1e-6);
    }
    // A small positive rate about each axis turns its angle up.
    for (int k = 0; k < 3; ++k) {
        Attitude_filter f({0, 0}); // no correction: the rates alone
        f.update(Vec3::Zero(), Vec3::UnitZ(), field, 0.01);
        f.update(10 * Vec3::Unit(k), Vec3::UnitZ(), field, 0.1);
        Euler e = f.euler();
        double angles[] = {e.roll_deg, e.pitch_deg, e.yaw_deg};
        EXPECT_NEAR(angles[k], 1.0, 1e-6) << "axis " << k;
    }
}

TEST(Attitude, follows_a_tumbling_board_and_learns_the_rate_offset) {
    Vec3 field(0.4, 0, -0.9);
    Vec3 offset(1.5, -0.7, 0.9);
    Attitude_filter filter;
    Quaterniond q(Eigen::AngleAxisd(0.3, Vec3(1, 2, 3).normalized()));
    double dt = 0.01;
    double worst_late = 0;
    for (int i = 0; i < 12000; ++i) {
        double t = i * dt;
        Vec3 rate(40 * std::sin(0.7 * t), 30 * std::cos(0.45 * t), 25 * std::sin(0.3 * t + 1));
        filter.update(rate + offset, up_in_board(q), q.conjugate() * field, dt);
        q = q * Quaterniond(Eigen::AngleAxisd(rate.norm() * dt * degrees, rate.normalized()));
        if (t > 60) {
            worst_late = std::max(worst_late, filter.orientation().angularDistance(q) / degrees);
        }
    }
    EXPECT_LT(worst_late, 1.0);
    EXPECT_LT((filter.rate_offset_dps() - offset).norm(), 0.2);
}

// A board held still while the world misleads it: a magnet's 20 uT for
// 10 s, or 0.3 g of linear acceleration for 5 s (a cart). The filter with
// rejection must hold tilt and heading where the textbook form is pulled.
TEST(Attitude, rejects_a_disturbed_field_and_linear_acceleration_and_recovers) {
    struct Case {
        const char* what;
        Vec3 field_step_ut; // world
        Vec3 push_g;        // world
        double seconds;
        double most_tilt_deg, most_heading_deg;
    };
    const Case cases[] = {
        // The readings' noise alone moves tilt 0.13 degrees at most here;
        // the textbook form is pulled 9 degrees by the magnet, 17 by the cart.
        {"a magnet", Vec3(0, 20, 0), Vec3::Zero(), 10, 0.3, 2},
        {"a cart", Vec3::Zero(), Vec3(0.3, 0, 0), 5, 1, 2},
    };
    const Vec3 field(19, 0, -43); // world, uT: north and down
    const Vec3 offset(0.4, -0.3, 0.2);
    Quaterniond q(Eigen::AngleAxisd(0.4, Vec3(1, -2, 0.5).normalized()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double worst[2][2] = {}; // [textbook, project][tilt, heading]
        double back = 0;         // the project's heading error 5 s after the end
        for (int kind = 0; kind < 2; ++kind) {
            Attitude_gains g;
            g.rejection = kind == 1;
            Attitude_filter f(g);
            std::mt19937 rng(2);
            std::normal_distribution<double> n(0, 1);
            Quaterniond settled;
            for (int i = 0; i < 6000; ++i) {
                double t = i * 0.01;
                bool on = t >= 30 && t < 30 + c.seconds;
                Vec3 m = field + (on ? c.field_step_ut : Vec3::Zero());
                Vec3 a = Vec3::UnitZ() + (on ? c.push_g : Vec3::Zero());
                Vec3 noise(n(rng), n(rng), n(rng));
                f.update(offset + 0.3 * noise, q.conjugate() * a + 0.003 * noise,
                         q.conjugate() * m + 0.1 * noise, 0.01);
                if (t < 30) {
                    settled = f.orientation();
                    continue;
                }
                Quaterniond e = f.orientation() * settled.conjugate();
                Quaterniond twist(e.w(), 0, 0, e.z());
                twist.normalize();
                double tilt = 2 * std::acos(std::min(1.0, std::abs((e * twist.conjugate()).w())));
                double heading = std::abs(2 * std::atan2(twist.z(), twist.w()));
                worst[kind][0] = std::max(worst[kind][0], tilt / degrees);
                worst[kind][1] = std::max(worst[kind][1], heading / degrees);
                if (kind == 1 && t >= 35 + c.seconds) {
                    back = std::max(back, heading / degrees);
                }
            }
        }
        EXPECT_LT(worst[1][0], c.most_tilt_deg);
        EXPECT_LT(worst[1][1], c.most_heading_deg);
        EXPECT_LT(back, 1.0);
        // The textbook form, on the same readings, is pulled well off.
        EXPECT_GT(worst[0][0] + worst[0][1], 2 * (worst[1][0] + worst[1][1]));
    }
}

// A board at a pendulum's bob: it swings 15 degrees each way about y, but
// the rod's pull keeps the specific force along its z and near 1 g, so only
// the rates disagreeing with it tell the swing from a tilt. The textbook
// form follows the specific force; the filter must keep to the rates and
// take no more than the swing's mean.
TEST(Attitude, a_swinging_board_is_not_taken_for_a_tilted_one) {
    const Vec3 field(0.4, 0, -0.9);
    const double omega = std::sqrt(9.80665 / 1.0); // a 1 m rod
    const double amplitude = 15 * degrees;
    double rms[2] = {}; // [textbook, project]
    for (int kind = 0; kind < 2; ++kind) {
        Attitude_gains g;
        g.rejection = kind == 1;
        Attitude_filter f(g);
        std::mt19937 rng(4);
        std::normal_distribution<double> n(0, 1);
        double sum = 0;
        int frames = 3000;
        for (int i = 0; i < frames; ++i) {
            double t = i * 0.01;
            double theta = amplitude * std::sin(omega * t);
            double rate = amplitude * omega * std::cos(omega * t) / degrees;
            Quaterniond q(Eigen::AngleAxisd(-theta, Vec3::UnitY()));
            Vec3 pull(0, 0, std::cos(theta) + std::pow(rate * degrees, 2) / 9.80665);
            Vec3 noise(n(rng), n(rng), n(rng));
            f.update(Vec3(0, -rate, 0) + 0.5 * noise, pull + 0.004 * noise, q.conjugate() * field,
                     0.01);
            double e = f.orientation().angularDistance(q) / degrees;
            sum += e * e;
        }
        rms[kind] = std::sqrt(sum / frames);
        EXPECT_EQ(f.flags() & Attitude_flags::acc_rejected,
                  kind == 1 ? Attitude_flags::acc_rejected : 0u);
    }
    // The textbook form is pulled most of the swing's 15 degrees.
    EXPECT_GT(rms[0], 5.0);
    EXPECT_LT(rms[1], rms[0] / 2);
}

// A board shaken up and down (0.5 g at 20 Hz): |a| is off 1 g in most
// frames but its mean is gravity. Rejecting it all would leave tilt to the
// rates' noise and offset for as long as the shaking lasts.
TEST(Attitude, a_shaken_board_keeps_its_tilt) {
    const Vec3 field(19, 0, -43);
    Attitude_filter f;
    std::mt19937 rng(3);
    std::normal_distribution<double> n(0, 1);
    for (int i = 0; i < 3000; ++i) {
        double t = i * 0.01;
        Vec3 noise(n(rng), n(rng), n(rng));
        Vec3 a = (1 + 0.5 * std::sin(2 * std::numbers::pi * 20 * t)) * Vec3::UnitZ();
        f.update(Vec3(0.1, -0.1, 0.05) + noise, a + 0.004 * noise, field + 0.1 * noise, 0.01);
    }
    Vec3 up = f.orientation().conjugate() * Vec3::UnitZ();
    // On the rates alone it is 4 degrees off by now.
    EXPECT_LT(std::acos(std::min(1.0, up.z())) / degrees, 1);
}

// A still board whose rate offset drifts: the offset is followed as it moves
// (a mean over the still period would lag it by half the period's drift),
// and the angles do not walk with the rates' noise.
TEST(Attitude, a_still_board_follows_a_drifting_offset_and_does_not_walk) {
    const Vec3 field(0.4, 0, -0.9);
    const Vec3 start(0.8, -0.5, 0.3), drift(0.04, -0.03, 0.02); // deg/s, deg/s per s
    Quaterniond q(Eigen::AngleAxisd(0.5, Vec3(1, 2, -1).normalized()));
    for (double noise_dps : {0.3, 2.0}) {
        SCOPED_TRACE(noise_dps);
        Attitude_filter f;
        std::mt19937 rng(6);
        std::normal_distribution<double> n(0, 1);
        Quaterniond settled;
        double walked = 0;
        for (int i = 0; i < 4000; ++i) {
            double t = i * 0.01;
            Vec3 noise(n(rng), n(rng), n(rng));
            f.update(start + drift * t + noise_dps * noise,
                     q.conjugate() * Vec3::UnitZ() + 0.004 * noise,
                     q.conjugate() * field + 0.002 * noise, 0.01);
            if (t < 10) {
                settled = f.orientation();
            } else {
                walked = std::max(walked, f.orientation().angularDistance(settled) / degrees);
            }
        }
        EXPECT_TRUE(f.flags() & Attitude_flags::still);
        // A mean of the rates lags the drift by half a degree a second here.
        EXPECT_LT((f.rate_offset_dps() - (start + drift * 40)).norm(), 0.2);
        // Integrating 2 deg/s of noise alone walks about a degree in 30 s.
        EXPECT_LT(walked, 0.3);
    }
}

// Nominal units on a board of its own: gravity read a few percent off 1 g
// and rate offsets of several degrees a second, nothing calibrated. Neither
// may be taken for acceleration or a swing: tilt comes out within the
// readings' own errors.
TEST(Attitude, an_uncalibrated_board_is_not_taken_for_an_accelerating_one) {
    const Vec3 field(19, 0, -43);
    Quaterniond q = Quaterniond(Eigen::AngleAxisd(40 * degrees, Vec3::UnitZ())) *
                    Quaterniond(Eigen::AngleAxisd(20 * degrees, Vec3::UnitY())) *
                    Quaterniond(Eigen::AngleAxisd(30 * degrees, Vec3::UnitX()));
    for (double gravity : {0.95, 1.05}) {
        SCOPED_TRACE(gravity);
        Attitude_gains g;
        g.offsets_known = false;
        Attitude_filter f(g);
        std::mt19937 rng(8);
        std::normal_distribution<double> n(0, 1);
        for (int i = 0; i < 500; ++i) {
            Vec3 noise(n(rng), n(rng), n(rng));
            f.update(Vec3(8, -6, 5) + 0.3 * noise,
                     gravity * (q.conjugate() * Vec3::UnitZ()) + 0.004 * noise,
                     q.conjugate() * field, 0.01);
        }
        EXPECT_FALSE(f.flags() & Attitude_flags::acc_rejected);
        // Tilt: the estimated up against the true one.
        Vec3 up = f.orientation().conjugate() * Vec3::UnitZ();
        EXPECT_LT(std::acos(std::min(1.0, up.dot(q.conjugate() * Vec3::UnitZ()))) / degrees, 3);
    }
}

} // namespace
