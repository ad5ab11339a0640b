// The firmware's entry: bring-up, the settings, the boot window, and then the
// command loop that answers single-character commands from the host forever.
#include "board/board.h"
#include "menu/menu.h"
#include "rprintf.h"
#include "settings/settings.h"
#include "streaming/streaming.h"

namespace vane {

namespace {

constexpr int baud = 115200;
constexpr uint32_t settle_iterations = 1000000;
constexpr uint32_t led_iterations = 75000;
constexpr int led_rounds = 5;

// Timer 0 periods of the rate commands ")" to ".": 50, 100, 150, 200, 250 and
// 300 Hz. The 250 Hz one is the quotient rounded (235929.6 to 235930), one
// tick longer than the truncated quotient set_flags computes for a stored
// 250 Hz. It is kept: it is the period the command has always set, which
// hosts may have measured, and one tick in 235,930 is far inside the
// crystal's tolerance.
constexpr uint32_t quick_periods[] = {pclk_hz / 50,  pclk_hz / 100,         pclk_hz / 150,
                                      pclk_hz / 200, (pclk_hz + 125) / 250, pclk_hz / 300};

void led_sequence() {
    for (int j = 0; j < led_rounds; ++j) {
        stat0_on();
        busy_wait(led_iterations);
        stat0_off();
        stat1_on();
        busy_wait(led_iterations);
        stat1_off();
        stat2_on();
        busy_wait(led_iterations);
        stat2_off();
    }
}

void start_up() {
    Initialize();
    rprintf_devopen(put_char_sink);
    setup_uart0(baud);
    // The banner goes out on UART0, the one port configured by now: UART1
    // still has the chip's reset divisor and would garble it. Nothing else is
    // sent before port is set for good below.
    port = 0;
    rprintf("UART0 setup...\r\n");
    setup_uart1(baud, 0);
    // Whatever UART0 caught while the board came up is noise, not a key.
    receive_flush_uart0();
    busy_wait(settle_iterations);
    check_BT = 0;
    port = 0;
    led_sequence();
    load_settings();
    set_flags();

    // The boot window: a byte on UART0 since the flush above stops the board
    // here, so a board whose settings make it unusable can always be rescued
    // over the wire. A space first opens the menu. port is 0 here, so the
    // poll looks at UART0.
    const int key = poll_key();
    if (key != no_key) {
        if (key == ' ') {
            config_menu();
        }
        rprintf("\r\nPlease reset your Vane for the settings to take effect.\r\n");
        halt();
    }

    port = BT_active;
    check_BT = BT_active;
    if (BT_active == 1) {
        wait_for_bt_link();
    }
}

void stream_binary() {
    asc = 0;
    get_adc();
    if (settings_word & settings_ascii) {
        asc = 1;
    }
    receive_flush();
}

// The menu, then streaming for as long as auto run stays on.
void menu_cycle() {
    for (;;) {
        config_menu();
        if (auto_run == 0) {
            return;
        }
        get_adc();
        receive_flush();
    }
}

void quick_command(int key) {
    if (key == '#') {
        stream_binary();
    } else if (key >= '%' && key <= '(') {
        select_range(static_cast<unsigned>(key - '%'), Range_order::quick_command);
    } else if (key >= ')' && key <= '.') {
        set_sample_period(quick_periods[key - ')']);
    } else if (key == ' ') {
        menu_cycle();
    }
}

[[noreturn]] void command_loop() {
    for (;;) {
        stat1_off();
        if (auto_run == 1) {
            do {
                get_adc();
                receive_flush();
                config_menu();
            } while (auto_run != 0);
        }
        const int key = poll_key();
        if (key != no_key) {
            quick_command(key);
        }
    }
}

} // namespace

} // namespace vane

int main() {
    vane::start_up();
    vane::command_loop();
}
