// vane-bench: what the firmware manages on the emulated board, and how fast
// the emulator runs it. Prints five tables; judging the figures is left to
// the reader.
//
// - Ceilings: for 0 to 9 enabled channels, binary and ASCII, the highest
//   rate setting that streams at least 5 virtual seconds and 5,000 binary
//   frames (12,000 ASCII ones, past the counter's 10,000 where an ASCII
//   frame grows a byte) without the overrun message, found by bisection on
//   the settings' rate field (10..2047), with the frame rate achieved at it,
//   beside the line's limit 115,200 / (10 x frame length). The searches run
//   side by side, one board each, on at most six threads. Also the deepest
//   the stack went in those runs.
// - Speed, per workload (bench/workloads.cpp), the median of five rounds of
//   at least 20 virtual seconds each, and long enough that the fastest run
//   of a round takes half a CPU second (unless the slowest would then take
//   over ten): virtual seconds per CPU second and
//   guest instructions per CPU second for this emulator; for bare Unicorn
//   running the same instruction stream (the image from power-up with every
//   peripheral read answered from a recording of the emulator's run, no
//   hook and no fast-forward: every pass of a busy wait that the emulator
//   skips is executed, and the table says so); and for the first emulator
//   this repository landed, built from that commit (bench/first_emulator.sh),
//   run in the same rounds, each round's pair back to back, with the median
//   of the rounds' speed-ups over it and their range.
// - Compute only: a fixed-point filter image that never polls, on both
//   engines (print_compute).
// - Memory: what a load and a store to RAM cost on bare Unicorn, mapped as
//   memory and behind callbacks (unicorn_access.cpp).
// - The sensor model's cost: the 9-channel line-limit stream with the model
//   on every input against constant inputs, as a ratio of CPU times.
//
// Each run boots from a flash whose settings sector holds the word to test,
// with the wired port, so no Bluetooth status is involved.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/unicorn_access.h"
#include "bench/workloads.h"
#include "common/wiring.h"
#include "emu/board.h"
#include "vane/board.h"

namespace {

using vane::rate_max;
using vane::rate_min;
constexpr uint64_t second = sim::pclk_hz;
constexpr uint64_t least_seconds = 5;
// An ASCII frame writes the counter in decimal, so it grows a byte at frame
// 10,000: a rate the shorter frames sustain can overrun just after. Its runs
// go 2,000 frames past that.
constexpr uint64_t least_binary_frames = 5000;
constexpr uint64_t least_ascii_frames = 12000;
constexpr std::string_view overrun_text = "Too much data.";
// The ceilings' searches run side by side on at most this many threads, so
// a machine shared with others is not taken whole.
constexpr unsigned max_threads = 6;
constexpr int rounds = 5;              // of the speed table, each giving one ratio
constexpr double round_seconds = 20.0; // of virtual time, at least, in each round
// Of CPU time, at least, in each run of a round: a workload that runs
// hundreds of times faster than real time would otherwise give runs of a few
// tens of milliseconds, which the machine's other work moves by more than the
// differences measured. Unless the slowest run of the round would then take
// longer than most_run_cpu_seconds (where one program is thousands of times
// faster than another, as on boot).
constexpr double least_run_cpu_seconds = 0.5;
constexpr double most_run_cpu_seconds = 10;

using wall_clock = std::chrono::steady_clock;

std::atomic<uint32_t> stack_high_water{0}; // over every ceiling probe

double seconds_since(wall_clock::time_point start) {
    return std::chrono::duration<double>(wall_clock::now() - start).count();
}

double line_limit(double frame_bytes) {
    return 115200.0 / (10.0 * frame_bytes);
}

struct Outcome {
    bool streamed = false;
    double frame_bytes = 0;
    double frame_rate = 0; // frames per virtual second, as they left the board
};

// The whole frames in what the board streamed, and the bytes they fill.
std::pair<size_t, size_t> whole_frames(const std::string& frames, int channels, bool ascii) {
    size_t count = 0;
    size_t bytes = 0;
    if (ascii) {
        for (size_t at = 0; (at = frames.find("Z\n\r", at)) != std::string::npos; at += 3) {
            ++count;
            bytes = at + 3;
        }
    } else {
        count = frames.size() / static_cast<size_t>(4 + 2 * channels);
        bytes = count * static_cast<size_t>(4 + 2 * channels);
    }
    return {count, bytes};
}

// Boots with the given settings and streams for 5 s or the frames the
// format needs, whichever is longer, stopping early at an overrun.
Outcome stream(const emu::Image& image, int channels, bool ascii, int rate) {
    auto flash = bench::flash_with(bench::settings_for(channels, ascii, rate, true));
    emu::Board board(image, emu::Config{}, &flash);
    emu::install_default_sensors(board.chip(), 1);
    board.chip().trace().keep = false;
    std::string out;
    board.chip().line(0).on_byte = [&out](uint8_t b) { out.push_back(static_cast<char>(b)); };
    auto run = [&](uint64_t until) {
        emu::Board::Result r = board.run_until(until);
        if (r.why == emu::Board::Stop::halted || r.why == emu::Board::Stop::fault) {
            throw std::runtime_error(r.message);
        }
        return r.why;
    };
    while (bench::after_banner(out).empty()) {
        if (board.now() > 10 * second) {
            throw std::runtime_error("the board did not start streaming within 10 s");
        }
        run(board.now() + second / 100);
    }
    uint64_t period = second / static_cast<uint64_t>(rate);
    uint64_t least_frames = ascii ? least_ascii_frames : least_binary_frames;
    uint64_t length = std::max(least_seconds * second, (least_frames + 1) * period + period / 2);
    uint64_t started = board.now();
    size_t frames_at_start = whole_frames(bench::after_banner(out), channels, ascii).first;
    uint64_t end = board.now() + length;
    bool overrun = false;
    while (board.now() < end && !overrun) {
        // After an overrun the menu waits for a key.
        overrun = run(std::min(end, board.now() + second / 10)) == emu::Board::Stop::idle ||
                  out.find(overrun_text) != std::string::npos;
    }
    uint32_t stack = board.stats().stack_high_water;
    for (uint32_t seen = stack_high_water; stack > seen;) {
        if (stack_high_water.compare_exchange_weak(seen, stack)) {
            break;
        }
    }
    auto [count, bytes] = whole_frames(bench::after_banner(out), channels, ascii);
    Outcome o;
    o.streamed = !overrun && count >= least_frames;
    o.frame_bytes = count ? static_cast<double>(bytes) / static_cast<double>(count) : 0;
    o.frame_rate = static_cast<double>(count - frames_at_start) /
                   (static_cast<double>(board.now() - started) / static_cast<double>(second));
    return o;
}

struct Best {
    std::optional<int> rate; // none: even the lowest rate overruns
    double frame_bytes = 0;
    double frame_rate = 0;
};

// Bisection over the rate field, its first probe at the line's limit for
// the frame length seen at the top rate (usually the answer), its second
// beside it.
Best highest_rate(const emu::Image& image, int channels, bool ascii) {
    Outcome at_max = stream(image, channels, ascii, rate_max);
    if (at_max.streamed) {
        return {rate_max, at_max.frame_bytes, at_max.frame_rate};
    }
    int lo = rate_min;
    int hi = rate_max; // hi does not stream; lo is assumed to until tried
    bool lo_tried = false;
    Best best{};
    int guess = at_max.frame_bytes > 0 ? static_cast<int>(line_limit(at_max.frame_bytes)) : 0;
    for (int probe = 0; hi - lo > 1; ++probe) {
        int mid = lo + (hi - lo) / 2;
        if (probe < 2 && guess > lo && guess < hi) {
            mid = guess;
        }
        Outcome o = stream(image, channels, ascii, mid);
        if (o.streamed) {
            lo = mid;
            lo_tried = true;
            best = {mid, o.frame_bytes, o.frame_rate};
            guess = mid + 1;
        } else {
            hi = mid;
            guess = mid - 1;
        }
    }
    if (!lo_tried) {
        Outcome at_min = stream(image, channels, ascii, rate_min);
        if (!at_min.streamed) {
            return {};
        }
        best = {rate_min, at_min.frame_bytes, at_min.frame_rate};
    }
    return best;
}

std::string rate_text(const std::optional<int>& rate) {
    char text[16];
    if (!rate) {
        std::snprintf(text, sizeof text, "<%d", rate_min);
    } else {
        std::snprintf(text, sizeof text, "%s%d", *rate == rate_max ? ">=" : "", *rate);
    }
    return text;
}

void print_ceilings(const emu::Image& image) {
    constexpr int searches = 20; // channels 0..9, binary and ASCII
    std::array<Best, searches> found{};
    std::array<std::string, searches> errors{};
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    unsigned threads = std::max(
        1u, std::min({std::thread::hardware_concurrency(), max_threads, unsigned{searches}}));
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int i = next++; i < searches; i = next++) {
                try {
                    found[static_cast<size_t>(i)] = highest_rate(image, i / 2, i % 2 == 1);
                } catch (const std::exception& e) {
                    errors[static_cast<size_t>(i)] = e.what();
                }
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    for (const std::string& e : errors) {
        if (!e.empty()) {
            throw std::runtime_error(e);
        }
    }
    std::printf("Highest rate setting streaming without overrun for %llu s and %llu binary or\n"
                "%llu ASCII frames (past the counter's 10,000), the frames/s achieved there\n",
                static_cast<unsigned long long>(least_seconds),
                static_cast<unsigned long long>(least_binary_frames),
                static_cast<unsigned long long>(least_ascii_frames));
    std::printf("%-8s | %7s %8s %8s | %7s %8s %8s %7s\n", "", "binary", "", "line", "ascii", "",
                "line", "ascii");
    std::printf("%-8s | %7s %8s %8s | %7s %8s %8s %7s\n", "channels", "setting", "frames/s",
                "limit", "setting", "frames/s", "limit", "bytes");
    for (int channels = 0; channels <= 9; ++channels) {
        const Best& binary = found[static_cast<size_t>(2 * channels)];
        const Best& ascii = found[static_cast<size_t>(2 * channels + 1)];
        std::printf("%-8d | %7s %8.1f %8.1f | %7s %8.1f %8.1f %7.1f\n", channels,
                    rate_text(binary.rate).c_str(), binary.frame_rate, line_limit(4 + 2 * channels),
                    rate_text(ascii.rate).c_str(), ascii.frame_rate,
                    ascii.frame_bytes ? line_limit(ascii.frame_bytes) : 0.0, ascii.frame_bytes);
    }
    std::printf("(line limit = 115200 / (10 x frame bytes); ASCII frames vary in length, their\n"
                " mean length over the run at the setting found is given)\n");
    std::printf("Stack high-water over these runs: %u of %u bytes\n", stack_high_water.load(),
                sim::stack_size);
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

// Bare Unicorn on the recorded run: the image from power-up, each peripheral
// read answered with the next recorded value, writes ignored, no hook. Wall
// seconds from the first read of the timed part to the last read.
struct Replay {
    const bench::Measured* m = nullptr;
    size_t next = 0;
    double started = 0; // CPU seconds
    uc_engine* uc = nullptr;
};

double bare_seconds(const emu::Image& image, const bench::Measured& m) {
    Replay replay;
    replay.m = &m;
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
    std::unique_ptr<uc_engine, uc_err (*)(uc_engine*)> closing(uc, uc_close);
    replay.uc = uc;
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "cpu model");
    std::vector<uint8_t> flash = bench::flash_with(m.settings);
    std::copy(image.bytes.begin(), image.bytes.end(), flash.begin());
    std::vector<uint8_t> ram(sim::ram_size);
    for (size_t i = 0; i < ram.size(); i += 4) {
        constexpr uint32_t pattern = 0xA5A5A5A5;
        std::memcpy(&ram[i], &pattern, 4);
    }
    std::vector<uint8_t> boot_rom(sim::boot_rom_size);
    uint32_t iap = sim::iap_entry & ~1u;
    boot_rom[iap - sim::boot_rom_base] = 0x70; // bx lr
    boot_rom[iap - sim::boot_rom_base + 1] = 0x47;
    auto on_read = +[](uc_engine*, uint64_t, unsigned, void* user) -> uint64_t {
        auto& r = *static_cast<Replay*>(user);
        if (r.next == r.m->reads_at_start) {
            r.started = bench::cpu_seconds();
        }
        if (r.next >= r.m->reads.size()) {
            uc_emu_stop(r.uc);
            return 0;
        }
        return r.m->reads[r.next++];
    };
    auto on_write = +[](uc_engine*, uint64_t, unsigned, uint64_t, void*) {};
    sim::Chip chip;
    for (const sim::Window& w : chip.windows()) {
        switch (w.kind) {
        case sim::Window::Kind::flash:
            check(uc_mem_map_ptr(uc, w.base, w.size, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
                  "map flash");
            break;
        case sim::Window::Kind::ram:
            check(uc_mem_map_ptr(uc, w.base, w.size, UC_PROT_READ | UC_PROT_WRITE, ram.data()),
                  "map RAM");
            break;
        case sim::Window::Kind::boot_rom:
            check(uc_mem_map_ptr(uc, w.base, w.size, UC_PROT_EXEC, boot_rom.data()), "map ROM");
            break;
        case sim::Window::Kind::peripheral:
            check(uc_mmio_map(uc, w.base, w.size, on_read, &replay, on_write, &replay),
                  "map peripherals");
            break;
        }
    }
    // CPSR first: writing it switches the banked SP and LR to its mode's.
    uint32_t cpsr = m.ram_at_start.empty() ? 0xD3 : m.registers_at_start[16];
    check(uc_reg_write(uc, UC_ARM_REG_CPSR, &cpsr), "cpsr");
    uint32_t pc = 0;
    replay.next = 0;
    if (!m.ram_at_start.empty()) { // start where the timed part starts
        std::copy(m.ram_at_start.begin(), m.ram_at_start.end(), ram.begin());
        for (size_t r = 0; r < 15; ++r) {
            int id = r == 13   ? UC_ARM_REG_SP
                     : r == 14 ? UC_ARM_REG_LR
                               : UC_ARM_REG_R0 + static_cast<int>(r);
            check(uc_reg_write(uc, id, &m.registers_at_start[r]), "registers");
        }
        pc = m.registers_at_start[15] | ((cpsr >> 5) & 1);
        replay.next = m.reads_at_start;
    }
    replay.started = bench::cpu_seconds();
    uc_err err = uc_emu_start(uc, pc, 0xFFFFFFFF, 0, 0);
    double wall = bench::cpu_seconds() - replay.started;
    if (err != UC_ERR_OK || replay.next < m.reads.size()) {
        return -1; // the replay left the recorded path
    }
    return wall;
}

// The first emulator's figures for one round of a workload, from its own program.
bench::Measured first_emulator(const std::string& program, const std::string& image, size_t i,
                               double seconds) {
    std::string command =
        "'" + program + "' '" + image + "' " + std::to_string(i) + " " + std::to_string(seconds);
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        throw std::runtime_error("cannot run " + program);
    }
    char line[512] = "";
    bench::Measured m;
    unsigned long long instructions = 0;
    int used = 0;
    if (!std::fgets(line, sizeof line, p) ||
        std::sscanf(line, "%lf %lf %llu %n", &m.wall_seconds, &m.virtual_seconds, &instructions,
                    &used) < 3) {
        m.error = "no figures";
    } else {
        m.instructions = instructions;
        m.error = std::string(line + used);
        while (!m.error.empty() && m.error.back() == '\n') {
            m.error.pop_back();
        }
    }
    pclose(p);
    if (m.error.empty() && (m.wall_seconds <= 0 || m.virtual_seconds <= 0)) {
        m.error = "no time measured";
    }
    return m;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double speed(const bench::Measured& m) {
    return m.virtual_seconds / m.wall_seconds;
}

// Bare Unicorn on one recorded run of the workload, replayed until the
// replays come to a round's virtual time: x real time and M instructions per
// CPU second, or nothing when the replay left the recorded path.
std::optional<std::pair<double, double>> bare_speed(const emu::Image& image,
                                                    const bench::Measured& recorded) {
    double cpu = 0;
    double virtual_seconds = 0;
    double instructions = 0;
    while (virtual_seconds < round_seconds) {
        double b = bare_seconds(image, recorded);
        if (b <= 0) {
            return std::nullopt;
        }
        cpu += b;
        virtual_seconds += recorded.virtual_seconds;
        instructions += static_cast<double>(recorded.instructions);
    }
    return std::pair{virtual_seconds / cpu, instructions / cpu / 1e6};
}

void print_speed(const emu::Image& image, const std::string& first_program,
                 const std::string& image_path) {
    std::vector<std::string> names = bench::workload_names();
    std::printf("Speed: x real time (virtual s per CPU s) and M guest instructions per CPU s,\n"
                "medians of %d rounds of at least %.0f virtual s each, and at least %.1f CPU s\n"
                "a run where the slowest run stays within %.0f CPU s\n",
                rounds, round_seconds, least_run_cpu_seconds, most_run_cpu_seconds);
    std::printf("%-20s | %9s %8s | %9s %8s | %9s %8s %8s | %9s %9s %13s | %9s\n", "workload",
                "emulator", "M ins/s", "bare UC*", "M ins/s", "interp", "M ins/s", "/UC",
                "first emu", "speed-up", "(range)", "interp-up");
    for (size_t i = 0; i < names.size(); ++i) {
        // Each round runs this emulator on both engines and the first one
        // back to back, in turns which goes first, and gives one ratio each:
        // a load that comes and goes on the machine then weighs on all alike.
        std::vector<double> ours, ours_mips, interp, interp_mips, interp_ratios, first, ratios,
            interp_first;
        // The rounds' length, from a first run of each program: long enough
        // for the fastest one's run to take least_run_cpu_seconds, short
        // enough for the slowest one's to take at most most_run_cpu_seconds.
        std::vector<double> probes;
        for (bool on_interpreter : {false, true}) {
            bench::run_on_interpreter(on_interpreter);
            bench::Measured probe = bench::run_workload_for(image, i, round_seconds);
            bench::run_on_interpreter(false);
            if (probe.error.empty()) {
                probes.push_back(speed(probe));
            }
        }
        if (!first_program.empty()) {
            bench::Measured probe = first_emulator(first_program, image_path, i, round_seconds);
            if (probe.error.empty()) {
                probes.push_back(speed(probe));
            }
        }
        double seconds = round_seconds;
        if (!probes.empty()) {
            auto [slowest, fastest] = std::minmax_element(probes.begin(), probes.end());
            seconds = std::clamp(least_run_cpu_seconds * *fastest, round_seconds,
                                 std::max(round_seconds, most_run_cpu_seconds * *slowest));
        }
        for (int k = 0; k < rounds; ++k) {
            bench::Measured m;
            bench::Measured n;
            bench::Measured f;
            auto run_ours = [&](bench::Measured& into, bool on_interpreter) {
                bench::run_on_interpreter(on_interpreter);
                into = bench::run_workload_for(image, i, seconds);
                bench::run_on_interpreter(false);
                if (!into.error.empty()) {
                    throw std::runtime_error(names[i] + ": " + into.error);
                }
            };
            auto run_first = [&] {
                if (!first_program.empty()) {
                    f = first_emulator(first_program, image_path, i, seconds);
                }
            };
            if (k % 2 == 0) {
                run_ours(m, false);
                run_ours(n, true);
                run_first();
            } else {
                run_first();
                run_ours(n, true);
                run_ours(m, false);
            }
            ours.push_back(speed(m));
            ours_mips.push_back(static_cast<double>(m.instructions) / m.wall_seconds / 1e6);
            interp.push_back(speed(n));
            interp_mips.push_back(static_cast<double>(n.instructions) / n.wall_seconds / 1e6);
            interp_ratios.push_back(speed(n) / speed(m));
            if (!first_program.empty() && f.error.empty()) {
                first.push_back(speed(f));
                ratios.push_back(speed(m) / speed(f));
                interp_first.push_back(speed(n) / speed(f));
            }
        }
        auto bare = bare_speed(image, bench::run_workload(image, i, true));
        char bare_text[64] = "      n/a      n/a";
        if (bare) {
            std::snprintf(bare_text, sizeof bare_text, "%9.1f %8.1f", bare->first, bare->second);
        }
        char first_text[80] = "      n/a       n/a";
        char interp_first_text[32] = "      n/a";
        if (ratios.size() == static_cast<size_t>(rounds)) {
            auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
            char range[32];
            std::snprintf(range, sizeof range, "(%.1f-%.1f)", *low, *high);
            std::snprintf(first_text, sizeof first_text, "%9.1f %8.1fx %13s", median(first),
                          median(ratios), range);
            std::snprintf(interp_first_text, sizeof interp_first_text, "%8.1fx",
                          median(interp_first));
        }
        std::printf("%-20s | %9.1f %8.1f | %s | %9.1f %8.1f %7.2fx | %s | %s\n", names[i].c_str(),
                    median(ours), median(ours_mips), bare_text, median(interp), median(interp_mips),
                    median(interp_ratios), first_text, interp_first_text);
        std::fflush(stdout);
    }
    std::printf("(emulator: this one on Unicorn; interp: on the interpreter (--cpu interp), whose\n"
                " virtual time is the cycles the chip spends, so the same workload is longer\n"
                " there; /UC: the median of the rounds' interp speed over Unicorn's;\n"
                " speed-up and interp-up: the median over the rounds of the first emulator's\n"
                " CPU time over this one's (on Unicorn, on the interpreter) for the same\n"
                " virtual time, each round's runs back to back;\n"
                " instructions include the passes of busy waits run in closed form.\n"
                " * bare UC is bare Unicorn replaying the same instruction stream with every\n"
                " busy-wait pass executed, which the emulator skips in closed form: not a\n"
                " ceiling for the emulator where the workload waits (boot, idle), only where\n"
                " it computes. CPU time is the emulating thread's, which a busy machine moves\n"
                " less than the wall clock)\n\n");
}

// The compute-only image (tests/system/fixtures/compute.S, a fixed-point
// filter that never polls) on both engines for `compute_seconds` of virtual
// time: x real time and M instructions per CPU s, medians of the rounds, each
// round's pair back to back in turns which goes first.
constexpr double compute_seconds = 5.0;

std::pair<double, double> compute_speed(const emu::Image& image, emu::Engine engine) {
    emu::Config config;
    config.engine = engine;
    emu::Board board(image, config);
    double start = bench::cpu_seconds();
    emu::Board::Result r = board.run_until(static_cast<uint64_t>(compute_seconds * second));
    double cpu = bench::cpu_seconds() - start;
    if (r.why != emu::Board::Stop::time) {
        throw std::runtime_error("the compute image stopped: " + r.message);
    }
    return {compute_seconds / cpu, static_cast<double>(board.stats().instructions) / cpu / 1e6};
}

void print_compute(const std::string& path) {
    std::string error;
    std::optional<emu::Image> image = emu::load_image(path, error);
    if (!image) {
        std::printf("Compute: %s\n\n", error.c_str());
        return;
    }
    std::vector<double> speeds[2], mips[2], ratios;
    for (int k = 0; k < rounds; ++k) {
        std::pair<double, double> got[2];
        for (int turn = 0; turn < 2; ++turn) {
            int e = k % 2 == 0 ? turn : 1 - turn;
            got[e] = compute_speed(*image, e == 0 ? emu::Engine::unicorn : emu::Engine::interp);
        }
        for (int e = 0; e < 2; ++e) {
            speeds[e].push_back(got[e].first);
            mips[e].push_back(got[e].second);
        }
        ratios.push_back(got[1].second / got[0].second);
    }
    std::printf("Compute only (fixed-point FIR, no polling), medians of %d rounds of %.0f "
                "virtual s:\n",
                rounds, compute_seconds);
    std::printf("%-10s | %12s %8s\n", "engine", "x real time", "M ins/s");
    std::printf("%-10s | %12.2f %8.1f\n", "unicorn", median(speeds[0]), median(mips[0]));
    std::printf("%-10s | %12.2f %8.1f\n", "interp", median(speeds[1]), median(mips[1]));
    std::printf("(interp over unicorn in instructions per CPU s: %.2fx, the median of the "
                "rounds' ratios;\n the interpreter's virtual time is the chip's cycles, "
                "Unicorn's 2.3 per instruction)\n\n",
                median(ratios));
}

// CPU seconds of 5 virtual seconds of nine channels binary at the line's
// limit, where conversions come thickest, with the sensor model on every
// input (`model`) or constant inputs.
double streaming_cpu_seconds(const emu::Image& image, bool model) {
    auto flash = bench::flash_with(bench::settings_for(9, false, 523, true));
    emu::Board board(image, emu::Config{}, &flash);
    if (model) {
        emu::install_default_sensors(board.chip(), 1);
    } else {
        for (const sim::Sensor_input& s : sim::sensor_inputs) {
            board.chip().set_analog(s.converter, s.input, [](uint64_t) { return uint16_t{512}; });
        }
    }
    board.chip().trace().keep = false;
    std::string out;
    board.chip().line(0).on_byte = [&out](uint8_t b) { out.push_back(static_cast<char>(b)); };
    auto run_to = [&](uint64_t until) {
        while (board.now() < until) {
            emu::Board::Result r = board.run_until(std::min(until, board.now() + second / 100));
            if (r.why != emu::Board::Stop::time) {
                throw std::runtime_error("sensor model bench: the board stopped: " + r.message);
            }
        }
    };
    run_to(second); // start-up, and streaming begun
    double started = bench::cpu_seconds();
    run_to(6 * second);
    double used = bench::cpu_seconds() - started;
    if (out.find(overrun_text) != std::string::npos) {
        throw std::runtime_error("sensor model bench: the stream overran");
    }
    return used;
}

// The sensor model's share: the same stream with and without it, in turns,
// best of five each, as one ratio.
void print_sensor_model_cost(const emu::Image& image) {
    double with = 0, without = 0;
    for (int k = 0; k < 5; ++k) {
        double w = streaming_cpu_seconds(image, true), o = streaming_cpu_seconds(image, false);
        with = k == 0 ? w : std::min(with, w);
        without = k == 0 ? o : std::min(without, o);
    }
    std::printf("Sensor model: 9 ch binary 523 Hz, 5 virtual s: %.3f CPU s with it, %.3f with "
                "constant inputs (x%.3f)\n\n",
                with, without, with / without);
}

int bench_main(const std::string& image_path, const std::string& first_program) {
    std::string error;
    auto image = emu::load_image(image_path, error);
    if (!image) {
        std::fprintf(stderr, "vane-bench: %s\n", error.c_str());
        return 1;
    }
    auto start = wall_clock::now();
    std::printf("vane-bench: %s, %zu bytes of flash, %.2f cycles per instruction\n\n",
                image_path.c_str(), image->bytes.size(), emu::Config{}.cpi);
    print_speed(*image, first_program, image_path);
    print_compute(VANE_BENCH_COMPUTE);
    print_sensor_model_cost(*image);
    std::printf("(%.1f s)\n\n", seconds_since(start));
    auto ceilings = wall_clock::now();
    print_ceilings(*image);
    std::printf("(%.1f s)\n\n", seconds_since(ceilings));
    bench::print_unicorn_access();
    std::printf("(vane-bench took %.1f s in all)\n", seconds_since(start));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // `--compute`: only the compute table, for work on an engine's speed.
    if (argc > 1 && std::string(argv[1]) == "--compute") {
        try {
            print_compute(argc > 2 ? argv[2] : VANE_BENCH_COMPUTE);
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vane-bench: %s\n", e.what());
            return 1;
        }
    }
    std::string image = argc > 1 ? argv[1] : VANE_BENCH_IMAGE;
    std::string first = argc > 2 ? argv[2] : "";
    try {
        return bench_main(image, first);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vane-bench: %s\n", e.what());
        return 1;
    }
}
