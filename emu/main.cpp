// vane-emu: boots the real board image on the emulated board and offers its
// two serial ports on this machine (pty, stdio, TCP), either paced to the wall
// clock for people and host programs, or as fast as it goes for scripts.
//
// main reads as the steps of a run: the command line (options.cpp), the
// image and the files beside it, the board, the session (session.cpp), and
// what is said at the end (statistics.cpp). The flash file is written as
// the board writes its flash (flash_file.cpp).
//
// Exit status: 0 when the run ended as asked (--for reached, a signal, the
// user quit), 1 for a bad command line or input file, 2 when the board
// faulted, 3 when the firmware halted (spins on a branch to itself, as after
// the boot window).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/vectors.h"
#include "emu/board.h"
#include "emu/internal.h"
#include "emu/options.h"
#include "emu/session.h"
#include "emu/statistics.h"
#include "sim/wiring.h"

namespace emu {

namespace {

bool install_sensors(sim::Chip& chip, const Options& options, std::string& error) {
    install_default_sensors(chip, options.seed);
    for (const std::string& text : options.sensors) {
        if (!set_sensor(chip, text, error)) {
            error = "--sensor " + error;
            return false;
        }
    }
    return true;
}

// Why the board waits in its boot loader, in one line; empty when it runs.
std::string boot_loader_note(Board& board) {
    std::string where = ": the board waits in its serial boot loader on UART0";
    switch (board.boot_state()) {
    case sim::Boot::boot_pin:
        return "P0.14 held low at reset (--isp)" + where;
    case sim::Boot::bad_checksum:
        return "flash holds no image the boot loader starts (vector checksum " +
               internal::hex(vane::vector_sum(board.chip().flash())) + ", not 0)" + where;
    case sim::Boot::user_code:
        break;
    }
    return {};
}

const char* signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

int run(int argc, char** argv) {
    Options options;
    if (std::optional<int> status = parse_options(argc, argv, options)) {
        return *status;
    }

    std::string error;
    Image image;
    if (!options.image.empty()) {
        auto loaded = load_image(options.image, error);
        if (!loaded) {
            say(error);
            return exit_usage;
        }
        if (std::string refused = vane::refusal(*loaded, options.overwrite_settings,
                                                "pass --overwrite-settings");
            !refused.empty()) {
            say(options.image + ": " + refused);
            return exit_usage;
        }
        image = std::move(*loaded);
    }
    std::unique_ptr<Flash_file> flash;
    if (!options.flash.empty()) {
        flash = Flash_file::open(options.flash, error);
        if (!flash) {
            say(error);
            return exit_usage;
        }
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace(nullptr, std::fclose);
    if (!options.trace.empty()) {
        trace.reset(std::fopen(options.trace.c_str(), "w"));
        if (!trace) {
            say(options.trace + ": cannot write the trace");
            return exit_usage;
        }
    }

    Config config;
    config.cpi = options.cpi;
    config.boot_pin_low = options.isp;
    Board board(image, config, flash ? &flash->contents() : nullptr);
    if (flash) {
        try {
            flash->attach(board.chip()); // the image, programmed
        } catch (const std::runtime_error& e) {
            say(e.what());
            return exit_usage;
        }
    }
    if (std::string why = boot_loader_note(board); !why.empty()) {
        say(why);
    }
    if (!install_sensors(board.chip(), options, error)) {
        say(error);
        return exit_usage;
    }
    install_signal_handlers();
    Session session(board, options, trace.get());
    if (!session.open_endpoints(error)) {
        say(error);
        return exit_usage;
    }
    if (Console* console = session.console()) {
        std::string text = console->banner();
        if (!options.flash.empty()) {
            text += "; settings are kept in " + options.flash;
        }
        console->note(text);
    }

    int status = session.run();
    // The trace's last lines leave the buffer only here: a full disk shows now.
    if (trace && std::fclose(trace.release()) != 0 && status == exit_ok) {
        say(options.trace + ": cannot write the trace: " + std::strerror(errno));
        status = exit_usage;
    }
    if (int sig = stop_signal()) {
        say(std::string("stopped by ") + signal_name(sig));
    }
    if (options.stats) {
        for (const std::string& line : describe(board.stats())) {
            say(line);
        }
    }
    return status;
}

} // namespace

} // namespace emu

int main(int argc, char** argv) {
    try {
        return emu::run(argc, argv);
    } catch (const std::exception& e) {
        emu::say(std::string("internal error: ") + e.what());
        return emu::exit_fault;
    }
}
