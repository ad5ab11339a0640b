// The motion bench's emulated boards (emulated_motion.h).
#include "bench/emulated_motion.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "emu/options.h"
#include "emu/world.h"
#include "lib/decoder.h"

namespace bench {

namespace {

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "vane-motion-bench: %s\n", why.c_str());
    std::exit(1);
}

uint64_t cycles(double seconds) {
    return static_cast<uint64_t>(seconds * static_cast<double>(sim::pclk_hz));
}

// The time the board takes from power-up to its command loop, where the
// host's "#" starts the run.
constexpr double start_up_s = 1.0;

} // namespace

// The binary search needs t_s ascending, which holds because frames are appended in conversion
// order. With frames at 1.00, 1.01 and 1.02 s, at(1.005) gives 1.
size_t Emulated_run::at(double seconds) const {
    return static_cast<size_t>(std::lower_bound(t_s.begin(), t_s.end(), seconds) - t_s.begin());
}

Emulated_run emulate(const emu::Image& image, const std::vector<std::string>& arguments,
                     double seconds, const std::function<bool(const Emulated_run&)>& more) {
    std::vector<std::string> words{"vane-emu"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers go into the strings of words, so words must not change while argv is in use.
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    emu::Options options;
    if (emu::parse_options(static_cast<int>(argv.size()), argv.data(), options)) {
        refuse("vane-emu options refused");
    }
    std::string error;
    std::shared_ptr<sim::Sensor_model> model = emu::build_sensor_model(options, error);
    if (!model) {
        refuse(error);
    }
    // The firmware converts a frame's nine channels, then sends it, and only
    // then starts the next: the conversions since "#" come nine a frame.
    std::vector<sim::Conversion> conversions;
    model->on_conversion = [&conversions](const sim::Conversion& c) { conversions.push_back(c); };
    emu::Config config;
    config.engine = options.engine;
    config.cpi = options.cpi;
    std::vector<uint8_t> erased(sim::flash_size, 0xFF);
    emu::Board board(image, config, &erased);
    sim::Sensor_model::install(model, board.chip());
    board.chip().drive_input(0, 18, true); // the Bluetooth status: a client on the port
    board.run_until(cycles(start_up_s));
    // Bytes and conversions from start-up are dropped before "#" goes out, so that conversions[0]
    // belongs to the first frame.
    board.chip().line(1).take_received();
    conversions.clear();
    board.chip().line(1).send("#");

    vane::detail::Decoder decoder(vane::detail::Format::binary, 9);
    decoder.allow_restart();
    Emulated_run run;
    std::vector<vane::Frame> frames;
    // With seconds at or below start_up_s the loop never runs and the result is empty.
    while (board.now() < cycles(seconds)) {
        emu::Board::Result r =
            board.run_until(std::min(cycles(seconds), board.now() + cycles(0.1)));
        if (r.why != emu::Board::Stop::time) {
            refuse("the emulated board stopped streaming (" + options.motion + ")");
        }
        std::string bytes = board.chip().line(1).take_received();
        frames.clear();
        decoder.feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                     frames);
        for (const vane::Frame& f : frames) {
            // Frame 12, counted from 0, starts at conversion 108 and needs 117 recorded; later
            // ones belong to frames still under way.
            size_t first = 9 * run.counts.size();
            if (f.count != 9 || first + 9 > conversions.size()) {
                refuse("frames and conversions out of step");
            }
            std::array<uint16_t, 9> c{};
            std::copy(f.values.begin(), f.values.begin() + 9, c.begin());
            // Each value is its conversion's, but for the white noise.
            for (size_t k = 0; k < 9; ++k) {
                const sim::Conversion& conversion = conversions[first + k];
                // Conversions are matched by their own channel number, not by k. The 40-count
                // margin is 20 times a noise of 2 counts rms.
                int miss = static_cast<int>(c[conversion.channel]) - conversion.noise_free_counts;
                if (std::abs(miss) > 40) {
                    refuse("frames and conversions out of step");
                }
            }
            run.counts.push_back(c);
            run.truth.push_back(conversions[first].truth);
            run.t_s.push_back(static_cast<double>(conversions[first].cycle) /
                              static_cast<double>(sim::pclk_hz));
        }
        // A lost frame would shift all later pairs by nine conversions, so this is checked before
        // more sees the slice.
        if (decoder.counts().gaps != 0) {
            refuse("frames lost on the line");
        }
        if (more && !more(run)) {
            break;
        }
    }
    return run;
}

} // namespace bench
