// vane-motion-bench (`make bench-motion`): how good the host's units,
// calibration and orientation are, against the emulated board's truth, over a
// grid of boards: white noise of 0.3, 1 and 2 converter counts rms on every
// channel, and per-board errors drawn at 1 and 2 times the profile's spreads;
// ten boards (board seeds 1..10) in each, the worst reported. The counts come
// from the emulator's sensor model (sim/sensor_model.h) at each frame's
// instant, as the firmware would convert and send them, without running the
// firmware: it forwards counts and nothing else, and leaving it out makes
// sixty boards' minutes of motion a matter of seconds. The host side is the
// very code `vane` runs, and the host reads the nominal profile whatever the
// board's noise and errors, as a user's copy of the tools does.
//
// Per board: the live calibration as `vane calibrate` runs it (a tumbling
// board, fitted as soon as the session says enough); a check run over 24
// poses spread over the sphere (1 s averages: gravity's magnitude and the
// rate offsets); then, through the project's filter (as vane::Motion runs
// it) and beside it a textbook Mahony and a textbook Madgwick filter
// (bench/textbook_filters.h) on the same readings, 60 s of `wander`, four
// still poses, a field step of 20 uT for 10 s beside a still board, a cart's
// 0.3 g for 5 s speeding up, then again braking (the twin's --disturb and
// +cart), and 30 s at a pendulum's bob. The filters' figures come twice: after
// the live calibration, and (the last column) with the board's own errors
// taken off exactly, which parts what the filter does from what the
// calibration leaves.
// VANE_BENCH_IDEAL=1 (boards without errors), VANE_BENCH_NO_DRIFT=1 (no slow
// drift) help find out why a figure is missed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "bench/textbook_filters.h"
#include "lib/motion/calibrate_session.h"
#include "lib/motion/frame_motion.h"
#include "lib/motion/units.h"
#include "sim/board_errors.h"
#include "sim/disturbance.h"
#include "sim/motion.h"
#include "sim/sensor_model.h"

namespace {

using vane::motion::Vec3;
constexpr double rate_hz = 100;
constexpr double degree = std::numbers::pi / 180;

// The board's own profile (its noise) and errors; the host reads the
// nominal profile.
struct Board {
    sim::Sensor_profile profile;
    sim::Board_errors errors;
    uint64_t seed;
};

// The counts of all nine channels at each frame of `seconds` of `motion`,
// and the last frame's channels without noise or rounding, in nominal units.
struct Recording {
    std::vector<std::array<uint16_t, 9>> counts;
    std::vector<sim::Truth> truth;
    std::array<double, 9> clean_end{};
};

// A channel's nominal value of `volts`, unrounded.
double nominal_value(const sim::Sensor_profile& host, size_t channel, double volts) {
    sim::Sensor s = vane::motion::sensor_of(channel);
    return (volts - host.figures(s).zero_v) / host.sensitivity_v(s, 0);
}

Recording record(const Board& b, std::shared_ptr<sim::Motion> motion, double seconds) {
    sim::Sensor_model model(b.profile, b.errors, motion, b.profile.environment, b.seed * 7919);
    Recording r;
    auto frames = static_cast<size_t>(seconds * rate_hz);
    for (size_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / rate_hz;
        sim::Truth truth = model.truth(t);
        std::array<uint16_t, 9> c{};
        for (size_t ch = 0; ch < 9; ++ch) {
            c[ch] = model.counts(model.volts(ch, truth, t, 0, 1, i * 16 + ch));
        }
        r.counts.push_back(c);
        r.truth.push_back(truth);
        if (i + 1 == frames) {
            for (size_t ch = 0; ch < 9; ++ch) {
                r.clean_end[ch] =
                    nominal_value(b.profile, ch, model.volts(ch, truth, t, 0, 1, std::nullopt));
            }
        }
    }
    return r;
}

// Poses held `hold` seconds with `turn`-second turns between, as a motion file.
struct Schedule {
    std::string csv = "t_s,roll_deg,pitch_deg,yaw_deg\n";
    std::vector<std::pair<double, double>> holds; // start, end
    double t = 0;
    void pose(double roll, double pitch, double yaw, double hold, double turn) {
        char row[128];
        for (double at : {t, t + hold}) {
            std::snprintf(row, sizeof row, "%.3f,%.3f,%.3f,%.3f\n", at, roll, pitch, yaw);
            csv += row;
        }
        holds.emplace_back(t, t + hold);
        t += hold + turn;
    }
};

Schedule poses(int count, double offset_deg, double hold) {
    // A spiral of directions for "up" over the sphere, each at its own yaw.
    Schedule s;
    double golden = std::numbers::pi * (3 - std::sqrt(5.0));
    for (int i = 0; i < count; ++i) {
        double z = 1 - 2 * (i + 0.5) / count;
        double around = i * golden + offset_deg * degree;
        Vec3 up(std::sqrt(1 - z * z) * std::cos(around), std::sqrt(1 - z * z) * std::sin(around),
                z);
        double roll = std::atan2(up.y(), up.z()) / degree;
        double pitch = -std::asin(std::clamp(up.x(), -1.0, 1.0)) / degree;
        s.pose(roll, pitch, std::fmod(i * 47.0 + offset_deg, 360.0), hold, 1.5);
    }
    return s;
}

std::shared_ptr<sim::Motion> motion_of(const std::string& csv) {
    std::string error;
    auto m = sim::parse_motion_csv(csv, "bench", error);
    if (!m) {
        std::fprintf(stderr, "vane-motion-bench: %s\n", error.c_str());
        std::exit(1);
    }
    return m;
}

std::shared_ptr<sim::Motion> scenario(const std::string& text) {
    std::string error;
    auto m = sim::parse_motion(text, error);
    if (!m) {
        std::fprintf(stderr, "vane-motion-bench: %s\n", error.c_str());
        std::exit(1);
    }
    return m;
}

// The calibration a perfect fit would find: each triad's nominal reading is
// a matrix times the truth plus an offset (the board's errors, its drift
// where every recording begins), probed at zero and along each axis and
// inverted.
vane::motion::Calibration true_calibration(const Board& b, const sim::Sensor_profile& host) {
    sim::Sensor_model model(b.profile, b.errors, scenario("still:0,0,0"), b.profile.environment, 1);
    vane::motion::Units units(host, 0);
    auto read = [&](const Vec3& v) {
        sim::Truth t;
        t.force_g = t.rate_dps = t.field_ut = v;
        std::array<double, 9> values{};
        for (size_t ch = 0; ch < 9; ++ch) {
            values[ch] = nominal_value(host, ch, model.volts(ch, t, 0, 0, 1, std::nullopt));
        }
        return units.triads(values);
    };
    vane::motion::Triads zero = read(Vec3::Zero());
    std::array<vane::motion::Triads, 3> along{read(Vec3::UnitX()), read(Vec3::UnitY()),
                                              read(Vec3::UnitZ())};
    vane::motion::Calibration c;
    auto fit = [&](vane::motion::Triad_calibration& triad, Vec3 vane::motion::Triads::*m) {
        vane::motion::Mat3 reads;
        for (size_t k = 0; k < 3; ++k) {
            reads.col(static_cast<Eigen::Index>(k)) = along[k].*m - zero.*m;
        }
        triad.model.matrix = reads.inverse();
        triad.model.offset = zero.*m;
    };
    fit(c.accelerometer, &vane::motion::Triads::acc);
    fit(c.gyroscope, &vane::motion::Triads::rate);
    fit(c.magnetometer, &vane::motion::Triads::field);
    return c;
}

double wrap(double deg) {
    return std::remainder(deg, 360.0);
}

constexpr int filter_total = 3; // the project's, textbook Mahony, textbook Madgwick
const char* const filter_names[filter_total] = {"vane", "Mahony Kp 1 Ki 0.3", "Madgwick beta 0.1"};

// Per filter.
struct Attitude_figures {
    double tilt_wander = 0, heading_wander = 0; // RMS over 60 s of wander
    double tilt_still = 0, heading_still = 0;   // RMS over the poses' last 5 s
    double magnet_tilt = 0, magnet_heading = 0; // most moved while the magnet is there
    double magnet_back = 0;                     // heading against the truth 5 s after
    double cart_tilt = 0;                       // most moved under the cart's push
    double pendulum_tilt = 0;                   // RMS over 30 s at a pendulum's bob
};

struct Figures {
    bool fitted = true;
    std::string refused;
    double calibration_s = 0;
    double gravity_mg = 0; // worst |1 s average| - 1 g
    double offset_dps = 0; // worst still rate after calibration
    double learnt_dps = 0; // worst still rate the project's filter leaves, its offset taken off
    std::array<Attitude_figures, filter_total> attitude{};
    // The same with the board's own calibration (true_calibration).
    double learnt_true_dps = 0;
    std::array<Attitude_figures, filter_total> attitude_true{};
    double us_per_frame = 0;
};

// The orientation error against the truth as a turn in the world: about the
// vertical (heading) and the rest (tilt, roll and pitch together), which
// unlike Euler angles stays defined when the board points straight up.
Vec3 error_of(const Eigen::Quaterniond& estimate, const Eigen::Quaterniond& truth) {
    Eigen::Quaterniond e = estimate * truth.conjugate();
    Eigen::Quaterniond twist(e.w(), 0, 0, e.z());
    twist.normalize();
    Eigen::Quaterniond swing = e * twist.conjugate();
    double heading = 2 * std::atan2(twist.z(), twist.w()) / degree;
    double tilt = 2 * std::acos(std::min(1.0, std::abs(swing.w()))) / degree;
    return {tilt, 0, wrap(heading)};
}

Figures measure(const Board& b, const sim::Sensor_profile& host) {
    Figures f;
    vane::motion::Host_profile fingerprint = vane::motion::load_host_profile();
    // The live calibration: a tumbling board, looked at once a second as
    // `vane calibrate` does, fitted once it says enough (or after 120 s).
    Recording cal_run = record(b, scenario("tumble:" + std::to_string(b.seed)), 120);
    vane::motion::Calibrate_session session(host, 0, rate_hz);
    for (size_t i = 0; i < cal_run.counts.size(); ++i) {
        session.add(cal_run.counts[i]);
        if ((i + 1) % static_cast<size_t>(rate_hz) == 0 &&
            session.status().step == vane::motion::Session_status::Step::enough) {
            break;
        }
    }
    f.calibration_s = static_cast<double>(session.size()) / rate_hz;
    vane::motion::Calibration calibration;
    try {
        calibration = session.fit("bench", fingerprint.fingerprint);
    } catch (const std::exception& e) {
        f.fitted = false;
        f.refused = e.what();
        return f;
    }
    vane::motion::Units units(host, 0);
    const vane::motion::Calibration truth = true_calibration(b, host);
    const vane::motion::Calibration* in_use = &calibration;
    auto calibrated = [&](const std::array<uint16_t, 9>& c) {
        std::array<double, 9> v{};
        for (size_t ch = 0; ch < 9; ++ch) {
            v[ch] = units.value(ch, c[ch]);
        }
        return in_use->apply(units.triads(v));
    };

    Schedule check = poses(24, 20, 1.6);
    Recording run = record(b, motion_of(check.csv), check.t);
    for (auto [begin, end] : check.holds) {
        // The middle second of each hold.
        auto from = static_cast<size_t>((begin + end) / 2 * rate_hz - rate_hz / 2);
        auto to = from + static_cast<size_t>(rate_hz);
        Vec3 acc = Vec3::Zero(), rate = Vec3::Zero();
        for (size_t i = from; i < to; ++i) {
            auto t = calibrated(run.counts[i]);
            acc += t.acc / rate_hz;
            rate += t.rate / rate_hz;
        }
        f.gravity_mg = std::max(f.gravity_mg, std::abs(acc.norm() - 1) * 1000);
        f.offset_dps = std::max(f.offset_dps, rate.cwiseAbs().maxCoeff());
    }

    // Each filter through a recording: the errors per frame.
    const double declination = host.environment.declination_deg;
    // The project's filter runs as libvane's vane::Motion runs it: the
    // frame's counts through Frame_motion, its pipe, with the calibration.
    vane::motion::Frame_motion_options piped;
    piped.channels.fill(true);
    piped.orientation = true;
    piped.rate_hz = rate_hz;
    auto errors_of = [&](const Recording& r, int which, std::vector<Vec3>& errors) {
        piped.calibration = *in_use;
        vane::motion::Frame_motion mine(host, piped);
        bench::Mahony mahony;
        bench::Madgwick madgwick;
        errors.clear();
        auto started = std::chrono::steady_clock::now();
        for (size_t i = 0; i < r.counts.size(); ++i) {
            Eigen::Quaterniond q;
            if (which == 0) {
                q = mine.take(r.counts[i].data(), r.counts[i].size()).orientation;
            } else {
                auto t = calibrated(r.counts[i]);
                if (which == 1) {
                    mahony.update(t.rate, t.acc, t.field, 1 / rate_hz);
                    q = vane::motion::true_north(mahony.orientation(), declination);
                } else {
                    madgwick.update(t.rate, t.acc, t.field, 1 / rate_hz);
                    q = vane::motion::true_north(madgwick.orientation(), declination);
                }
            }
            errors.push_back(error_of(q, r.truth[i].orientation));
        }
        std::chrono::duration<double, std::micro> spent =
            std::chrono::steady_clock::now() - started;
        return spent.count() / static_cast<double>(r.counts.size());
    };
    // The rate offset the project's filter has learnt by a still run's end,
    // against the calibrated rates' own offset then (noise-free, unrounded:
    // the drift has moved it since the run began).
    auto learnt_of = [&](const Recording& r) {
        vane::motion::Attitude_filter filter;
        for (size_t i = 0; i < r.counts.size(); ++i) {
            auto t = calibrated(r.counts[i]);
            filter.update(t.rate, t.acc, t.field, 1 / rate_hz);
        }
        Vec3 offset = in_use->apply(units.triads(r.clean_end)).rate - r.truth.back().rate_dps;
        return (offset - filter.rate_offset_dps()).cwiseAbs().maxCoeff();
    };
    auto rms = [](const std::vector<Vec3>& e, size_t from, size_t to, int k) {
        double sum = 0;
        for (size_t i = from; i < to; ++i) {
            sum += e[i](k) * e[i](k);
        }
        return std::sqrt(sum / static_cast<double>(to - from));
    };
    Recording wander = record(b, scenario("wander:" + std::to_string(b.seed)), 60);
    std::vector<Recording> still;
    for (const char* pose :
         {"still:0,0,0", "still:30,-20,100", "still:-60,45,-160", "still:170,10,-60"}) {
        still.push_back(record(b, scenario(pose), 10));
    }
    // Disturbances from 20 s into a still pose, after the filter has settled,
    // as vane-emu gives them: a field step of 20 uT to the west for 10 s, and
    // a cart that speeds up at 0.3 g for 5 s, runs on 5 s and brakes 5 s.
    std::string error;
    auto magnet = sim::disturbed(scenario("still:20,-10,60"),
                                 {*sim::parse_disturbance("step:20uT,10s@20s:west", error)});
    Recording magnet_run = record(b, std::move(magnet), 40);
    Recording cart_run = record(b, scenario("still:20,-10,60+cart:0.3,5@20"), 40);
    // Swinging 15 degrees each way on a 1 m rod (2 s a swing): the
    // accelerometer feels the rod's pull, never the tilt.
    Recording pendulum_run = record(b, scenario("pendulum:1,15"), 30);
    const auto at = [](double s) { return static_cast<size_t>(s * rate_hz); };
    for (bool exact : {false, true}) {
        in_use = exact ? &truth : &calibration;
        for (int which = 0; which < filter_total; ++which) {
            Attitude_figures& a =
                (exact ? f.attitude_true : f.attitude)[static_cast<size_t>(which)];
            std::vector<Vec3> e;
            double us = errors_of(wander, which, e);
            if (which == 0 && !exact) {
                f.us_per_frame = us;
            }
            a.tilt_wander = rms(e, 0, e.size(), 0);
            a.heading_wander = rms(e, 0, e.size(), 2);
            double tilt = 0, heading = 0;
            for (const Recording& r : still) {
                errors_of(r, which, e);
                tilt += rms(e, at(5), e.size(), 0) / 4;
                if (which == 0) {
                    double& learnt = exact ? f.learnt_true_dps : f.learnt_dps;
                    learnt = std::max(learnt, learnt_of(r));
                }
                heading += rms(e, at(5), e.size(), 2) / 4;
            }
            a.tilt_still = tilt;
            a.heading_still = heading;
            // How far each moved from where it stood just before.
            auto moved = [&](const std::vector<Vec3>& err, double from, double to, int k) {
                Vec3 before = Vec3::Zero();
                for (size_t i = at(from - 1); i < at(from); ++i) {
                    before += err[i] / rate_hz;
                }
                double most = 0;
                for (size_t i = at(from); i < at(to); ++i) {
                    most = std::max(most, std::abs(wrap(err[i](k) - before(k))));
                }
                return most;
            };
            errors_of(magnet_run, which, e);
            a.magnet_tilt = moved(e, 20, 35, 0);
            a.magnet_heading = moved(e, 20, 35, 2);
            a.magnet_back = std::abs(e[at(35)](2));
            errors_of(cart_run, which, e);
            a.cart_tilt = moved(e, 20, 35, 0);
            errors_of(pendulum_run, which, e);
            a.pendulum_tilt = rms(e, 0, e.size(), 0);
        }
    }
    return f;
}

// The profile with every channel's white noise at `counts` rms and the
// spreads of a board's errors `spread` times the profile's.
sim::Sensor_profile board_profile(const sim::Sensor_profile& nominal, double counts,
                                  double spread) {
    sim::Sensor_profile p = nominal;
    double step_v = p.reference_v / (p.full_scale_counts + 1);
    for (sim::Sensor s : sim::sensors) {
        sim::Sensor_figures& f = s == sim::Sensor::accelerometer ? p.accelerometer
                                 : s == sim::Sensor::gyroscope   ? p.gyroscope
                                                                 : p.magnetometer;
        f.noise_rms = counts * step_v / p.sensitivity_v(s, 0);
        f.offset_spread_mv *= spread;
        f.sensitivity_spread_pct *= spread;
        f.misalignment_spread_deg *= spread;
        f.cross_axis_spread_pct *= spread;
    }
    p.hard_iron_spread_ut *= spread;
    p.soft_iron_spread_pct *= spread;
    return p;
}

} // namespace

int main() {
    const sim::Sensor_profile& nominal = sim::default_profile();
    struct Line {
        std::string what;
        double target;
        const char* unit;
        std::function<double(const Figures&)> of;
        // The same with the board's own calibration, where the figure is the filter's.
        std::function<double(const Figures&)> of_true = nullptr;
    };
    auto filter = [](int which, double Attitude_figures::*m, bool exact) {
        return [which, m, exact](const Figures& f) {
            return (exact ? f.attitude_true : f.attitude)[static_cast<size_t>(which)].*m;
        };
    };
    std::vector<Line> lines = {
        {"calibration time (live, tumbling board)", 0, "s",
         [](const Figures& f) { return f.calibration_s; }},
        {"gravity magnitude, 1 s averages at 24 poses", 2, "mg",
         [](const Figures& f) { return f.gravity_mg; }},
        {"rate offset after calibration (drift on)", 0, "deg/s",
         [](const Figures& f) { return f.offset_dps; }},
        {"rate offset left by the filter after 10 s still (drift on)", 0.1, "deg/s",
         [](const Figures& f) { return f.learnt_dps; },
         [](const Figures& f) { return f.learnt_true_dps; }},
    };
    struct Attitude_line {
        const char* what;
        double target;
        double Attitude_figures::*m;
    };
    const Attitude_line attitude_lines[] = {
        {"tilt RMS, still poses", 0.3, &Attitude_figures::tilt_still},
        {"heading RMS, still poses", 0.5, &Attitude_figures::heading_still},
        {"tilt RMS, 60 s of wander", 0.5, &Attitude_figures::tilt_wander},
        {"heading RMS, 60 s of wander", 1, &Attitude_figures::heading_wander},
        {"magnet 20 uT 10 s: tilt moved", 0.1, &Attitude_figures::magnet_tilt},
        {"magnet 20 uT 10 s: heading moved", 2, &Attitude_figures::magnet_heading},
        {"magnet: heading error 5 s after", 1, &Attitude_figures::magnet_back},
        {"cart 0.3 g 5 s: tilt moved", 1, &Attitude_figures::cart_tilt},
        {"pendulum 1 m, 15 deg, 30 s: tilt RMS", 0, &Attitude_figures::pendulum_tilt},
    };
    for (const Attitude_line& l : attitude_lines) {
        for (int which = 0; which < filter_total; ++which) {
            std::string what = std::string(l.what) + " (" + filter_names[which] + ")";
            lines.push_back({what, which == 0 ? l.target : 0, "deg", filter(which, l.m, false),
                             filter(which, l.m, true)});
        }
    }
    double cost = 0;
    for (double counts : {0.3, 1.0, 2.0}) {
        for (double spread : {1.0, 2.0}) {
            sim::Sensor_profile profile = board_profile(nominal, counts, spread);
            std::vector<Figures> all;
            std::string refused;
            for (uint64_t seed = 1; seed <= 10; ++seed) {
                Board b{profile, sim::draw_board_errors(profile, seed), seed};
                if (std::getenv("VANE_BENCH_IDEAL")) {
                    b.errors = sim::ideal_board();
                }
                if (std::getenv("VANE_BENCH_NO_DRIFT")) {
                    for (auto& e : b.errors.sensor) {
                        e.drift_mv.setZero();
                    }
                }
                Figures f = measure(b, nominal);
                if (!f.fitted) {
                    refused += "\n  board " + std::to_string(seed) + ": " + f.refused;
                }
                cost = std::max(cost, f.us_per_frame);
                all.push_back(f);
            }
            size_t fitted = static_cast<size_t>(
                std::count_if(all.begin(), all.end(), [](const Figures& f) { return f.fitted; }));
            std::printf("\n### noise %.1f counts rms, errors %.0fx the profile's spread: %zu of 10 "
                        "boards calibrated%s\n\n",
                        counts, spread, fitted, refused.c_str());
            std::printf("| figure, worst of the boards calibrated | target | measured | met | with "
                        "the board's own calibration |\n"
                        "|---|---|---|---|---|\n");
            for (const Line& l : lines) {
                double w = 0, w_true = 0;
                for (const Figures& f : all) {
                    w = f.fitted ? std::max(w, l.of(f)) : w;
                    w_true = f.fitted && l.of_true ? std::max(w_true, l.of_true(f)) : w_true;
                }
                bool has_target = l.target > 0;
                char exact[32] = "-";
                if (l.of_true) {
                    std::snprintf(exact, sizeof exact, "%.3f %s", w_true, l.unit);
                }
                std::printf("| %s | %s | %.3f %s | %s | %s |\n", l.what.c_str(),
                            has_target
                                ? (std::to_string(l.target).substr(0, 4) + " " + l.unit).c_str()
                                : "-",
                            w, l.unit,
                            !has_target                             ? "-"
                            : fitted == all.size() && w <= l.target ? "yes"
                                                                    : "no",
                            exact);
            }
        }
    }
    std::printf(
        "\nthe project's filter: %.2f us a frame at most (frame period %.0f us at 100 Hz)\n", cost,
        1e6 / rate_hz);
    return 0;
}
