// Unsigned division for the board build. The core has no divide instruction,
// so the compiler calls these two for every / and % on unsigned values (the
// formatter's digits, set_flags' period). libgcc's versions are unrolled for
// speed and take some 300 bytes with their state-change veneers; a plain
// shift-and-subtract loop does the same work in a tenth of that, fast enough
// for numbers that are printed or a period set once per menu exit.
#include <cstdint>

// The quotient in the low word and the remainder in the high word: the
// run-time ABI returns them in r0 and r1, which is where a 64-bit result goes.
// A zero divisor answers all ones, as libgcc's does; nothing in the firmware
// divides by zero (set_flags tests for it).
extern "C" uint64_t __aeabi_uidivmod(uint32_t dividend, uint32_t divisor) {
    if (divisor == 0) {
        return UINT32_MAX;
    }
    uint32_t quotient = 0;
    uint32_t bit = 1;
    while (divisor < dividend && (divisor & 0x80000000u) == 0) {
        divisor <<= 1;
        bit <<= 1;
    }
    while (bit != 0) {
        if (dividend >= divisor) {
            dividend -= divisor;
            quotient |= bit;
        }
        divisor >>= 1;
        bit >>= 1;
    }
    return (static_cast<uint64_t>(dividend) << 32) | quotient;
}

extern "C" uint32_t __aeabi_uidiv(uint32_t dividend, uint32_t divisor) {
    return static_cast<uint32_t>(__aeabi_uidivmod(dividend, divisor));
}
