// vane-bench: what the firmware manages on the emulated board, and how fast
// the emulator runs it. Prints a table; judging the figures is left to the reader.
//
// - For 0 to 9 enabled channels, binary and ASCII: the highest sample rate
//   whose run streams 500 frames without the overrun message, found by
//   bisection on the settings' rate field (10..2047), beside the line's limit
//   115,200 / (10 x frame length).
// - The emulator's speed streaming 9 channels at 200 Hz, as virtual seconds
//   per wall second, beside bare Unicorn running a polling loop over RAM with
//   the same instruction-counting block hook and nothing behind memory.
// - The image's size and the deepest the stack went over all runs.
//
// Each run boots from a flash whose settings sector holds the word to test,
// with auto run on (which streams in the stored mode straight after start-up)
// and the wired port, so no Bluetooth status is involved.
#include <unicorn/unicorn.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu/board.h"

namespace {

constexpr int frames_wanted = 500;
constexpr int rate_min = 10;
constexpr int rate_max = 2047;
constexpr uint32_t settings_sector = 0x7C000;
constexpr uint32_t auto_run_bit = 1u << 9;
constexpr uint32_t ascii_bit = 1u << 8;
// The channels' settings bits in frame order.
constexpr std::array<int, 9> channel_bits{0, 1, 24, 2, 3, 4, 5, 6, 7};
constexpr std::string_view overrun_text = "Too much data.";
// The start-up line, which may come out on the wired port before the frames.
constexpr std::string_view banner = "UART0 setup...";

// What the board sent after its start-up line; empty while that line is incomplete.
std::string_view after_banner(std::string_view out) {
    if (!out.starts_with(banner.substr(0, std::min(out.size(), banner.size())))) {
        return out;
    }
    size_t end = out.find('\n');
    return end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
}

using wall_clock = std::chrono::steady_clock;

uint32_t settings_for(int channels, bool ascii, int rate) {
    uint32_t word = auto_run_bit | (static_cast<uint32_t>(rate) << 12) | (ascii ? ascii_bit : 0);
    for (int i = 0; i < channels; ++i) {
        word |= 1u << channel_bits[static_cast<size_t>(i)];
    }
    return word; // range 1.5g, wired port
}

std::vector<uint8_t> flash_with(uint32_t word) {
    std::vector<uint8_t> flash(sim::flash_size, 0xFF);
    for (int i = 0; i < 4; ++i) {
        flash[settings_sector + static_cast<size_t>(i)] = static_cast<uint8_t>(word >> (8 * i));
    }
    return flash;
}

struct Outcome {
    bool streamed = false; // 500 frames, no overrun
    double frame_bytes = 0;
    uint32_t stack = 0;
    uint64_t instructions = 0;
    double virtual_seconds = 0;
    double wall_seconds = 0;
};

// Boots with the given settings and lets it stream `frames` periods.
Outcome stream(const emu::Image& image, int channels, bool ascii, int rate, int frames) {
    auto flash = flash_with(settings_for(channels, ascii, rate));
    emu::Board board(image, emu::Config{}, &flash);
    emu::install_default_sensors(board.chip(), 1);
    std::string out;
    board.chip().line(0).on_byte = [&out](uint8_t b) { out.push_back(static_cast<char>(b)); };

    auto started = [&] { return !after_banner(out).empty(); };
    auto check = [](const emu::Board::Result& r) {
        if (r.why == emu::Board::Stop::halted || r.why == emu::Board::Stop::fault) {
            throw std::runtime_error(r.message);
        }
    };
    uint64_t step = sim::pclk_hz / 100;
    while (!started()) {
        if (board.now() > 10 * sim::pclk_hz) {
            throw std::runtime_error("the board did not start streaming within 10 s");
        }
        check(board.run_until(board.now() + step));
    }
    uint64_t period = sim::pclk_hz / static_cast<uint64_t>(rate);
    uint64_t start = board.now();
    uint64_t instructions_at_start = board.stats().instructions;
    auto wall_start = wall_clock::now();
    uint64_t end = start + static_cast<uint64_t>(frames + 1) * period + period / 2;
    while (board.now() < end) {
        emu::Board::Result r = board.run_until(end);
        check(r);
        if (r.why == emu::Board::Stop::idle) {
            break; // after an overrun the menu waits for a key
        }
    }
    Outcome o;
    o.wall_seconds = std::chrono::duration<double>(wall_clock::now() - wall_start).count();
    o.virtual_seconds =
        static_cast<double>(board.now() - start) / static_cast<double>(sim::pclk_hz);
    emu::Stats s = board.stats();
    o.stack = s.stack_high_water;
    o.instructions = s.instructions - instructions_at_start;

    std::string_view frames_text = after_banner(out);
    bool overrun = frames_text.find(overrun_text) != std::string_view::npos;
    size_t count = 0;
    if (ascii) {
        for (size_t at = 0; (at = frames_text.find("Z\n\r", at)) != std::string_view::npos;
             at += 3) {
            ++count;
        }
    } else {
        count = frames_text.size() / static_cast<size_t>(4 + 2 * channels);
    }
    o.streamed = !overrun && count >= static_cast<size_t>(frames);
    o.frame_bytes =
        count ? static_cast<double>(frames_text.size()) / static_cast<double>(count) : 0;
    return o;
}

struct Best {
    std::optional<int> rate; // none: even the lowest rate overruns
    double frame_bytes = 0;
};

Best highest_rate(const emu::Image& image, int channels, bool ascii, uint32_t& stack) {
    auto probe = [&](int rate) {
        Outcome o = stream(image, channels, ascii, rate, frames_wanted);
        stack = std::max(stack, o.stack);
        return o;
    };
    Outcome at_max = probe(rate_max);
    if (at_max.streamed) {
        return {rate_max, at_max.frame_bytes};
    }
    Outcome at_min = probe(rate_min);
    if (!at_min.streamed) {
        return {};
    }
    int lo = rate_min, hi = rate_max; // lo streams, hi does not
    Best best{lo, at_min.frame_bytes};
    while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        Outcome o = probe(mid);
        if (o.streamed) {
            lo = mid;
            best = {mid, o.frame_bytes};
        } else {
            hi = mid;
        }
    }
    return best;
}

double line_limit(double frame_bytes) {
    return 115200.0 / (10.0 * frame_bytes);
}

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
}

// Bare Unicorn: a Thumb loop loading from RAM every fourth instruction (the
// shape of the firmware's status polls), counted by the same kind of block
// hook the emulator uses, with no peripheral behind any access.
double bare_unicorn_instructions_per_second() {
    constexpr std::array<uint16_t, 4> loop{
        0x6801, // ldr  r1, [r0]
        0x3201, // adds r2, #1
        0x4209, // tst  r1, r1
        0xE7FB, // b    loop
    };
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc), "open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_TI925T), "cpu model");
    check(uc_mem_map(uc, 0, 0x1000, UC_PROT_READ | UC_PROT_EXEC), "map code");
    check(uc_mem_map(uc, sim::ram_base, sim::ram_size, UC_PROT_READ | UC_PROT_WRITE), "map ram");
    check(uc_mem_write(uc, 0, loop.data(), sizeof loop), "write code");
    uint32_t r0 = sim::ram_base;
    check(uc_reg_write(uc, UC_ARM_REG_R0, &r0), "r0");
    uint64_t instructions = 0;
    uc_hook hook;
    auto count = +[](uc_engine*, uint64_t, uint32_t size, void* user) {
        *static_cast<uint64_t*>(user) += size / 2;
    };
    check(
        uc_hook_add(uc, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(count), &instructions, 1, 0),
        "block hook");
    auto start = wall_clock::now();
    check(uc_emu_start(uc, 0 | 1, 0xFFFFFFFF, 1'000'000, 0), "run"); // one second
    double wall = std::chrono::duration<double>(wall_clock::now() - start).count();
    uc_close(uc);
    return static_cast<double>(instructions) / wall;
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

int bench(const std::string& image_path) {
    std::string error;
    auto image = emu::load_image(image_path, error);
    if (!image) {
        std::fprintf(stderr, "vane-bench: %s\n", error.c_str());
        return 1;
    }
    double cpi = emu::Config{}.cpi;
    std::printf("vane-bench: %s, %zu bytes of flash, %.2f cycles per instruction\n\n",
                image_path.c_str(), image->bytes.size(), cpi);

    uint32_t stack = 0;
    std::printf("Highest sample rate streaming %d frames without overrun (Hz)\n", frames_wanted);
    std::printf("%-9s %8s %11s   %8s %11s %13s\n", "channels", "binary", "line limit", "ascii",
                "line limit", "ascii bytes");
    for (int channels = 0; channels <= 9; ++channels) {
        Best binary = highest_rate(*image, channels, false, stack);
        Best ascii = highest_rate(*image, channels, true, stack);
        std::printf("%-9d %8s %11.1f   %8s %11.1f %13.1f\n", channels,
                    rate_text(binary.rate).c_str(), line_limit(4 + 2 * channels),
                    rate_text(ascii.rate).c_str(),
                    ascii.frame_bytes ? line_limit(ascii.frame_bytes) : 0.0, ascii.frame_bytes);
        std::fflush(stdout);
    }
    std::printf("(line limit = 115200 / (10 x frame bytes); ASCII frames vary in length, their\n"
                " mean length at the rate found is given)\n\n");

    constexpr int speed_rate = 200;
    constexpr int speed_frames = 2000;
    Outcome o = stream(*image, 9, false, speed_rate, speed_frames);
    stack = std::max(stack, o.stack);
    double bare = bare_unicorn_instructions_per_second();
    std::printf("Speed, 9 channels binary at %d Hz for %d frames:\n", speed_rate, speed_frames);
    std::printf("  emulator      %10.1f virtual s per wall s   (%.1f M instructions per wall s)\n",
                o.virtual_seconds / o.wall_seconds,
                static_cast<double>(o.instructions) / o.wall_seconds / 1e6);
    std::printf("  bare Unicorn  %10.1f virtual s per wall s   (%.1f M instructions per wall s, "
                "polling loop over RAM)\n\n",
                bare * cpi / static_cast<double>(sim::pclk_hz), bare / 1e6);
    std::printf("Stack high-water over all runs: %u of %u bytes\n", stack, emu::stack_size);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string image = argc > 1 ? argv[1] : VANE_BENCH_IMAGE;
    try {
        return bench(image);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vane-bench: %s\n", e.what());
        return 1;
    }
}
