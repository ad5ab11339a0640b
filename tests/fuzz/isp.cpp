// The boot loader's command handler under libFuzzer: the input is what a host
// sends after a handshake, unlocked, so every command and transfer is open to
// it. Whatever it sends, each byte brings a bounded answer, the boot block is
// never written, and flash changes only through Copy and Erase.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sim/flash_map.h"
#include "sim/isp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    sim::Chip chip;
    std::vector<uint8_t> ram(sim::ram_size);
    sim::Isp_handler isp(chip, ram);
    isp.reset();
    std::string_view start = "?Synchronized\r\n14746\r\nA 0\r\nU 23130\r\n";
    for (char c : start) {
        isp.receive(static_cast<uint8_t>(c));
    }
    isp.take_output();
    size_t copies_and_erases = 0;
    std::string line;
    for (std::size_t i = 0; i < size; ++i) {
        isp.receive(data[i]);
        line += static_cast<char>(data[i]);
        if (data[i] == '\n') {
            copies_and_erases += line.find_first_of("CE") != std::string::npos;
            line.clear();
        }
        std::string out = isp.take_output();
        // One input byte brings at most one block of Read Memory (21 lines of
        // 61 characters) and a few short lines besides.
        if (out.size() > 21 * 63 + 64) {
            std::abort();
        }
    }
    const auto& flash = chip.flash();
    bool erased = std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; });
    bool boot_block_erased = std::all_of(flash.begin() + sim::boot_block, flash.end(),
                                         [](uint8_t b) { return b == 0xFF; });
    if (!boot_block_erased || (!erased && copies_and_erases == 0)) {
        std::abort();
    }
    return 0;
}
