// Typed access to the chip's memory-mapped registers.
//
// This is the one place where the board build and the host build differ: on the
// board a register is a volatile access at its fixed address; on the host it is
// a call into the simulated chip (board/backend_host.cpp). Nothing else in the
// firmware knows which build it is in.
#pragma once

#include <cstdint>

namespace vane {

#if defined(VANE_HOST)
uint32_t bus_read(uint32_t address, unsigned width);
void bus_write(uint32_t address, unsigned width, uint32_t value);
#endif

// A register of width sizeof(T) at a fixed address. Assignment writes, reading
// the object (or read()) reads; `IOCLR0 = 1u << 21;` is exactly one bus write.
template <typename T> struct Reg {
    uint32_t address;

    // Registers are copied into tables (a UART's set, a range pin's write);
    // assigning one register object to another is refused below, so that it
    // can never quietly retarget one instead of writing it.
    constexpr explicit Reg(uint32_t at) : address(at) {}
    constexpr Reg(const Reg&) = default;

    T read() const {
#if defined(VANE_HOST)
        return static_cast<T>(bus_read(address, sizeof(T)));
#else
        return *reinterpret_cast<volatile T*>(address);
#endif
    }
    void write(T value) const {
#if defined(VANE_HOST)
        bus_write(address, sizeof(T), value);
#else
        *reinterpret_cast<volatile T*>(address) = value;
#endif
    }
    operator T() const {
        return read();
    }
    void operator=(T value) const {
        write(value);
    }
    Reg& operator=(const Reg&) = delete;
};

} // namespace vane
