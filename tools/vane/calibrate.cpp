// `vane calibrate` (calibrate.h). The live session reads the run as `vane
// log` does and looks at what it has once a second; the advice changes as
// poses, faces, turns and field directions come in. The file is written only
// after the fits succeed, so a lost line or Ctrl-C leaves none behind.
#include "tools/vane/calibrate.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

#include "vane/board.h"
#include "vane/calibration.h"

namespace vane::tool {

namespace {

std::string faces_text(unsigned faces) {
    std::string out;
    for (int f = 0; f < 6; ++f) {
        out += faces & (1u << f) ? calibration_face_name(f) : "  ";
        out += f < 5 ? " " : "";
    }
    return out;
}

std::string status_line(const Calibration_status& s) {
    std::ostringstream out;
    out << static_cast<int>(s.seconds) << " s, " << s.poses << " poses [" << faces_text(s.faces)
        << "], field " << static_cast<int>(s.field_cover * 100) << "%: " << s.advice;
    if (!s.still_measured.empty() && s.seconds >= 1) {
        out << " (" << s.still_measured << ")";
    }
    return out.str();
}

// Fits and writes; prints what was made.
void finish(const Calibration_session& session, const Calibrate_options& options,
            const std::string& device) {
    std::string board = options.board.empty() ? board_name_of(device) : options.board;
    Calibration_summary c = session.save(board, options.output);
    char text[320];
    std::snprintf(text, sizeof text,
                  "vane: calibration of board \"%s\" written to %s\n"
                  "vane:   accelerometer: %zu poses, residual %.1f mg rms (%.1f max)%s\n"
                  "vane:   rates: %zu still periods, %zu turns, residual %.2f deg rms%s\n"
                  "vane:   field: %zu samples, residual %.2f uT rms (%.2f max)\n",
                  c.board.c_str(), c.path.c_str(), c.poses, c.acc_rms_g * 1000, c.acc_max_g * 1000,
                  c.misalignment ? ", with misalignment" : "", c.still_periods, c.turns,
                  c.rate_rms_deg,
                  c.unturned ? " (an axis never turned keeps its nominal sensitivity)" : "",
                  c.field_samples, c.field_rms_ut, c.field_max_ut);
    std::cerr << text;
}

// The range named on the command line, as the session takes it.
const std::string& range_of(const std::string& name) {
    const std::vector<std::string> ranges = vane::range_names();
    if (std::find(ranges.begin(), ranges.end(), name) == ranges.end()) {
        throw Error("--range: \"" + name + "\" is not 1.5g, 2g, 4g or 6g");
    }
    return name;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) {
        out += (out.empty() ? "" : ",") + n;
    }
    return out;
}

std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) {
        out.push_back(field);
    }
    return out;
}

} // namespace

void calibrate_live(const Calibrate_options& options, const std::string& device,
                    const volatile std::sig_atomic_t& interrupted) {
    Sensor_profile profile(options.profile);
    Board board(device, options.timeout);
    board.interrupt_on(&interrupted);
    board.start();
    const std::vector<std::string> channels = board.channels();
    if (channels.size() != vane::channel_names().size()) {
        board.stop();
        throw Error("calibration needs all nine channels; the board sends " + joined(channels) +
                    " (vane set --channels all)");
    }
    const Settings settings = *board.run_settings();
    Calibration_session session(profile, settings.range, settings.rate,
                                static_cast<size_t>(options.poses));
    std::cerr << "vane: calibrating at " << settings.range << ", " << settings.rate
              << " Hz. Hold the board still, then lay it on each face in turn against one "
                 "square edge, a quarter turn each, holding each still for 2 s; then turn it "
                 "slowly through full turns about each axis. Ctrl-C abandons.\n";
    bool terminal = isatty(STDERR_FILENO) != 0;
    using Clock = std::chrono::steady_clock;
    auto next_look = Clock::now() + std::chrono::seconds(1);
    std::string last_advice;
    bool enough = false;
    auto look = [&] {
        if (Clock::now() < next_look) {
            return true;
        }
        next_look = Clock::now() + std::chrono::seconds(1);
        Calibration_status s = session.status();
        if (terminal) {
            std::cerr << "\r\x1b[Kvane: " << status_line(s) << std::flush;
        } else if (s.advice != last_advice) {
            std::cerr << "vane: " << status_line(s) << "\n";
        }
        last_advice = s.advice;
        enough = s.enough;
        bool out_of_time = options.seconds > 0 && s.seconds >= options.seconds;
        return !enough && !out_of_time;
    };
    // Read in slices short enough that a look comes about once a second.
    constexpr std::chrono::milliseconds slice{100};
    constexpr std::size_t most = 4096;
    bool menu_open = false;
    std::string failure;
    try {
        Batch batch;
        bool going = true;
        while (going && !interrupted) {
            batch.clear();
            board.read(batch, slice, most);
            for (const Frame& f : batch.frames) {
                std::array<uint16_t, 9> counts{};
                std::copy(f.values.begin(), f.values.begin() + counts.size(), counts.begin());
                session.add(counts);
            }
            going = look();
        }
        menu_open = board.stop();
    } catch (const Error& e) {
        failure = e.what();
    }
    if (terminal) {
        std::cerr << "\r\x1b[K";
    }
    if (!failure.empty()) {
        throw Error(failure + "; no calibration written");
    }
    if (interrupted && !enough) {
        throw Error("calibration abandoned; nothing written");
    }
    std::cerr << "vane: " << (enough ? "enough" : "time is up") << " after " << session.size()
              << " frames; fitting\n";
    finish(session, options, device);
    if (menu_open) {
        std::cerr << "vane: the board is now in its menu (auto run is on)\n";
    }
}

void calibrate_from_log(const Calibrate_options& options, const std::string& device) {
    Sensor_profile profile(options.profile);
    std::ifstream in(options.from);
    if (!in) {
        throw Error("cannot read " + options.from + ": " + std::strerror(errno));
    }
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header = split(line);
    std::vector<std::string> want{"counter", "host_time"};
    const std::vector<std::string> channels = vane::channel_names();
    want.insert(want.end(), channels.begin(), channels.end());
    // Logs since the frame clock end in its frame_time; older ones do not.
    const bool timed = header.size() == want.size() + 1 && header.back() == "frame_time";
    if (timed) {
        header.pop_back();
    }
    if (header != want) {
        throw Error(options.from + ": expected the columns " + joined(channels) +
                    " after counter,host_time, as vane log writes them with all nine channels");
    }
    Calibration_session session(profile, range_of(options.range), options.rate);
    size_t row = 1;
    while (std::getline(in, line)) {
        ++row;
        std::vector<std::string> fields = split(line);
        std::array<uint16_t, 9> counts{};
        bool ok = fields.size() == want.size() + (timed ? 1 : 0);
        for (size_t c = 0; ok && c < counts.size(); ++c) {
            const std::string& f = fields[c + 2];
            ok = !f.empty() && f.size() <= 4 &&
                 f.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(f) <= max_count;
            counts[c] = ok ? static_cast<uint16_t>(std::stoul(f)) : 0;
        }
        if (!ok) {
            throw Error(options.from + ": line " + std::to_string(row) +
                        ": not a row of nine counts");
        }
        session.add(counts);
    }
    Calibration_status s = session.status();
    std::cerr << "vane: " << options.from << ": " << status_line(s) << "\n";
    finish(session, options, device);
}

} // namespace vane::tool
