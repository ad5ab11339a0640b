// The menu's screens composed from the settings they show.
#include "support/board_texts.h"

namespace support {

std::string wire(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

std::string main_screen_text(const Menu_state& s) {
    return std::string("\r\nVane V4 setup, version 1.0\r\n") +
           "========================================\r\n" + "1) View/edit active channel list\r\n" +
           "2) Change output mode, curerntly " + (s.ascii ? "ASCII\r\n" : "binary\r\n") +
           "3) Set Auto run mode, curerntly " + (s.auto_run ? "on\r\n" : "off\r\n") +
           "4) Set accelerometer sensitivity, currently " + s.range + "\r\n" +
           "5) Set output frequency, currently " + std::to_string(s.freq) + "\r\n" +
           "6) Change output port, currently " +
           (s.bluetooth ? "Bluetooth\r\n" : "Serial TTL\r\n") + "9) Save settings and run unit\r\n";
}

std::string main_screen(const Menu_state& state) {
    return wire(main_screen_text(state));
}

std::string channel_list_text(const std::array<bool, 9>& on) {
    std::string text = "\r\n\n";
    for (size_t i = 0; i < on.size(); ++i) {
        text += std::to_string(i + 1) + ") " + channel_labels[i] + (on[i] ? "on\r\n" : "off\r\n");
    }
    return text + "Press the number of the channel you wish to change,\r\n" +
           "or press x to exit\r\n";
}

std::string channel_list(const std::array<bool, 9>& on) {
    return wire(channel_list_text(on));
}

} // namespace support
