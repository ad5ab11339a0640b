// The CSV of a log and its summary (log_csv.h).
#include "tools/vane/log_csv.h"

#include <charconv>
#include <cstdio>

namespace vane::tool {

std::string csv_header(const std::vector<std::string>& channels) {
    std::string out = "counter,host_time";
    for (const std::string& name : channels) {
        out += "," + name;
    }
    return out + ",frame_time\n";
}

namespace {

// The longest double written "%.6f": 309 digits before the point, the sign,
// the point and six places.
constexpr std::size_t time_most = 317;

// "%.6f" as printf writes it (to_chars with a precision rounds as printf
// does), at a fraction of its cost: a row's two times were most of what a
// log spent per frame.
char* put_time(char* at, double seconds) {
    return std::to_chars(at, at + time_most, seconds, std::chars_format::fixed, 6).ptr;
}

} // namespace

std::string csv_time(double seconds) {
    char time[time_most];
    return {time, put_time(time, seconds)};
}

std::string csv_row(const Frame& frame, double host_time, double frame_time) {
    // The counter, the values (five digits at most) and their commas, two
    // times and the line's end always fit.
    char row[8 + max_channels * 6 + 2 * (time_most + 1) + 1];
    char* at = std::to_chars(row, row + 8, frame.counter).ptr;
    *at++ = ',';
    at = put_time(at, host_time);
    for (unsigned i = 0; i < frame.count; ++i) {
        *at++ = ',';
        at = std::to_chars(at, at + 5, frame.values[i]).ptr;
    }
    *at++ = ',';
    at = put_time(at, frame_time);
    *at++ = '\n';
    return {row, at};
}

namespace {

std::string rate_text(const Log_summary& s) {
    // Frames that came in one read (a backlog) carry no timing of their own.
    if (s.frame_intervals == 0 || s.frames_span <= 0) {
        return "too few to time";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f frames/s",
                  static_cast<double>(s.frame_intervals) / s.frames_span);
    return text;
}

} // namespace

void Arrivals::note(const Batch& batch) {
    for (std::size_t i = 0, from = 0; i < batch.size(); ++i) {
        if (i + 1 == batch.size() || batch.host_time[i + 1] != batch.host_time[from]) {
            note(i + 1 - from, batch.host_time[from]);
            from = i + 1;
        }
    }
}

void Arrivals::note(uint64_t frames, double now) {
    last_ = now;
    if (!first_) {
        first_ = now;
        first_batch_ = frames;
    }
    arrived_ += frames;
}

void Arrivals::fill(Log_summary& summary) const {
    if (first_ && arrived_ > 1) {
        // Frames that came in one read share an arrival time: the span from
        // the first read to the last covers the frames after the first read's.
        summary.frames_span = last_ - *first_;
        summary.frame_intervals = arrived_ - first_batch_;
    }
}

std::string summary_line(const Log_summary& s) {
    std::string line = std::to_string(s.counts.frames) + " frames, " + rate_text(s) + ", " +
                       std::to_string(s.counts.gaps) + " gaps (" + std::to_string(s.counts.lost) +
                       " frames lost), " + std::to_string(s.counts.resyncs) + " resyncs (" +
                       std::to_string(s.counts.bytes_skipped) + " bytes skipped)";
    if (s.rows_kept) {
        line += "; " + std::to_string(*s.rows_kept) + " rows reached " + s.output;
    }
    return line;
}

std::string progress_line(const Log_summary& s) {
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.0f s", s.elapsed);
    return std::to_string(s.counts.frames) + " frames, " + rate_text(s) + ", " +
           std::to_string(s.counts.lost) + " lost, " + elapsed;
}

} // namespace vane::tool
