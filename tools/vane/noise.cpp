// `vane noise` (noise.h). Each channel is taken in its unit (g, deg/s, uT):
// from the recording's columns in units when it has them, else its counts
// through the sensor profile's nominal figures at the recorded range.
#include "tools/vane/noise.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unistd.h>

#include "common/sensor_profile.h"
#include "tools/vane/log_file.h"
#include "vane/allan.h"
#include "vane/board.h"
#include "vane/units.h"

namespace vane::tool {

namespace {

// How each sensor's figures are shown: N, B, K, Q scaled into their usual units.
struct Shown {
    const char* white_name;
    double white_scale;
    const char* white_unit;
    double bias_scale;
    const char* bias_unit;
    double walk_scale;
    const char* walk_unit;
    double step_scale;
    const char* step_unit;
    const char* profile_key; // the sensor profile's white-noise figure
    double profile_scale;    // from the unit to the profile's
    const char* bias_key;    // its bias instability, in the unit bias_scale gives
};

const Shown& shown(sim::Sensor s) {
    static const Shown gyro{.white_name = "ARW",
                            .white_scale = 60,
                            .white_unit = "deg/sqrt(h)",
                            .bias_scale = 3600,
                            .bias_unit = "deg/h",
                            .walk_scale = 3600 * 60,
                            .walk_unit = "deg/h/sqrt(h)",
                            .step_scale = 1,
                            .step_unit = "deg/s",
                            .profile_key = "noise_dps_rms",
                            .profile_scale = 1,
                            .bias_key = "bias_instability_deg_per_h"};
    static const Shown acc{.white_name = "VRW",
                           .white_scale = sim::standard_gravity * 60,
                           .white_unit = "m/s/sqrt(h)",
                           .bias_scale = 1e6,
                           .bias_unit = "ug",
                           .walk_scale = 1e6,
                           .walk_unit = "ug/sqrt(s)",
                           .step_scale = 1e3,
                           .step_unit = "mg",
                           .profile_key = "noise_mg_rms",
                           .profile_scale = 1e3,
                           .bias_key = "bias_instability_ug"};
    static const Shown mag{.white_name = "white",
                           .white_scale = 1,
                           .white_unit = "uT/sqrt(Hz)",
                           .bias_scale = 1,
                           .bias_unit = "uT",
                           .walk_scale = 1,
                           .walk_unit = "uT/sqrt(s)",
                           .step_scale = 1,
                           .step_unit = "uT",
                           .profile_key = "noise_ut_rms",
                           .profile_scale = 1,
                           .bias_key = "bias_instability_ut"};
    return s == sim::Sensor::gyroscope ? gyro : s == sim::Sensor::accelerometer ? acc : mag;
}

struct Channel_noise {
    std::string name, unit;
    sim::Sensor sensor;
    double step = 0; // the converter's step in the unit
    // The board's own noise per sample, read through the converter's steps
    // from the counts (when the recording has them and the figures are asked for).
    std::optional<double> board_rms;
    std::vector<Allan_point> curve;
    Noise_figures figures;
};

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

std::string range_text(const Noise_fit& f) {
    return "tau " + number(f.tau_from) + "-" + number(f.tau_to) + " s";
}

std::string needs(const std::optional<double>& seconds) {
    return seconds ? "needs a record of at least " + number(*seconds) + " s" : "-";
}

nlohmann::ordered_json fit_json(const std::optional<Noise_fit>& f, double scale, const char* unit,
                                const std::optional<double>& need) {
    nlohmann::ordered_json j;
    if (f) {
        j["value"] = f->value * scale;
        j["unit"] = unit;
        j["tau_from"] = f->tau_from;
        j["tau_to"] = f->tau_to;
    } else {
        j["value"] = nullptr;
        if (need) {
            j["record_needed_s"] = *need;
        }
    }
    return j;
}

// The board's per-sample white noise without the converter's share (a
// uniform step's q^2/12, taken out as Sheppard's correction does).
double sample_noise(const Noise_fit& white, double tau0, double step) {
    double sigma = white.value / std::sqrt(tau0);
    double board = sigma * sigma - step * step / 12;
    return board > 0 ? std::sqrt(board) : 0;
}

} // namespace

Noise_report noise_report(const Recorded_log& r, const std::string& profile_path,
                          bool with_profile) {
    Sensor_profile profile(profile_path);
    const std::vector<std::string> names = vane::channel_names();
    const std::vector<std::string> ranges = vane::range_names();
    Units units(profile, ranges[r.range >= 0 ? static_cast<std::size_t>(r.range) : 0]);
    double tau0 = 0;
    if (r.rate > 0) {
        tau0 = 1.0 / r.rate;
    } else if (int t = r.find("frame_time"); t >= 0 && r.rows() > 1) {
        const auto& c = r.columns[static_cast<std::size_t>(t)];
        tau0 = (c.back() - c.front()) / static_cast<double>(c.size() - 1);
    }
    if (!(tau0 > 0)) {
        throw Error("the recording's rate is not known (no settings, too few frames)");
    }
    std::vector<Channel_noise> channels;
    for (std::size_t c = 0; c < names.size(); ++c) {
        Channel_noise ch;
        ch.name = names[c];
        ch.sensor = sim::sensor_of(c);
        ch.unit = unit_of(c);
        ch.step = std::abs(units.step(c));
        std::vector<double> series;
        if (int u = r.find(unit_column(c)); u >= 0) {
            series = r.columns[static_cast<std::size_t>(u)];
        } else if (int k = r.find(ch.name); k >= 0) {
            for (double counts : r.columns[static_cast<std::size_t>(k)]) {
                series.push_back(units.value(c, static_cast<uint16_t>(counts)));
            }
        } else {
            continue;
        }
        ch.curve = allan_deviation(series, tau0);
        ch.figures = fit_noise(ch.curve, series.size(), tau0);
        if (int k = r.find(ch.name); with_profile && k >= 0) {
            const auto& counts = r.columns[static_cast<std::size_t>(k)];
            ch.board_rms = noise_in_steps(std::vector<int>(counts.begin(), counts.end())) * ch.step;
        }
        channels.push_back(std::move(ch));
    }
    if (channels.empty()) {
        throw Error("the recording has none of the nine channels");
    }

    Noise_report out;
    std::ostringstream table;
    double seconds = static_cast<double>(r.rows()) * tau0;
    table << r.rows() << " frames, " << number(seconds) << " s at " << number(1 / tau0) << " Hz"
          << (r.range < 0 ? " (range not recorded: taken as 1.5g)" : "") << "\n";
    char line[400];
    std::snprintf(line, sizeof line, "%-6s %-46s %-46s %-46s %s\n", "", "white noise",
                  "bias instability", "rate random walk", "quantisation");
    table << line;
    nlohmann::ordered_json json;
    json["frames"] = r.rows();
    json["rate_hz"] = 1 / tau0;
    json["seconds"] = seconds;
    if (!r.damage.empty()) {
        json["damage"] = r.damage;
    }
    nlohmann::ordered_json figures;
    for (const Channel_noise& ch : channels) {
        const Shown& s = shown(ch.sensor);
        const Noise_figures& f = ch.figures;
        auto cell = [&](const std::optional<Noise_fit>& fit, double scale, const char* unit,
                        const std::optional<double>& need) {
            return fit ? number(fit->value * scale) + " " + unit + " (" + range_text(*fit) + ")"
                       : needs(need);
        };
        std::string white = f.white ? std::string(s.white_name) + " " +
                                          cell(f.white, s.white_scale, s.white_unit, {})
                                    : needs(f.white_needs);
        std::string quant = f.quantisation
                                ? number(f.quantisation->value * s.step_scale) + " " + s.step_unit +
                                      " s (" + range_text(*f.quantisation) + ")"
                                : "step " + number(ch.step * s.step_scale) + " " + s.step_unit;
        std::snprintf(
            line, sizeof line, "%-6s %-46s %-46s %-46s %s\n", ch.name.c_str(), white.c_str(),
            cell(f.bias_instability, s.bias_scale, s.bias_unit, f.bias_needs).c_str(),
            cell(f.rate_random_walk, s.walk_scale, s.walk_unit, f.random_walk_needs).c_str(),
            quant.c_str());
        table << line;
        nlohmann::ordered_json j;
        j["unit"] = ch.unit;
        j["white_noise"] = fit_json(f.white, s.white_scale, s.white_unit, f.white_needs);
        if (f.white) {
            j["white_noise"]["per_sample_rms"] = f.white->value / std::sqrt(tau0);
            j["white_noise"]["per_sample_unit"] = ch.unit;
        }
        if (ch.board_rms) {
            j["white_noise"]["board_rms"] = *ch.board_rms;
        }
        j["bias_instability"] =
            fit_json(f.bias_instability, s.bias_scale, s.bias_unit, f.bias_needs);
        j["rate_random_walk"] =
            fit_json(f.rate_random_walk, s.walk_scale, s.walk_unit, f.random_walk_needs);
        j["quantisation"] = fit_json(f.quantisation, 1, (ch.unit + " s").c_str(), {});
        j["converter_step"] = ch.step;
        nlohmann::ordered_json curve = nlohmann::ordered_json::array();
        for (const Allan_point& p : ch.curve) {
            curve.push_back({p.tau, p.deviation});
        }
        j["curve"] = curve;
        figures[ch.name] = j;
    }
    json["channels"] = figures;
    if (!r.damage.empty()) {
        table << "the recording is damaged: " << r.damage << "; the figures are of the " << r.rows()
              << " frames before it\n";
    }
    out.table = table.str();
    out.json = json.dump(2) + "\n";

    // The curves side by side: one row per averaging time.
    std::ostringstream csv;
    csv << "tau_s";
    std::size_t longest = 0;
    for (const Channel_noise& ch : channels) {
        csv << "," << ch.name << "_" << ch.unit;
        longest = std::max(longest, ch.curve.size());
    }
    csv << "\n";
    for (std::size_t i = 0; i < longest; ++i) {
        csv << number(static_cast<double>(std::size_t{1} << i) * tau0);
        for (const Channel_noise& ch : channels) {
            csv << ",";
            if (i < ch.curve.size()) {
                char v[32];
                std::snprintf(v, sizeof v, "%.6g", ch.curve[i].deviation);
                csv << v;
            }
        }
        csv << "\n";
    }
    out.csv = csv.str();

    if (with_profile) {
        // Only the figures measured, for vane-emu to lay over its profile: each
        // sensor's white noise, the mean of its axes' board noise per sample
        // (through the converter's steps from the counts, else from the curve),
        // and its bias instability where every axis lay flat over two octaves
        // at least: the bottom of a dip between the white noise and a drift
        // is no flicker to emulate, and the emulator adds its own drift.
        nlohmann::ordered_json p;
        p["about"] = "The noise of one board, measured by vane noise from a recording of " +
                     std::to_string(r.rows()) + " frames at " + number(1 / tau0) +
                     " Hz; the other figures are the built-in profile's.";
        for (sim::Sensor sensor : sim::sensors) {
            double white = 0, bias = 0;
            int axes = 0, whites = 0, floors = 0;
            for (const Channel_noise& ch : channels) {
                if (ch.sensor != sensor) {
                    continue;
                }
                ++axes;
                if (ch.board_rms) {
                    white += *ch.board_rms;
                    ++whites;
                } else if (ch.figures.white) {
                    white += sample_noise(*ch.figures.white, tau0, ch.step);
                    ++whites;
                }
                if (const auto& b = ch.figures.bias_instability;
                    b && b->tau_to >= 4 * b->tau_from) {
                    bias += ch.figures.bias_instability->value;
                    ++floors;
                }
            }
            const Shown& s = shown(sensor);
            nlohmann::ordered_json& figures = p[std::string(sim::sensor_name(sensor))];
            if (whites > 0) {
                figures[s.profile_key] = white / whites * s.profile_scale;
            }
            if (floors > 0 && floors == axes) {
                figures[s.bias_key] = bias / floors * s.bias_scale;
            }
            if (figures.is_null()) {
                p.erase(std::string(sim::sensor_name(sensor)));
            }
        }
        out.profile = p.dump(2) + "\n";
    }
    return out;
}

namespace {

void write_whole(const std::string& path, const std::string& text) {
    Log_file file(path);
    file.write(text);
    file.frames_arrived(false);
    file.finish();
}

void report(const Recorded_log& r, const Noise_options& o, const std::string& base) {
    Noise_report rep = noise_report(r, o.profile, !o.profile_out.empty());
    std::cout << rep.table;
    write_whole(base + ".csv", rep.csv);
    write_whole(base + ".json", rep.json);
    std::cerr << "vane: the curves in " << base << ".csv, the figures in " << base << ".json\n";
    if (!o.profile_out.empty()) {
        write_whole(o.profile_out, rep.profile);
        std::cerr << "vane: this board's noise figures in " << o.profile_out
                  << " (vane-emu --sensor-profile " << o.profile_out << ")\n";
    }
}

} // namespace

void noise_from(const Noise_options& o) {
    Recorded_log r = read_recording(o.from);
    std::string base = o.output;
    if (base.empty()) {
        auto dot = o.from.rfind('.');
        auto slash = o.from.rfind('/');
        base = (dot != std::string::npos && (slash == std::string::npos || dot > slash)
                    ? o.from.substr(0, dot)
                    : o.from) +
               ".allan";
    }
    report(r, o, base);
    if (!r.damage.empty()) {
        throw Error(o.from + ": " + r.damage + " (the figures above are of the frames before it)");
    }
}

void noise_live(const Noise_options& o, const std::string& device,
                const volatile std::sig_atomic_t& interrupted) {
    Board board(device, o.timeout);
    board.interrupt_on(&interrupted);
    board.start();
    Recorded_log rec;
    rec.names = {"counter", "host_time"};
    const std::vector<std::string> channels = board.channels();
    rec.names.insert(rec.names.end(), channels.begin(), channels.end());
    rec.names.push_back("frame_time");
    rec.columns.resize(rec.names.size());
    if (std::optional<Settings> settings = board.run_settings()) {
        rec.rate = settings->rate;
        const std::vector<std::string> ranges = vane::range_names();
        rec.range = static_cast<int>(std::find(ranges.begin(), ranges.end(), settings->range) -
                                     ranges.begin());
    }
    const bool progress = isatty(STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    Arrivals arrivals;
    auto next_progress = start + std::chrono::seconds(1);
    Batch batch;
    while (!interrupted && elapsed() < o.seconds) {
        batch.clear();
        board.read(batch, Millis(100), std::numeric_limits<std::size_t>::max());
        arrivals.note(batch);
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const Frame& f = batch.frames[i];
            std::size_t at = 0;
            rec.columns[at++].push_back(f.counter);
            rec.columns[at++].push_back(batch.host_time[i]);
            for (unsigned v = 0; v < f.count && at + 1 < rec.columns.size(); ++v) {
                rec.columns[at++].push_back(f.values[v]);
            }
            rec.columns.back().push_back(batch.frame_time[i]);
        }
        if (progress && std::chrono::steady_clock::now() >= next_progress) {
            double left = std::max(0.0, o.seconds - elapsed());
            std::cerr << "\r\x1b[Kvane: keep the board still: " << board.counts().frames
                      << " frames, " << static_cast<long>(left + 0.5)
                      << " s left (Ctrl-C keeps what there is)" << std::flush;
            next_progress += std::chrono::seconds(1);
        }
    }
    Log_summary summary;
    summary.counts = board.counts();
    summary.elapsed = elapsed();
    arrivals.fill(summary);
    summary.menu_open = board.stop();
    if (progress) {
        std::cerr << "\r\x1b[K";
    }
    std::cerr << "vane: " << summary_line(summary) << "\n";
    report(rec, o, o.output.empty() ? "noise" : o.output);
}

} // namespace vane::tool
