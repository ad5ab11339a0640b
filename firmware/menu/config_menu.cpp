// The configuration menu: a numbered text dialogue on the selected port, one
// key at a time. Every edit changes settings_word and its decoded flag
// together, so the screens and the stored word always agree; the hardware
// follows only when the save key runs set_flags.
#include "menu/menu.h"

#include "board/board.h"
#include "rprintf.h"
#include "settings/settings.h"

namespace vane {

namespace {

constexpr uint32_t range_field = 3u << settings_range_shift;
// Clears the rate field, and the unused top bits with it.
constexpr uint32_t rate_keep_mask = 0x01800FFF;
constexpr int rate_floor = 10;

constexpr const char* range_names[] = {"1.5g\r\n", "2g\r\n", "4g\r\n", "6g\r\n"};

// What each key of the range screen does to settings_word. The masks of the
// first three also clear bits 25-31; "6g" only sets its bits.
struct Range_edit {
    uint32_t keep;
    uint32_t set;
};
constexpr Range_edit range_edits[] = {
    {0x01FFF3FF, 0x000},
    {0x01FFF7FF, 0x400},
    {0x01FFFBFF, 0x800},
    {0xFFFFFFFF, 0xC00},
};

uint8_t read_key() {
    return port == 1 ? getc2() : getc();
}

const char* on_off(uint8_t flag) {
    return flag ? "on\r\n" : "off\r\n";
}

void print_main_screen() {
    rprintf("\r\nVane V4 setup, version 1.0\r\n");
    rprintf("========================================\r\n");
    rprintf("1) View/edit active channel list\r\n");
    rprintf("2) Change output mode, curerntly %s", asc ? "ASCII\r\n" : "binary\r\n");
    rprintf("3) Set Auto run mode, curerntly %s", on_off(auto_run));
    rprintf("4) Set accelerometer sensitivity, currently %s",
            range_names[(settings_word & range_field) >> settings_range_shift]);
    rprintf("5) Set output frequency, currently %d\r\n", freq);
    rprintf("6) Change output port, currently %s",
            (settings_word & settings_bluetooth) ? "Bluetooth\r\n" : "Serial TTL\r\n");
    rprintf("9) Save settings and run unit\r\n");
}

void channel_list_screen() {
    for (;;) {
        rprintf("\r\n\n");
        for (unsigned i = 0; i < channel_count; ++i) {
            const Channel& channel = channels[i];
            rprintf("%d) %s%s", static_cast<int>(i + 1), channel.label,
                    *channel.enabled == 1 ? "on\r\n" : "off\r\n");
        }
        rprintf("Press the number of the channel you wish to change,\r\n");
        rprintf("or press x to exit\r\n");
        const uint8_t key = read_key();
        if (key == 'x') {
            return;
        }
        if (key >= '1' && key < '1' + channel_count) {
            const Channel& channel = channels[key - '1'];
            *channel.enabled ^= 1;
            settings_word ^= channel.bit;
        }
    }
}

void range_screen() {
    rprintf("\r\nSet to:\r\n");
    for (unsigned i = 0; i < 4; ++i) {
        rprintf("%d) %s", static_cast<int>(i + 1), range_names[i]);
    }
    uint8_t key = read_key();
    while (key < '1' || key > '4') {
        key = read_key();
    }
    const Range_edit& edit = range_edits[key - '1'];
    settings_word = (settings_word & edit.keep) | edit.set;
}

void rate_editor() {
    rprintf("\r\nPress [i] to increase, [d] to decrease, [x] to exit\r\n");
    for (;;) {
        rprintf("%d", freq);
        const uint8_t key = read_key();
        if (key == 'x') {
            break;
        }
        // The rate field has 11 bits: past 2047 the shifted rate would spill
        // into the port bit and the top byte, and a word whose top byte reads
        // 0xFF is taken for an erased sector at the next start-up.
        if (key == 'i' && freq < static_cast<int>(settings_rate_max)) {
            freq += 1;
        } else if (key == 'd') {
            freq -= 1;
        }
        if (freq < rate_floor) {
            freq = rate_floor;
        }
        rprintf("     \r");
    }
    settings_word =
        (settings_word & rate_keep_mask) | (static_cast<uint32_t>(freq) << settings_rate_shift);
}

} // namespace

void config_menu() {
    stat0_on();
    stat1_on();
    stat2_on();
    for (;;) {
        print_main_screen();
        receive_flush();
        switch (read_key()) {
        case '1':
            channel_list_screen();
            break;
        case '2':
            asc ^= 1;
            settings_word ^= settings_ascii;
            break;
        case '3':
            auto_run ^= 1;
            settings_word ^= settings_auto_run;
            break;
        case '4':
            range_screen();
            break;
        case '5':
            rate_editor();
            break;
        case '6':
            // The port in use stays; main picks the new one at the next start-up.
            BT_active ^= 1;
            settings_word ^= settings_bluetooth;
            rprintf("Please exit the config menu and restart your Vane for this setting to take "
                    "effect.\r\n");
            break;
        case '9':
            stat0_off();
            stat1_off();
            stat2_off();
            save_settings();
            set_flags();
            rprintf("Exiting...\r\n");
            return;
        default:
            break;
        }
    }
}

} // namespace vane
