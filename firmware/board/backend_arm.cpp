// The board build's side of the few operations that cannot be plain register
// accesses.
#include <cstdint>

#include "board/board.h"

// The link map's symbol: its address is the sector's.
extern "C" const uint32_t settings_sector[];

namespace vane {

void busy_wait(uint32_t iterations) {
    // volatile keeps the compiler from deleting or shortening the loop.
    // The increment sits in the body: C++20 deprecates using the value of a
    // volatile assignment, which the for-statement's third clause does.
    for (volatile uint32_t k = 0; k < iterations;) {
        k = k + 1;
    }
}

void halt() {
    for (;;) {}
}

void iap_call(IAP entry, uint32_t command[], uint32_t result[]) {
    entry(command, result);
}

uint32_t settings_sector_address() {
    return reinterpret_cast<uintptr_t>(settings_sector);
}

// The board's addresses are the chip's.
uint32_t chip_address(const void* data) {
    return reinterpret_cast<uintptr_t>(data);
}

} // namespace vane
