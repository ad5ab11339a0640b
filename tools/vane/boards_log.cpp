// Several boards into one CSV (boards_log.h). The rows wait in one queue in
// time order; a row is written once every board still running has read
// frames a margin past its time, so the file is in time order while the
// log's latency stays that of the lines. The margin covers the frame
// clock's first estimates, which settle within a few frames. A board
// stalling holds the others for at most its silence timeout, after which
// its failure ends the log.
#include "tools/vane/boards_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "vane/board.h"

namespace vane::tool {

namespace {

// How far past a row's time every board must have read before it is written.
constexpr double margin_s = 0.5;

struct Reader {
    std::string device;
    std::unique_ptr<vane::Board> board;
    std::vector<int> column; // of each of the run's channels among the file's
    // Under the log's mutex:
    double read_up_to = -std::numeric_limits<double>::infinity();
    bool done = false;
    std::string failure;
    vane::Counts counts;
    uint64_t frames = 0;
};

std::string row_text(const Reader& r, const vane::Batch& b, std::size_t i, std::size_t columns) {
    std::vector<std::string> cells(columns);
    const Frame& f = b.frames[i];
    for (std::size_t c = 0; c < f.count && c < r.column.size(); ++c) {
        cells[static_cast<std::size_t>(r.column[c])] = std::to_string(f.values[c]);
    }
    std::string row = r.device + "," + std::to_string(f.counter) + "," + csv_time(b.host_time[i]);
    for (const std::string& cell : cells) {
        row += "," + cell;
    }
    return row + "," + csv_time(b.frame_time[i]) + "\n";
}

} // namespace

std::vector<std::string> log_boards(const std::vector<std::string>& devices, Millis timeout,
                                    const Log_options& log, Csv_sink& csv,
                                    const volatile std::sig_atomic_t& interrupted) {
    std::vector<std::unique_ptr<Reader>> readers;
    std::vector<std::string> names = vane::channel_names();
    std::vector<bool> used(names.size());
    for (const std::string& device : devices) {
        auto r = std::make_unique<Reader>();
        r->device = device;
        r->board = std::make_unique<vane::Board>(device, timeout);
        r->board->start();
        readers.push_back(std::move(r));
    }
    for (auto& r : readers) {
        for (const std::string& c : r->board->channels()) {
            used[static_cast<std::size_t>(std::find(names.begin(), names.end(), c) -
                                          names.begin())] = true;
        }
    }
    std::string header = "board,counter,host_time";
    std::vector<int> column_of(names.size(), -1);
    std::size_t columns = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (used[i]) {
            column_of[i] = static_cast<int>(columns++);
            header += "," + names[i];
        }
    }
    for (auto& r : readers) {
        for (const std::string& c : r->board->channels()) {
            r->column.push_back(column_of[static_cast<std::size_t>(
                std::find(names.begin(), names.end(), c) - names.begin())]);
        }
    }

    std::mutex mutex;
    std::multimap<double, std::string> rows; // under the mutex
    std::atomic<bool> stop{false};
    auto read_board = [&](Reader& r) {
        vane::Batch batch;
        uint64_t frames = 0;
        try {
            while (!stop && !(log.frames && frames >= log.frames)) {
                batch.clear();
                std::size_t most =
                    log.frames ? static_cast<std::size_t>(log.frames - frames) : 4000;
                r.board->read(batch, Millis(100), std::min<std::size_t>(most, 4000));
                frames += batch.size();
                std::lock_guard<std::mutex> lock(mutex);
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    rows.emplace(batch.frame_time[i], row_text(r, batch, i, columns));
                    r.read_up_to = std::max(r.read_up_to, batch.frame_time[i]);
                }
                r.counts = r.board->counts();
                r.frames = frames;
            }
            r.board->stop();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex);
            r.failure = r.device + ": " + e.what();
        }
        std::lock_guard<std::mutex> lock(mutex);
        r.done = true;
    };

    csv.write(header + ",frame_time\n");
    std::vector<std::thread> threads;
    for (auto& r : readers) {
        threads.emplace_back(read_board, std::ref(*r));
    }
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    bool rows_written = false;
    for (bool all_done = false; !all_done;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all_done = true;
            double ready_to = std::numeric_limits<double>::infinity();
            for (auto& r : readers) {
                all_done = all_done && r->done;
                if (!r->done) {
                    ready_to = std::min(ready_to, r->read_up_to - margin_s);
                }
                if (!r->failure.empty() && failure.empty()) {
                    failure = r->failure;
                }
            }
            auto end = rows.upper_bound(ready_to);
            for (auto it = rows.begin(); it != end; ++it) {
                out += it->second;
            }
            rows.erase(rows.begin(), end);
        }
        bool timed_out =
            log.seconds > 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
                log.seconds;
        if (interrupted || timed_out || !failure.empty()) {
            stop = true;
        }
        if (!out.empty()) {
            try {
                csv.write(out);
                if (!rows_written) {
                    csv.frames_arrived(false);
                    rows_written = true;
                }
            } catch (const Error& e) {
                failure = e.what();
                stop = true;
                break;
            }
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::vector<std::string> summary;
    for (auto& r : readers) {
        const vane::Counts& c = r->counts;
        summary.push_back(r->device + ": " + std::to_string(r->frames) + " frames, " +
                          std::to_string(c.gaps) + " gaps (" + std::to_string(c.lost) +
                          " frames lost), " + std::to_string(c.resyncs) + " resyncs (" +
                          std::to_string(c.bytes_skipped) + " bytes skipped)");
    }
    csv.finish();
    if (!failure.empty()) {
        std::string all;
        for (const std::string& line : summary) {
            all += "\nvane: " + line;
        }
        throw Error(failure + all);
    }
    return summary;
}

} // namespace vane::tool
