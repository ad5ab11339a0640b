// The measuring loop: converts the enabled channels once per sample period and
// sends them as one frame, binary or ASCII, on the selected port.
//
// Frames are paced by Timer 0's match flag alone. A frame that is still being
// sent when the flag rises has outlasted its period; rather than fall behind or
// drop frames silently, the run ends and says so.
#include "streaming/streaming.h"

#include "board/board.h"
#include "rprintf.h"
#include "settings/settings.h"

namespace vane {

namespace {

constexpr uint8_t frame_start = 'A';
constexpr uint8_t frame_end = 'Z';
constexpr uint8_t tab = 0x09;
constexpr int counter_max = 32767; // the counter travels in 15 bits
constexpr unsigned led_step_frames = 64;
constexpr uint32_t pulse_iterations = 15;

void restart_timer() {
    T0IR = t0ir_mr0;
    T0TCR = t0tcr_run_reset;
    T0TCR = t0tcr_run;
}

// A number in a frame: two bytes, high first, or decimal text.
void send_number(int value) {
    if (asc) {
        rprintf("%d", value);
    } else {
        put_char(static_cast<uint8_t>(value >> 8));
        put_char(static_cast<uint8_t>(value & 0xFF));
    }
}

void convert_and_send(const Channel& channel) {
    const Converter& adc = *channel.converter;
    adc.control = channel.control;
    adc.control = adc.control | adcr_start_now;
    uint32_t data = adc.data;
    while ((data & addr_done) == 0) {
        data = adc.data;
    }
    const int value = static_cast<int>((data & addr_result_mask) >> addr_result_shift);
    *channel.value = value;
    adc.control = 0;
    send_number(value);
    if (asc) {
        put_char(tab);
    }
}

// The magnetometer wants a short low pulse on its set/reset line before its
// X and Y axes are read; Z does not.
void pulse_magnetometer() {
    IOCLR1 = p1_mag_pulse;
    busy_wait(pulse_iterations);
    IOSET1 = p1_mag_pulse;
}

void send_frame(int time) {
    for (const Channel& channel : channels) {
        *channel.value = 0;
    }
    put_char(frame_start);
    if (asc) {
        put_char(tab);
    }
    send_number(time);
    if (asc) {
        put_char(tab);
    }
    if (settings_word & (channels[0].bit | channels[1].bit)) {
        pulse_magnetometer();
    }
    for (const Channel& channel : channels) {
        if (*channel.enabled == 1) {
            convert_and_send(channel);
        }
    }
    put_char(frame_end);
    if (asc) {
        // Line feed before carriage return: the frame format has them so.
        put_char('\n');
        put_char('\r');
    }
}

// The LEDs hold no state in memory; which one is lit is read back from the
// pins, so a chase left half-way by an earlier run carries on from there.
void step_led_chase() {
    const uint32_t pins0 = IOPIN0;
    const uint32_t pins1 = IOPIN1;
    if ((pins1 & p1_led2) == 0) {
        stat2_off();
        stat0_on();
    } else if ((pins0 & p0_led0) == 0) {
        stat0_off();
        stat1_on();
    } else if ((pins0 & p0_led1) == 0) {
        stat1_off();
        stat2_on();
    }
}

} // namespace

int poll_key() {
    const bool bluetooth = port == 1;
    const uint8_t status = bluetooth ? U1LSR : U0LSR;
    if ((status & lsr_rdr) == 0) {
        return no_key;
    }
    return bluetooth ? U1RBR : U0RBR;
}

void get_adc() {
    stat0_on();
    restart_timer();
    int time = 0;
    for (;;) {
        send_frame(time);
        time += 1;
        if (time > counter_max) {
            time = 0;
        }
        if (time % led_step_frames == 0) {
            step_led_chase();
        }
        if (T0IR & t0ir_mr0) {
            rprintf("\r\n\nToo much data.  Please lower your sample frequency\r\n\n");
            return;
        }
        while ((T0IR & t0ir_mr0) == 0) {}
        restart_timer();
        if (poll_key() == ' ') {
            stat1_off();
            stat0_off();
            return;
        }
    }
}

} // namespace vane
