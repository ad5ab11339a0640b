// The motion options resolved (motion_view.h). A calibration is looked for
// only when units are shown; one that does not match the board is an error,
// not a warning, since numbers that look calibrated and are not are worse
// than nominal ones.
#include "tools/vane/motion_view.h"

#include <cstdio>

#include "vane/calibration.h"

namespace vane::tool {

std::unique_ptr<Motion> make_motion(const Motion_cli& cli, const std::string& device,
                                    const std::vector<std::string>& channels,
                                    const Settings& settings, std::string& note) {
    Motion_options options{cli.orientation, cli.calibration, cli.no_calibration,
                           cli.force,       cli.board,       cli.profile};
    if (options.board.empty()) {
        options.board = board_name_of(device);
    }
    auto motion = std::make_unique<Motion>(channels, settings, options);
    note = motion->note() + (motion->calibrated() ? "" : " (vane calibrate makes one)");
    return motion;
}

std::string motion_header(const Motion& motion, const std::vector<std::string>& channels,
                          bool units, bool orientation) {
    std::string out = "counter,host_time";
    for (const std::string& c : units ? motion.unit_columns() : channels) {
        out += "," + c;
    }
    if (orientation) {
        for (const char* column : orientation_columns) {
            out += ",";
            out += column;
        }
    }
    return out + ",frame_time\n";
}

void motion_rows(const Batch& batch, const std::vector<double>& units,
                 const std::vector<double>& orientation, bool in_units, bool with_orientation,
                 std::string& out) {
    char text[64];
    std::size_t unit_at = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Frame& frame = batch.frames[i];
        std::snprintf(text, sizeof text, "%u,%.6f", frame.counter, batch.host_time[i]);
        out += text;
        for (unsigned v = 0; v < frame.count; ++v) {
            if (in_units) {
                std::snprintf(text, sizeof text, ",%.5f", units[unit_at + v]);
            } else {
                std::snprintf(text, sizeof text, ",%u", frame.values[v]);
            }
            out += text;
        }
        unit_at += frame.count;
        if (with_orientation) {
            // The quaternion to six places, the angles in degrees to three,
            // the flags whole.
            const double* numbers = &orientation[i * orientation_fields];
            for (std::size_t n = 0; n < orientation_fields; ++n) {
                std::snprintf(text, sizeof text,
                              n < 4                        ? ",%.6f"
                              : n + 1 < orientation_fields ? ",%.3f"
                                                           : ",%.0f",
                              numbers[n]);
                out += text;
            }
        }
        std::snprintf(text, sizeof text, ",%.6f\n", batch.frame_time[i]);
        out += text;
    }
}

} // namespace vane::tool
