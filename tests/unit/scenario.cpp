#include "scenario.h"

#include "board/board.h"
#include "rprintf.h"
#include "settings/settings.h"

namespace test {

void board_up(uint32_t word) {
    vane::Initialize();
    vane::rprintf_devopen(vane::put_char_sink);
    vane::setup_uart0(115200);
    vane::setup_uart1(115200, 0);
    vane::settings_word = word;
    vane::set_flags();
}

std::string main_screen(const Screen& s) {
    return "\r\r\nVane V4 setup, version 1.0\r\r\n"
           "========================================\r\r\n"
           "1) View/edit active channel list\r\r\n"
           "2) Change output mode, curerntly " +
           std::string(s.ascii ? "ASCII" : "binary") +
           "\r\r\n"
           "3) Set Auto run mode, curerntly " +
           (s.auto_run ? "on" : "off") +
           "\r\r\n"
           "4) Set accelerometer sensitivity, currently " +
           s.range +
           "\r\r\n"
           "5) Set output frequency, currently " +
           std::to_string(s.freq) +
           "\r\r\n"
           "6) Change output port, currently " +
           (s.bluetooth ? "Bluetooth" : "Serial TTL") + "\r\r\n" + main_screen_end;
}

constexpr uint32_t settings_sector = 0x7C000;

uint32_t stored_word(sim::Chip& chip) {
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i) {
        word = word << 8 | chip.flash()[settings_sector + i];
    }
    return word;
}

void store_word(sim::Chip& chip, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        chip.flash()[settings_sector + i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

std::string binary_frame(int counter, const std::vector<int>& values) {
    std::string frame = "A";
    auto be16 = [&frame](int value) {
        frame += static_cast<char>(value >> 8);
        frame += static_cast<char>(value & 0xFF);
    };
    be16(counter);
    for (int value : values) {
        be16(value);
    }
    return frame + "Z";
}

} // namespace test
