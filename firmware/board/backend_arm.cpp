// The board build's side of the few operations that cannot be plain register
// accesses.
#include "board/board.h"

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

} // namespace vane
