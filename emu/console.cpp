// The terminal view (emu/console.h): rendering what the board sent, and the
// keys, with the escape and interrupt sequences that quit, filtered out.
#include "emu/console.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace emu {

namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view plain = "\x1b[0m";

} // namespace

Console::Console(int keys_uart, bool colour)
    : keys_uart_(keys_uart), colour_(colour), raw_(std::make_unique<Raw_terminal>(0, false)) {}

std::string Console::render(int uart, std::string_view bytes) {
    std::string out;
    auto faint = [&](std::string_view text) {
        if (colour_) {
            out += dim;
        }
        out += text;
        if (colour_) {
            out += plain;
        }
    };
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (uart != last_uart_) {
            if (column_ != 0) {
                out += "\r\n";
            }
            std::string tag = "[uart" + std::to_string(uart) + "] ";
            faint(tag);
            column_ = static_cast<int>(tag.size());
            last_uart_ = uart;
        } else if (c == 'A' && previous_ == 'Z' && line_has_hex_) {
            out += "\r\n";
            column_ = 0;
            line_has_hex_ = false;
        }
        if (c == '\r' || c == '\n') {
            out += c;
            column_ = 0;
            line_has_hex_ = false;
        } else if (c == '\t') {
            out += c;
            column_ = (column_ / 8 + 1) * 8;
        } else if (b >= 0x20 && b < 0x7f) {
            out += c;
            ++column_;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", b);
            faint(hex);
            column_ += 4;
            line_has_hex_ = true;
        }
        previous_ = c;
    }
    return out;
}

std::string Console::filter_keys(std::string_view keys) {
    std::string out;
    for (char c : keys) {
        if (escape_pending_) {
            escape_pending_ = false;
            if (c == 'q' || c == 'Q') {
                quit_ = true;
                return out;
            }
            out += c; // Ctrl-] Ctrl-] sends one Ctrl-]
            continue;
        }
        if (c == escape_key) {
            escape_pending_ = true;
            continue;
        }
        if (c == interrupt_key) {
            if (interrupt_pending_) {
                quit_ = true;
                return out;
            }
            interrupt_pending_ = true;
            note("press Ctrl-C again to quit, or Ctrl-] then q");
            continue;
        }
        interrupt_pending_ = false;
        out += c;
    }
    return out;
}

void Console::show(int uart, std::string_view bytes) {
    put(render(uart, bytes));
}

void Console::note(std::string_view text) {
    std::string out = column_ != 0 ? "\r\n" : "";
    if (colour_) {
        out += dim;
    }
    out += "[vane-emu] ";
    out += text;
    if (colour_) {
        out += plain;
    }
    out += "\r\n";
    column_ = 0;
    last_uart_ = -1; // the board's next bytes get their tag again
    put(out);
}

std::string Console::read_keys() {
    std::string keys;
    pollfd p{0, POLLIN, 0};
    while (input_open_ && poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP))) {
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n > 0) {
            keys.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || errno != EINTR) {
            input_open_ = false;
        }
    }
    return filter_keys(keys);
}

void Console::put(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(1, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // the terminal is gone; nothing to show it on
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace emu
