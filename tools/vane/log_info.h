// What a CSV log was taken with, written beside it as NAME.csv.json: the
// device, when it started, the frame format, the columns, and the board's
// settings with the settings word they make. A side file rather than a
// comment line in the CSV: Python's csv module and spreadsheet imports take
// a comment line for a row, so the CSV stays plain columns for every reader.
// The settings are those the board's menu showed as the run started; a log
// given --channels skips the menu, and then says they are not known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vane/board.h"

namespace vane::tool {

struct Log_info {
    std::string device;
    double started = 0;                // Unix time, as the CSV's host_time column
    bool ascii = false;                // the frames' form
    std::vector<std::string> channels; // in frame order
    std::optional<Settings> settings;
    // The CSV's columns when they are not the counts' (units, orientation);
    // empty: counter, host_time, the channels, frame_time.
    std::vector<std::string> columns;
};

std::string log_info_json(const Log_info& info);

// "NAME.csv" -> "NAME.csv.json".
std::string side_file_name(const std::string& csv_name);

// Writes the side file whole (a temporary file renamed into place), or
// throws Error.
void write_side_file(const std::string& csv_name, const Log_info& info);

} // namespace vane::tool
