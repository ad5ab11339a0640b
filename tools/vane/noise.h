// `vane noise`: the noise figures of a still board from the Allan deviation
// of each channel in units, recorded live for a given time or read from a
// recording; a table on the terminal, the curves and figures in CSV and JSON
// files, and optionally a sensor-profile file of the noise figures measured.
#pragma once

#include <csignal>
#include <string>

#include "tools/vane/log_csv.h"
#include "tools/vane/recording.h"

namespace vane::tool {

struct Noise_options {
    std::string from;        // a recording (CSV or MCAP) instead of the board
    double seconds = 0;      // live: how long to record
    std::string output;      // BASE: BASE.csv and BASE.json (default from `from`, else "noise")
    std::string profile_out; // a sensor-profile file of this board's noise figures
    std::string profile;     // the sensor profile the counts are read with
    Millis timeout = Millis{2000};
};

void noise_live(const Noise_options& options, const std::string& device,
                const volatile std::sig_atomic_t& interrupted);
void noise_from(const Noise_options& options);

// The figures' table, the CSV of the curves and the JSON, from a recording
// (for the tests and the dashboard as well).
struct Noise_report {
    std::string table, csv, json, profile; // profile: empty unless asked for
};
Noise_report noise_report(const Recorded_log& recording, const std::string& profile_path,
                          bool with_profile);

} // namespace vane::tool
