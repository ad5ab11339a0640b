// libFuzzer entry point for the frame decoder: the first byte picks format
// and channel count, the rest is the stream, fed in pieces whose sizes come
// from the data too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    using namespace vane::tool;
    if (size == 0) {
        return 0;
    }
    Format format = data[0] & 0x80   ? Format::ascii
                    : data[0] & 0x40 ? Format::detect
                                     : Format::binary;
    Decoder d(format, (data[0] & 0x0F) % 10);
    std::vector<Frame> frames;
    std::size_t at = 1;
    while (at < size) {
        std::size_t n = 1 + data[at] % 64;
        n = std::min(n, size - at);
        d.feed({data + at, n}, frames);
        at += n;
        if (d.pending() > 256) {
            std::abort();
        }
    }
    d.finish(frames);
    const Decoder_counts& c = d.counts();
    if (c.bytes_in != c.bytes_framed + c.bytes_skipped || c.frames != frames.size() ||
        c.lost < c.gaps) {
        std::abort();
    }
    for (const Frame& f : frames) {
        if (f.count != d.channels() || f.counter >= counter_modulus) {
            std::abort();
        }
        for (unsigned i = 0; i < f.count; ++i) {
            if (f.values[i] > max_value) {
                std::abort();
            }
        }
    }
    return 0;
}
