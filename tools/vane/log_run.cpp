// `vane log`'s run to CSV and its summary (log_run.h).
#include "tools/vane/log_run.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vane::tool {

namespace {

using Clock = std::chrono::steady_clock;

// How long one read waits for frames: rows reach the output at least this
// often while frames come.
constexpr Millis read_wait{100};

} // namespace

Log_summary log_run(Board& board, const Log_options& options, Csv_sink& csv,
                    const volatile std::sig_atomic_t& interrupted, const Csv_format* format) {
    const auto start = Clock::now();
    auto seconds_since_start = [&] {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    Arrivals arrivals;
    uint64_t written = 0;
    auto summary_now = [&] {
        Log_summary s;
        s.counts = board.counts();
        s.elapsed = seconds_since_start();
        arrivals.fill(s);
        if (options.frames) {
            s.counts.frames = std::min<uint64_t>(s.counts.frames, written);
        }
        return s;
    };
    auto next_progress = start + std::chrono::seconds(1);
    auto report_progress = [&] {
        if (options.progress && Clock::now() >= next_progress) {
            options.progress(summary_now());
            next_progress = Clock::now() + std::chrono::seconds(1);
        }
    };
    auto time_left = [&] {
        if (options.seconds <= 0) {
            return read_wait;
        }
        // Up to the limit, not short of it.
        auto left = std::chrono::duration<double>(options.seconds - seconds_since_start());
        return std::clamp(std::chrono::ceil<Millis>(left), Millis(0), read_wait);
    };

    Batch batch;
    std::string rows;
    // Rows of the frames of `batch`, written in one piece.
    auto write_rows = [&] {
        if (batch.empty()) {
            return;
        }
        rows.clear();
        if (format) {
            format->rows(batch, rows);
        } else {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                rows += csv_row(batch.frames[i], batch.host_time[i], batch.frame_time[i]);
            }
        }
        csv.write(rows);
        if (written == 0) {
            csv.frames_arrived(board.ascii()); // the first rows
        }
        written += batch.size();
        arrivals.note(batch);
    };
    std::string failure;
    bool line_closed = false;
    bool menu_open = false;
    auto ended = start;
    try {
        csv.write(format ? format->header : csv_header(board.channels()));
        for (;;) {
            if (interrupted) {
                break;
            }
            Millis wait = time_left();
            if (wait <= Millis(0)) {
                break;
            }
            std::size_t most =
                options.frames ? options.frames - written : std::numeric_limits<std::size_t>::max();
            batch.clear();
            try {
                board.read(batch, wait, most);
            } catch (const Error& e) {
                // The frames that came before the failure, and with a
                // closed line those the decoder still held, are kept.
                line_closed = dynamic_cast<const Line_closed*>(&e) != nullptr;
                try {
                    write_rows();
                } catch (const Error&) {
                    // the run's failure is the news
                }
                throw;
            }
            write_rows();
            report_progress();
            if (options.frames && written >= options.frames) {
                break;
            }
        }
    } catch (const Error& e) {
        // The read stopped the run before its news; a failed output (the
        // header, a row) leaves it to be stopped here.
        failure = e.what();
    }
    ended = Clock::now();
    if (board.streaming() && !line_closed) {
        try {
            menu_open = board.stop();
        } catch (const Error& e) {
            if (failure.empty()) {
                failure = e.what();
            }
        }
    }
    Log_summary summary = summary_now();
    summary.elapsed = std::chrono::duration<double>(ended - start).count();
    summary.menu_open = menu_open;
    try {
        csv.finish();
    } catch (const Error& e) {
        if (failure.empty()) {
            failure = e.what();
        }
    }
    if (!failure.empty()) {
        summary.rows_kept = written;
        summary.output = csv.name();
        throw Run_failed(failure, summary);
    }
    return summary;
}

} // namespace vane::tool
