// The debugger's view of the board's memory (emu/memory_view.h). Accesses
// wider than a register are split the way the chip's bus answers them.
#include "emu/memory_view.h"

#include <algorithm>

namespace emu {

// The window holding `address`, and how many of `length` bytes from it lie inside.
const sim::Window* Memory_view::window_at(uint32_t address, size_t length, size_t& inside) const {
    for (const sim::Window& w : chip_.windows()) {
        if (address - w.base < w.size) {
            inside = std::min<size_t>(length, w.size - (address - w.base));
            return &w;
        }
    }
    return nullptr;
}

uint8_t* Memory_view::plain_memory(const sim::Window& w, uint32_t address) {
    switch (w.kind) {
    case sim::Window::Kind::flash:
        return flash_ + address;
    case sim::Window::Kind::ram:
        return &ram_[address - sim::ram_base];
    case sim::Window::Kind::boot_rom:
        return &boot_rom_[address - w.base];
    case sim::Window::Kind::peripheral:
        break;
    }
    return nullptr;
}

// The widest access that the address's alignment and `length` allow. A
// register narrower than that answers in the low bytes, the rest zero,
// as on the chip's bus; a write to one must leave those bytes zero.
unsigned Memory_view::access_width(uint32_t address, size_t length) {
    return address % 4 == 0 && length >= 4 ? 4 : address % 2 == 0 && length >= 2 ? 2 : 1;
}

size_t Memory_view::read(uint32_t address, uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        uint32_t at = address + static_cast<uint32_t>(done);
        size_t n = 0;
        const sim::Window* w = window_at(at, length - done, n);
        if (!w || at < address) {
            break;
        }
        if (uint8_t* plain = plain_memory(*w, at)) {
            std::copy(plain, plain + n, out + done);
        } else if (!(n = read_register(at, out + done, n))) {
            break;
        }
        done += n;
    }
    return done;
}

size_t Memory_view::read_register(uint32_t address, uint8_t* out, size_t length) {
    unsigned width = access_width(address, length);
    for (unsigned w = width; w >= 1; w /= 2) {
        try {
            uint32_t value = chip_.debug_read(address, w);
            for (unsigned i = 0; i < width; ++i) {
                out[i] = i < w ? static_cast<uint8_t>(value >> (8 * i)) : 0;
            }
            return width;
        } catch (const sim::Fault&) {}
    }
    return 0;
}

bool Memory_view::write(uint32_t address, const uint8_t* data, size_t length) {
    for (size_t done = 0; done < length;) {
        uint32_t at = address + static_cast<uint32_t>(done);
        size_t n = 0;
        const sim::Window* w = window_at(at, length - done, n);
        if (!w || at < address || w->kind == sim::Window::Kind::flash ||
            w->kind == sim::Window::Kind::boot_rom) {
            return false;
        }
        if (uint8_t* plain = plain_memory(*w, at)) {
            std::copy(data + done, data + done + n, plain);
        } else if (!(n = write_register(at, data + done, n))) {
            return false;
        }
        done += n;
    }
    return true;
}

size_t Memory_view::write_register(uint32_t address, const uint8_t* data, size_t length) {
    unsigned width = access_width(address, length);
    uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        value |= static_cast<uint32_t>(data[i]) << (8 * i);
    }
    for (unsigned w = width; w >= 1; w /= 2) {
        if (w < 4 && (value >> (8 * w)) != 0) {
            continue;
        }
        try {
            chip_.debug_write(address, w, value);
            return width;
        } catch (const sim::Fault&) {}
    }
    return 0;
}

} // namespace emu
