// The board's memory mapped into the CPU engine (emu/memory_map.h).
#include "emu/memory_map.h"

#include <cstring>
#include <stdexcept>

#include "emu/boot_rom.h"
#include "emu/internal.h"

namespace emu {

namespace {

// Supplies the opening words of refusal()'s message. With no default in the switch, `other` and a
// value outside the enumerators both reach the general phrase at the end.
const char* access_name(Cpu_access kind) {
    switch (kind) {
    case Cpu_access::read_unmapped:
        return "read of unmapped memory";
    case Cpu_access::write_unmapped:
        return "write to unmapped memory";
    case Cpu_access::fetch_unmapped:
        return "fetch from unmapped memory";
    case Cpu_access::write_protected:
        return "write to read-only memory";
    case Cpu_access::read_protected:
        return "read of unreadable memory";
    case Cpu_access::fetch_protected:
        return "fetch outside flash";
    case Cpu_access::other:
        break;
    }
    return "invalid memory access";
}

} // namespace

// Until this has mapped a flash window, flash_ stays null and flash() must not be read.
void Memory_map::map(Cpu_engine& cpu) {
    for (const sim::Window& w : chip_.windows()) {
        switch (w.kind) {
        case sim::Window::Kind::flash:
            map_flash(cpu);
            break;
        case sim::Window::Kind::ram:
            map_ram(cpu, w);
            break;
        case sim::Window::Kind::boot_rom:
            map_boot_rom(cpu, w);
            break;
        case sim::Window::Kind::peripheral:
            cpu.map_peripherals(w.base, w.size);
            break;
        }
    }
}

void Memory_map::map_ram(Cpu_engine& cpu, const sim::Window& w) {
    // The base matters as well as the size, because read_ram() finds its bytes by subtracting
    // sim::ram_base, not w.base.
    if (w.base != sim::ram_base || w.size != ram_.size()) {
        throw std::logic_error("emu: the chip's RAM is not 32 kB at 0x40000000");
    }
    // Each mapping overwrites the whole array, so RAM contents do not survive a move to a new
    // engine. The four pattern bytes are equal, so host byte order does not matter.
    for (size_t i = 0; i < ram_.size(); i += 4) {
        std::memcpy(&ram_[i], &pattern, 4);
    }
    cpu.map_ram(w.base, ram_);
}

// The boot ROM's IAP entry: the board's hook does the work, then `bx lr` returns.
void Memory_map::map_boot_rom(Cpu_engine& cpu, const sim::Window& w) {
    if (w.size != boot_rom_.size()) {
        throw std::logic_error("emu: the chip's boot ROM page is not 4 kB");
    }
    boot_rom::fill(boot_rom_, w.base);
    cpu.map_rom(w.base, boot_rom_);
}

void Memory_map::map_flash(Cpu_engine& cpu) {
    auto& flash = chip_.flash();
    // flash() builds its span from the fixed sim::flash_size, so an array of another size would
    // make that length wrong.
    if (flash.size() != sim::flash_size) {
        throw std::logic_error("emu: the chip's flash is not 512 kB");
    }
    // follow_flash() compares against this pointer; left stale, it would map flash again before
    // every run.
    flash_ = flash.data();
    cpu.map_flash(flash);
}

bool Memory_map::read_ram(uint32_t address, uint8_t* out, uint32_t length) const {
    // The whole range must fit: 4 bytes at 0x40007FFE start at offset 32766, past the last allowed
    // 32764, so nothing is copied.
    if (!ram_range(address, length)) {
        return false;
    }
    std::memcpy(out, &ram_[address - sim::ram_base], length);
    return true;
}

bool Memory_map::fetch(Cpu_access kind) {
    return kind == Cpu_access::fetch_unmapped || kind == Cpu_access::fetch_protected;
}

std::string Memory_map::refusal(Cpu_access kind, uint32_t address, unsigned size) {
    std::string what = std::string(access_name(kind)) + " at " + internal::hex(address);
    // A 2-byte unmapped read ends in "(2 bytes)"; a fetch of either kind stops after the address.
    if (!fetch(kind)) {
        what += " (" + std::to_string(size) + " bytes)";
    }
    return what;
}

} // namespace emu
