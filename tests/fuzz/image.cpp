// The emulator's image loader (ELF, Intel HEX, raw binary) under libFuzzer:
// any bytes give an image that fits the flash, or one error line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "emu/board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string error;
    auto image = emu::parse_image(std::vector<uint8_t>(data, data + size), error);
    if (!image) {
        if (error.empty() || error.find('\n') != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    if (image->bytes.empty() || image->bytes.size() > sim::flash_size) {
        std::abort();
    }
    emu::vector_sum(*image);
    return 0;
}
