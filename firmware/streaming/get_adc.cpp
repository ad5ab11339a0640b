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
    const int value = convert(*channel.converter, channel.control);
    *channel.value = value;
    send_number(value);
    if (asc) {
        put_char(tab);
    }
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
    // The magnetometer's X and Y axes want its set/reset pulse first; Z does not.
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

} // namespace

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
        if (period_elapsed()) {
            rprintf("\r\n\nToo much data.  Please lower your sample frequency\r\n\n");
            return;
        }
        wait_for_period();
        restart_timer();
        if (poll_key() == ' ') {
            stat1_off();
            stat0_off();
            return;
        }
    }
}

} // namespace vane
