// Legacy GPIO ports 0 and 1 (IOPIN, IOSET, IODIR, IOCLR; port 1 at +0x10).
//
// A pin's level is its output latch where IODIR has a 1 and the outside
// world's drive elsewhere; an input nobody drives reads 0. Every change of a
// level as the outside world sees it is a `pin` event, whatever caused it (a
// latch write on an output, a direction change, an external drive, a reset).
// Left out: the pin functions chosen by PINSEL (a pin given to a UART or the
// A/D still reads through IOPIN as GPIO would), the fast GPIO registers,
// pull-ups. Reading IOSET gives the output latch, as on the chip; writing
// IOPIN is refused as not modelled.
#include <bit>

#include "sim/devices.h"

namespace sim {
namespace {

enum : uint32_t { iopin = 0x00, ioset = 0x04, iodir = 0x08, ioclr = 0x0C, port_stride = 0x10 };

constexpr Reg_info gpio_registers[] = {
    {0x00, 4, "IOPIN0"}, {0x04, 4, "IOSET0"},
    {0x08, 4, "IODIR0"}, {0x0C, 4, "IOCLR0", Access::write_only},
    {0x10, 4, "IOPIN1"}, {0x14, 4, "IOSET1"},
    {0x18, 4, "IODIR1"}, {0x1C, 4, "IOCLR1", Access::write_only},
};

} // namespace

std::span<const Reg_info> Gpio::registers() const {
    return gpio_registers;
}

void Gpio::reset() {
    // Outputs fall back to inputs: the levels the world sees may change.
    for (int port = 0; port < 2; ++port) {
        change(port, &dir_[port], 0);
        latch_[port] = 0;
    }
}

uint32_t Gpio::read(uint32_t offset, unsigned) {
    int port = static_cast<int>(offset / port_stride);
    switch (offset % port_stride) {
    case iopin:
        return levels(port);
    case ioset:
        return latch_[port];
    case iodir:
        return dir_[port];
    }
    refuse("no such register");
}

void Gpio::write(uint32_t offset, unsigned, uint32_t value) {
    int port = static_cast<int>(offset / port_stride);
    switch (offset % port_stride) {
    case iopin:
        refuse("writing IOPIN is not modelled; use IOSET and IOCLR", Fault::Kind::unmodelled);
    case ioset:
        change(port, &latch_[port], latch_[port] | value);
        return;
    case iodir:
        change(port, &dir_[port], value);
        return;
    case ioclr:
        change(port, &latch_[port], latch_[port] & ~value);
        return;
    }
    refuse("no such register");
}

bool Gpio::write_changes(uint32_t offset, uint32_t value) const {
    int port = static_cast<int>(offset / port_stride);
    switch (offset % port_stride) {
    case ioset:
        return (latch_[port] | value) != latch_[port];
    case iodir:
        return value != dir_[port];
    case ioclr:
        return (latch_[port] & ~value) != latch_[port];
    }
    return true;
}

void Gpio::drive(int port, int pin, bool level) {
    uint32_t bit = 1u << pin;
    change(port, &input_[port], level ? input_[port] | bit : input_[port] & ~bit);
}

// Sets one of the port's fields and records each pin whose level moved.
void Gpio::change(int port, uint32_t* field, uint32_t value) {
    uint32_t before = levels(port);
    *field = value;
    uint32_t after = levels(port);
    for (uint32_t moved = before ^ after; moved != 0; moved &= moved - 1) {
        auto pin = static_cast<uint32_t>(std::countr_zero(moved));
        ctx_.record(ctx_.now, Event::Kind::pin, port, pin, (after >> pin) & 1);
    }
    if ((before ^ after) & watched_[port]) {
        for (const Watch& w : watches_) {
            if (w.port == port && ((before ^ after) & w.bit)) {
                w.call((after & w.bit) != 0);
            }
        }
    }
}

void Gpio::watch(int port, int pin, std::function<void(bool level)> watcher) {
    watches_.push_back({port, 1u << pin, std::move(watcher)});
    watched_[static_cast<size_t>(port)] |= 1u << pin;
}

} // namespace sim
