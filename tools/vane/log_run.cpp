// `vane log`'s run to CSV and its summary (log_run.h).
#include "tools/vane/log_run.h"

#include <chrono>

#include "lib/timing/frame_clock.h"
#include "tools/vane/library_parts.h"

namespace vane::tool {

std::vector<std::string> run_channel_names(const Channel_set& channels) {
    std::vector<std::string> out;
    for (unsigned i = 0; i < channel_total; ++i) {
        if (channels[i]) {
            out.emplace_back(channel_table[i].name);
        }
    }
    return out;
}

Log_summary log_run(Port& port, const Active_run& run, const Log_options& options, Csv_sink& csv,
                    const volatile std::sig_atomic_t& interrupted, const Csv_format* format) {
    Decoder decoder(run.format, channel_count(run.channels));
    if (!run.auto_run) {
        decoder.expect(0);
    }
    const auto start = port.now();
    auto seconds_since_start = [&] {
        return std::chrono::duration<double>(port.now() - start).count();
    };
    Arrivals arrivals;
    Counter_clock clock(clock_for_rate(run.rate));
    uint64_t written = 0;
    auto summary_now = [&] {
        Log_summary s;
        s.counts = decoder.counts();
        s.elapsed = seconds_since_start();
        arrivals.fill(s);
        if (options.frames) {
            s.counts.frames = std::min<uint64_t>(s.counts.frames, written);
        }
        return s;
    };
    auto out_of_time = [&] {
        return options.seconds > 0 && seconds_since_start() >= options.seconds;
    };
    auto next_progress = start + std::chrono::seconds(1);
    auto report_progress = [&] {
        if (options.progress && port.now() >= next_progress) {
            options.progress(summary_now());
            next_progress = port.now() + std::chrono::seconds(1);
        }
    };

    Read_loop loop{port, decoder, interrupted, nullptr, nullptr};
    loop.on_frames = [&](const std::vector<Frame>& frames) {
        double now = unix_time();
        bool more = true;
        uint64_t taken = 0;
        for (const Frame& f : frames) {
            double frame_time = clock.add(f.counter, now);
            csv.write(format ? format->row(f, now, frame_time) : csv_row(f, now, frame_time));
            ++written;
            ++taken;
            if (options.frames && written >= options.frames) {
                more = false;
                break;
            }
        }
        if (written == taken && taken > 0) {
            csv.frames_arrived(decoder.format() == Format::ascii); // the first rows
        }
        arrivals.note(taken, port.now());
        report_progress();
        return more && !out_of_time();
    };
    loop.on_idle = [&] {
        report_progress();
        return !out_of_time();
    };
    Run_end end;
    try {
        csv.write(format ? format->header(run.channels)
                         : csv_header(run_channel_names(run.channels)));
        end = read_run(loop, run.first_bytes);
    } catch (const Error& e) {
        // The header did not reach the output: the run ends unread.
        end.failure = e.what();
        end.ended = port.now();
        try {
            end.menu_open = stop_run(port);
        } catch (const Error&) {
            // the output's failure is the news
        }
    }
    std::string failure = end.failure;
    Log_summary summary = summary_now();
    summary.elapsed = std::chrono::duration<double>(end.ended - start).count();
    summary.menu_open = end.menu_open;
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
