// Starting a run (through the menu or with "#"), reading its frames with a
// silence deadline, and stopping it.
#include "lib/stream.h"

#include <chrono>
#include <cstdio>

#include "lib/dialogue.h"
#include "lib/timing/frame_clock.h"

namespace vane::detail {

namespace {

// The longest read_frames waits in one read, so on a quiet line `interrupted` and on_idle still
// get their turn about ten times a second.
constexpr Millis poll_time{100};

} // namespace

// Searches before it trims, since a long read can hold the text anywhere. The trim keeps as many
// bytes as the text is long, enough for a match begun in one read and ended in the next: for a
// text of 10, a tail of 25 is cut to its last 10. `seen` is not cleared again here.
void Text_watch::look(std::string_view bytes) {
    tail.append(bytes);
    if (tail.find(text) != std::string::npos) {
        seen = true;
    }
    if (tail.size() > 2 * text.size()) {
        tail.erase(0, tail.size() - text.size());
    }
}

// The wall clock, which jumps when the system time is set; deadlines and spans are measured on
// port.now() instead.
double unix_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

Active_run start_run(Port& port, const Run_options& options) {
    Active_run run;
    // This path leaves `settings` empty and `rate` 0, and log_run's frame clock then starts from a
    // nominal 100 frames a second.
    if (options.channels) {
        run.channels = *options.channels;
        // A board already streaming (auto run) is left to it; otherwise "#".
        uint8_t buffer[256];
        std::size_t n = port.read(buffer, sizeof buffer, Dialogue::quiet_time);
        if (n > 0) {
            run.auto_run = true;
            // The probe has already taken these bytes from the port, so they travel with the run;
            // dropping them would lose the first frames or cut one in half.
            run.first_bytes.assign(reinterpret_cast<const char*>(buffer), n);
        } else {
            port.write("#");
        }
        run.format = options.format;
        return run;
    }
    Dialogue dialogue(port, options.timeout, options.interrupted);
    Board_settings settings = dialogue.read();
    dialogue.leave();
    return run_after_menu(port, settings, dialogue.take_leftover(), options.format);
}

Active_run run_after_menu(Port& port, const Board_settings& settings, std::string first_bytes,
                          Format format) {
    Active_run run;
    run.channels = settings.channels;
    run.auto_run = settings.auto_run;
    run.rate = settings.rate;
    run.first_bytes = std::move(first_bytes);
    run.settings = settings;
    if (settings.auto_run) {
        // An explicit format wins over the stored one. With detect and ASCII stored, an auto run
        // is read as ASCII, but a run started by `#` below is read as binary.
        run.format =
            format == Format::detect ? (settings.ascii ? Format::ascii : Format::binary) : format;
    } else {
        port.write("#");
        run.format = format == Format::detect ? Format::binary : format;
    }
    return run;
}

bool stop_run(Port& port) {
    port.write(" ");
    Text_watch menu(text::item9);
    uint8_t buffer[256];
    auto deadline = port.now() + Millis(2000);
    // The run is over once the board, having said something, falls quiet. A
    // board that has said nothing since the key may not have begun the run
    // yet (a "#" just sent, a board running late): it will stop at once and
    // then drop what came meanwhile, so what is sent next must wait for it.
    bool heard = false;
    while (port.now() < deadline) {
        std::size_t n = port.read(buffer, sizeof buffer, Dialogue::quiet_time);
        if (n == 0) {
            if (heard) {
                break;
            }
            continue;
        }
        heard = true;
        menu.look({reinterpret_cast<const char*>(buffer), n});
    }
    return menu.seen;
}

void read_frames(Read_loop& loop, std::string_view first_bytes) {
    std::vector<Frame> frames;
    if (!loop.last_frame) {
        loop.last_data = loop.last_frame = loop.port.now();
    }
    auto fed = [&](std::string_view bytes) {
        loop.overrun.look(bytes);
        loop.menu.look(bytes);
        frames.clear();
        loop.decoder.feed({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, frames);
        if (!frames.empty()) {
            loop.last_frame = loop.port.now();
        }
        if (frames.empty() && loop.on_other_bytes) {
            loop.on_other_bytes(bytes);
        }
        return frames.empty() || loop.on_frames(frames);
    };
    if (!fed(first_bytes)) {
        return;
    }
    uint8_t buffer[4096];
    while (!loop.interrupted) {
        std::size_t n = loop.port.read(buffer, sizeof buffer, poll_time);
        if (n > 0) {
            loop.last_data = loop.port.now();
            if (!fed({reinterpret_cast<const char*>(buffer), n})) {
                return;
            }
        }
        auto now = loop.port.now();
        if (loop.silence_timeout && now - *loop.last_frame > *loop.silence_timeout) {
            if (loop.overrun.seen) {
                throw vane::Overrun("the board stopped the run: " + std::string(text::overrun));
            }
            if (loop.menu.seen) {
                throw vane::In_menu("the board answered with its menu, not frames (is auto run "
                                    "on? a run whose channels are not given starts through "
                                    "the menu)");
            }
            if (now - *loop.last_data > *loop.silence_timeout) {
                throw vane::Timeout("the board stopped sending frames on " + loop.port.name());
            }
            // Bytes keep coming and none of them make a frame.
            throw vane::Not_frames(
                "the board's bytes do not decode as " +
                std::string(loop.decoder.format() == Format::ascii ? "ASCII" : "binary") +
                " frames of " + std::to_string(loop.decoder.channels()) +
                " channels: do the run's channels and frame format match its settings?");
        }
        if (loop.on_idle && !loop.on_idle()) {
            return;
        }
    }
}

Run_end read_run(Read_loop& loop, std::string_view first_bytes) {
    Run_end end;
    try {
        read_frames(loop, first_bytes);
    } catch (const Line_closed& e) {
        end.failure = e.what();
        end.line_closed = true;
    } catch (const Error& e) {
        end.failure = e.what();
    }
    // Taken before stop_run, whose wait of up to about 2 s would otherwise count as part of the
    // run.
    end.ended = loop.port.now();
    if (end.line_closed) {
        // The end of the stream: frames still waiting on the bytes after them
        // are as complete as they will get.
        std::vector<Frame> rest;
        loop.decoder.finish(rest);
        try {
            if (!rest.empty()) {
                loop.on_frames(rest);
            }
        } catch (const Error&) {
            // what was kept says the rest
        }
        return end;
    }
    try {
        end.menu_open = stop_run(loop.port);
    } catch (const Error& e) {
        // The first failure is kept; trouble in stopping is reported only when the reading itself
        // went well.
        if (end.failure.empty()) {
            end.failure = e.what();
        }
    }
    return end;
}

} // namespace vane::detail
