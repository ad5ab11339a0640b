// The board's memory as a debugger sees it (Board::read_memory and
// write_memory, for vane-emu's GDB stub): flash, RAM and the boot ROM page
// straight from the host arrays the CPU runs on, the peripheral registers
// through the chip's debug access, which has the effect a firmware access
// would. Writes reach RAM and registers only: flash changes only through the
// boot ROM, as on the chip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/chip.h"

namespace emu {

class Memory_view {
  public:
    // `flash` is the array the CPU engine has mapped, which may move.
    Memory_view(sim::Chip& chip, uint8_t* const& flash, std::array<uint8_t, sim::ram_size>& ram,
                std::array<uint8_t, sim::boot_rom_size>& boot_rom)
        : chip_(chip), flash_(flash), ram_(ram), boot_rom_(boot_rom) {}

    // How many bytes from `address` on could be read, into `out`.
    size_t read(uint32_t address, uint8_t* out, size_t length);
    // False when any byte lies outside RAM and the registers, or a register
    // refuses the write (what came before it is written).
    bool write(uint32_t address, const uint8_t* data, size_t length);

  private:
    const sim::Window* window_at(uint32_t address, size_t length, size_t& inside) const;
    uint8_t* plain_memory(const sim::Window& w, uint32_t address);
    static unsigned access_width(uint32_t address, size_t length);
    size_t read_register(uint32_t address, uint8_t* out, size_t length);
    size_t write_register(uint32_t address, const uint8_t* data, size_t length);

    sim::Chip& chip_;
    uint8_t* const& flash_;
    std::array<uint8_t, sim::ram_size>& ram_;
    std::array<uint8_t, sim::boot_rom_size>& boot_rom_;
};

} // namespace emu
