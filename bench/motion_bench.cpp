// vane-motion-bench (`make bench-motion`): how good the host's units,
// calibration and orientation are, against the emulated board's truth, over a
// grid of boards: white noise of 0.3, 1 and 2 converter counts rms on every
// channel, and per-board errors drawn at 1 and 2 times the profile's spreads;
// ten boards (board seeds 1..10) in each, the worst reported. Each board is
// the firmware on an emulated board (bench/emulated_motion.h) in the world a
// vane-emu command line gives (the grid's --sensor-profile, --board-seed,
// --motion, --disturb), its frames read as `vane` reads them; the boards run
// in parallel, each on its own thread. The host side is the very code `vane`
// runs, and the host reads the nominal profile whatever the board's noise
// and errors, as a user's copy of the tools does.
//
// Per board: the live calibration as `vane calibrate` runs it (a tumbling
// board through libvane's calibration session, looked at once a second,
// fitted as soon as it says enough, the file written and read back); a check
// run over 24 poses spread over the sphere (1 s averages: gravity's
// magnitude and the rate offsets); then, through the project's filter (as
// vane::Motion runs it) and beside it a textbook Mahony and a textbook
// Madgwick filter (bench/textbook_filters.h) on the same readings, 60 s of
// `wander`, four still poses, a field step of 20 uT for 10 s beside a still
// board, a cart's 0.3 g for 5 s speeding up, then again braking (the twin's
// --disturb and +cart), and 30 s at a pendulum's bob. Every run is a board
// powered up afresh, as a user's later sessions are. The filters' figures
// come twice: after the live calibration, and (the last column) on the same
// board's twin without errors of its own (its noise and the profile's bias
// wander kept) and no calibration, which is then the true one: what is left
// is the filter's.
// VANE_BENCH_IDEAL=1 (boards without errors), VANE_BENCH_NO_DRIFT=1 (no slow
// drift) help find out why a figure is missed; VANE_BENCH_JOBS=N boards at
// once (default 6).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/emulated_motion.h"
#include "bench/textbook_filters.h"
#include "lib/motion/calibration_file.h"
#include "lib/motion/frame_motion.h"
#include "lib/motion/units.h"
#include "sim/board_errors.h"
#include "vane/calibration.h"
#include "vane/error.h"

namespace {

using vane::motion::Vec3;
constexpr double rate_hz = 100;
constexpr double degree = std::numbers::pi / 180;

// A board of the grid: the vane-emu options that make it (its profile's
// noise and spreads, its errors), and a folder for its files.
struct Board {
    std::vector<std::string> options;
    uint64_t seed;
    std::filesystem::path folder;
    std::vector<std::string> ideal_options; // the same board without errors of its own
};

const emu::Image* board_image = nullptr;

// `seconds` of `motion` (and any `more` options) from power-up.
bench::Emulated_run record(const Board& b, const std::string& motion, double seconds,
                           const std::vector<std::string>& more = {},
                           const std::function<bool(const bench::Emulated_run&)>& going = {}) {
    std::vector<std::string> options = b.options;
    options.insert(options.end(), {"--motion", motion});
    options.insert(options.end(), more.begin(), more.end());
    return bench::emulate(*board_image, options, seconds, going);
}

// Poses held `hold` seconds with `turn`-second turns between, as a motion file.
struct Schedule {
    std::string csv = "t_s,roll_deg,pitch_deg,yaw_deg\n";
    std::vector<std::pair<double, double>> holds; // start, end
    double t = 2; // from power-up: the first pose is held until then, the frames start at 1 s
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
    // The same on the board's twin without errors, uncalibrated.
    double learnt_ideal_dps = 0;
    std::array<Attitude_figures, filter_total> attitude_ideal{};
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
    // The live calibration: a tumbling board, looked at once a second of
    // frames as `vane calibrate` does, fitted once it says enough (or after
    // 120 s), the file written and read back.
    vane::Sensor_profile profile;
    vane::Calibration_session session(profile, "1.5g", rate_hz);
    size_t added = 0;
    record(b, "tumble:" + std::to_string(b.seed), 121, {}, [&](const bench::Emulated_run& run) {
        for (; added < run.counts.size(); ++added) {
            session.add(run.counts[added]);
            if (session.size() % static_cast<size_t>(rate_hz) == 0 && session.status().enough) {
                return false;
            }
        }
        return true;
    });
    f.calibration_s = static_cast<double>(session.size()) / rate_hz;
    vane::motion::Calibration calibration;
    try {
        std::string path = (b.folder / "calibration.json").string();
        session.save("bench", path);
        calibration = vane::motion::load_calibration(path);
    } catch (const std::exception& e) {
        f.fitted = false;
        f.refused = e.what();
        return f;
    }
    vane::motion::Units units(host, 0);
    // The twin without errors needs none: the identity is its calibration.
    const vane::motion::Calibration identity;
    const vane::motion::Calibration* in_use = &calibration;
    auto calibrated = [&](const std::array<uint16_t, 9>& c) {
        std::array<double, 9> v{};
        for (size_t ch = 0; ch < 9; ++ch) {
            v[ch] = units.value(ch, c[ch]);
        }
        return in_use->apply(units.triads(v));
    };

    Schedule check = poses(24, 20, 1.6);
    std::filesystem::path check_file = b.folder / "check.csv";
    std::ofstream(check_file) << check.csv;
    bench::Emulated_run run = record(b, check_file.string(), check.t);
    for (auto [begin, end] : check.holds) {
        // The middle second of each hold.
        size_t from = run.at((begin + end) / 2 - 0.5);
        size_t to = run.at((begin + end) / 2 + 0.5);
        Vec3 acc = Vec3::Zero(), rate = Vec3::Zero();
        for (size_t i = from; i < to; ++i) {
            auto t = calibrated(run.counts[i]);
            acc += t.acc / static_cast<double>(to - from);
            rate += t.rate / static_cast<double>(to - from);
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
    auto errors_of = [&](const bench::Emulated_run& r, int which, std::vector<Vec3>& errors) {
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
    // against the run's mean rate less the truth (its own offset, give or
    // take the noise's mean).
    auto learnt_of = [&](const bench::Emulated_run& r) {
        vane::motion::Attitude_filter filter;
        Vec3 mean_rate = Vec3::Zero();
        for (size_t i = 0; i < r.counts.size(); ++i) {
            auto t = calibrated(r.counts[i]);
            filter.update(t.rate, t.acc, t.field, 1 / rate_hz);
            mean_rate += (t.rate - r.truth[i].rate_dps) / static_cast<double>(r.counts.size());
        }
        return (mean_rate - filter.rate_offset_dps()).cwiseAbs().maxCoeff();
    };
    auto rms = [](const std::vector<Vec3>& e, size_t from, size_t to, int k) {
        double sum = 0;
        for (size_t i = from; i < to; ++i) {
            sum += e[i](k) * e[i](k);
        }
        return std::sqrt(sum / static_cast<double>(to - from));
    };
    for (bool ideal : {false, true}) {
        Board on = b;
        if (ideal) {
            on.options = b.ideal_options;
        }
        in_use = ideal ? &identity : &calibration;
        // The frames start a second after power-up, the motions' clocks at it.
        bench::Emulated_run wander = record(on, "wander:" + std::to_string(b.seed), 61);
        std::vector<bench::Emulated_run> still;
        for (const char* pose :
             {"still:0,0,0", "still:30,-20,100", "still:-60,45,-160", "still:170,10,-60"}) {
            still.push_back(record(on, pose, 10));
        }
        // Disturbances from 20 s into a still pose, after the filter has settled,
        // as vane-emu gives them: a field step of 20 uT to the west for 10 s, and
        // a cart that speeds up at 0.3 g for 5 s, runs on 5 s and brakes 5 s.
        bench::Emulated_run magnet_run =
            record(on, "still:20,-10,60", 40, {"--disturb", "step:20uT,10s@20s:west"});
        bench::Emulated_run cart_run = record(on, "still:20,-10,60+cart:0.3,5@20", 40);
        // Swinging 15 degrees each way on a 1 m rod (2 s a swing): the
        // accelerometer feels the rod's pull, never the tilt.
        bench::Emulated_run pendulum_run = record(on, "pendulum:1,15", 31);
        for (int which = 0; which < filter_total; ++which) {
            Attitude_figures& a =
                (ideal ? f.attitude_ideal : f.attitude)[static_cast<size_t>(which)];
            std::vector<Vec3> e;
            double us = errors_of(wander, which, e);
            if (which == 0 && !ideal) {
                f.us_per_frame = us;
            }
            a.tilt_wander = rms(e, 0, e.size(), 0);
            a.heading_wander = rms(e, 0, e.size(), 2);
            double tilt = 0, heading = 0;
            for (const bench::Emulated_run& r : still) {
                errors_of(r, which, e);
                tilt += rms(e, r.at(5), e.size(), 0) / 4;
                if (which == 0) {
                    double& learnt = ideal ? f.learnt_ideal_dps : f.learnt_dps;
                    learnt = std::max(learnt, learnt_of(r));
                }
                heading += rms(e, r.at(5), e.size(), 2) / 4;
            }
            a.tilt_still = tilt;
            a.heading_still = heading;
            // How far each moved from where it stood just before.
            auto moved = [&](const bench::Emulated_run& r, const std::vector<Vec3>& err,
                             double from, double to, int k) {
                Vec3 before = Vec3::Zero();
                for (size_t i = r.at(from - 1); i < r.at(from); ++i) {
                    before += err[i] / static_cast<double>(r.at(from) - r.at(from - 1));
                }
                double most = 0;
                for (size_t i = r.at(from); i < r.at(to); ++i) {
                    most = std::max(most, std::abs(wrap(err[i](k) - before(k))));
                }
                return most;
            };
            errors_of(magnet_run, which, e);
            a.magnet_tilt = moved(magnet_run, e, 20, 35, 0);
            a.magnet_heading = moved(magnet_run, e, 20, 35, 2);
            a.magnet_back = std::abs(e[magnet_run.at(35)](2));
            errors_of(cart_run, which, e);
            a.cart_tilt = moved(cart_run, e, 20, 35, 0);
            errors_of(pendulum_run, which, e);
            a.pendulum_tilt = rms(e, 0, e.size(), 0);
        }
    }
    return f;
}

// The profile with every channel's white noise at `counts` rms and the
// spreads of a board's errors `spread` times the profile's, as a vane-emu
// --sensor-profile file.
nlohmann::json board_profile(const sim::Sensor_profile& nominal, double counts, double spread) {
    std::ifstream in(VANE_BENCH_PROFILE);
    nlohmann::json p = nlohmann::json::parse(in);
    double step_v = nominal.reference_v / (nominal.full_scale_counts + 1);
    const char* const names[] = {"accelerometer", "gyroscope", "magnetometer"};
    const char* const noise[] = {"noise_mg_rms", "noise_dps_rms", "noise_ut_rms"};
    for (sim::Sensor s : sim::sensors) {
        auto k = static_cast<size_t>(s);
        nlohmann::json& f = p[names[k]];
        f[noise[k]] = counts * step_v / nominal.sensitivity_v(s, 0) *
                      (s == sim::Sensor::accelerometer ? 1000 : 1);
        for (const char* figure : {"offset_spread_mv", "sensitivity_spread_pct",
                                   "misalignment_spread_deg", "cross_axis_spread_pct"}) {
            f[figure] = f[figure].get<double>() * spread;
        }
    }
    for (const char* figure : {"hard_iron_spread_ut", "soft_iron_spread_pct"}) {
        p["magnetometer"][figure] = p["magnetometer"][figure].get<double>() * spread;
    }
    return p;
}

// The board of seed `seed` on the profile in `profile_file`, its files in `folder`.
Board board_of(const std::filesystem::path& profile_file, uint64_t seed,
               const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    Board b{{"--sensor-profile", profile_file.string(), "--seed", std::to_string(seed)},
            seed,
            folder,
            {}};
    std::ofstream(folder / "ideal.json") << sim::to_json(sim::ideal_board());
    b.ideal_options = b.options;
    b.ideal_options.insert(b.ideal_options.end(),
                           {"--board-errors", (folder / "ideal.json").string()});
    if (!std::getenv("VANE_BENCH_IDEAL") && !std::getenv("VANE_BENCH_NO_DRIFT")) {
        b.options.insert(b.options.end(), {"--board-seed", std::to_string(seed)});
        return b;
    }
    std::string error;
    std::optional<sim::Sensor_profile> profile = sim::load_profile(profile_file.string(), error);
    if (!profile) {
        std::fprintf(stderr, "vane-motion-bench: %s\n", error.c_str());
        std::exit(1);
    }
    sim::Board_errors errors = std::getenv("VANE_BENCH_IDEAL")
                                   ? sim::ideal_board()
                                   : sim::draw_board_errors(*profile, seed);
    for (auto& e : errors.sensor) {
        e.drift_mv.setZero();
    }
    std::ofstream(folder / "errors.json") << sim::to_json(errors);
    b.options.insert(b.options.end(), {"--board-errors", (folder / "errors.json").string()});
    return b;
}

} // namespace

int main(int argc, char** argv) {
    const sim::Sensor_profile& nominal = sim::default_profile();
    std::string image_path = argc > 1 ? argv[1] : VANE_BENCH_IMAGE;
    std::string error;
    std::optional<emu::Image> image = emu::load_image(image_path, error);
    if (!image) {
        std::fprintf(stderr, "vane-motion-bench: %s\n", error.c_str());
        return 1;
    }
    board_image = &*image;
    const char* jobs_text = std::getenv("VANE_BENCH_JOBS");
    const size_t jobs = jobs_text ? std::max(1, std::atoi(jobs_text)) : 6;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("vane-motion-bench." + std::to_string(::getpid()));
    struct Line {
        std::string what;
        double target;
        const char* unit;
        std::function<double(const Figures&)> of;
        // The same on the twin without errors, where the figure is the filter's.
        std::function<double(const Figures&)> of_ideal = nullptr;
    };
    auto filter = [](int which, double Attitude_figures::*m, bool ideal) {
        return [which, m, ideal](const Figures& f) {
            return (ideal ? f.attitude_ideal : f.attitude)[static_cast<size_t>(which)].*m;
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
         [](const Figures& f) { return f.learnt_ideal_dps; }},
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
    // Every board of the grid, run `jobs` at a time.
    struct Point {
        double counts, spread;
    };
    std::vector<Point> grid;
    std::vector<Board> boards;
    for (double counts : {0.3, 1.0, 2.0}) {
        for (double spread : {1.0, 2.0}) {
            std::filesystem::path here = folder / ("noise" + std::to_string(grid.size()));
            std::filesystem::create_directories(here);
            std::ofstream(here / "profile.json") << board_profile(nominal, counts, spread).dump(2);
            grid.push_back({counts, spread});
            for (uint64_t seed = 1; seed <= 10; ++seed) {
                boards.push_back(
                    board_of(here / "profile.json", seed, here / ("board" + std::to_string(seed))));
            }
        }
    }
    auto started = std::chrono::steady_clock::now();
    std::vector<Figures> figures(boards.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(jobs, boards.size()); ++w) {
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < boards.size();) {
                figures[i] = measure(boards[i], nominal);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::filesystem::remove_all(folder);

    double cost = 0;
    for (size_t g = 0; g < grid.size(); ++g) {
        const double counts = grid[g].counts;
        const double spread = grid[g].spread;
        {
            std::vector<Figures> all(figures.begin() + static_cast<std::ptrdiff_t>(10 * g),
                                     figures.begin() + static_cast<std::ptrdiff_t>(10 * g + 10));
            std::string refused;
            for (size_t k = 0; k < all.size(); ++k) {
                if (!all[k].fitted) {
                    refused += "\n  board " + std::to_string(k + 1) + ": " + all[k].refused;
                }
                cost = std::max(cost, all[k].us_per_frame);
            }
            size_t fitted = static_cast<size_t>(
                std::count_if(all.begin(), all.end(), [](const Figures& f) { return f.fitted; }));
            std::printf("\n### noise %.1f counts rms, errors %.0fx the profile's spread: %zu of 10 "
                        "boards calibrated%s\n\n",
                        counts, spread, fitted, refused.c_str());
            std::printf("| figure, worst of the boards calibrated | target | measured | met | "
                        "board without errors, uncalibrated |\n"
                        "|---|---|---|---|---|\n");
            for (const Line& l : lines) {
                double w = 0, w_ideal = 0;
                for (const Figures& f : all) {
                    w = f.fitted ? std::max(w, l.of(f)) : w;
                    w_ideal = f.fitted && l.of_ideal ? std::max(w_ideal, l.of_ideal(f)) : w_ideal;
                }
                bool has_target = l.target > 0;
                char ideal[32] = "-";
                if (l.of_ideal) {
                    std::snprintf(ideal, sizeof ideal, "%.3f %s", w_ideal, l.unit);
                }
                std::printf("| %s | %s | %.3f %s | %s | %s |\n", l.what.c_str(),
                            has_target
                                ? (std::to_string(l.target).substr(0, 4) + " " + l.unit).c_str()
                                : "-",
                            w, l.unit,
                            !has_target                             ? "-"
                            : fitted == all.size() && w <= l.target ? "yes"
                                                                    : "no",
                            ideal);
            }
        }
    }
    std::printf(
        "\nthe project's filter: %.2f us a frame at most (frame period %.0f us at 100 Hz)\n", cost,
        1e6 / rate_hz);
    std::printf("%zu emulated boards, %zu at a time: %.0f s\n", boards.size(),
                std::min(jobs, boards.size()), took.count());
    return 0;
}
