// The truth beside the frames: one CSV row for every conversion the sensor
// model made, with the frame it went into, so a tool's output can be judged
// against what the board really did.
//
// A conversion's frame is found from the lines: the firmware converts a
// frame's channels and only then sends its "Z", and it starts the next
// frame's conversions only after that "Z" has left the transmitter (every
// byte waits for an empty FIFO). So the conversions made since the last
// frame ended belong to the frame whose end arrives next, whose counter is
// read from its first bytes, binary or ASCII, on either line. Conversions
// not followed by a whole frame (the run ended first) are written at the end
// with the frame left empty.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/sensor_model.h"

namespace sim {

class Truth_writer {
  public:
    // Rows go to `out` as they are settled; the header first.
    explicit Truth_writer(std::FILE* out);
    static const char* header();

    void conversion(const Conversion& c);
    // A byte of `uart` arriving at the line's far end.
    void byte(int uart, uint8_t b);
    // Writes what is still waiting for its frame.
    void finish();
    // False once a write failed.
    bool good() const { return good_; }

  private:
    // A frame's shape, binary and ASCII followed side by side until one ends
    // with its "Z" or both are broken.
    struct Frame_reader {
        size_t at = 0; // bytes of the frame so far; 0: waiting for "A"
        bool binary = false, ascii = false;
        unsigned counter = 0, ascii_counter = 0;
        int ascii_field = 0; // 0 the counter, then each value
        size_t ascii_digits = 0;
        // The counter once a frame ends with this byte.
        std::optional<unsigned> take(uint8_t b);
    };

    void write(const Conversion& c, const std::string& frame);

    std::FILE* out_;
    bool good_ = true;
    std::vector<Conversion> waiting_;
    std::array<Frame_reader, 2> readers_;
};

} // namespace sim
