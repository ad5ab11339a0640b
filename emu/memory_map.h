// The board's memory as the CPU engine maps it, window by window from the
// chip's one address map (sim::Chip::windows): RAM and the boot ROM page as
// host arrays kept here, flash as the chip's own array (mapped again
// whenever that array moves), and the peripheral windows with no storage,
// where every access reaches the board's hooks and the chip. RAM comes up
// filled with a pattern, which the stack's high-water mark reads back; the
// boot ROM page holds the IAP entry alone (emu/boot_rom.h). An access no
// window allows is named here for the fault it makes. Left out: what
// the chip does not model (the vectors remapped to RAM or the boot ROM, an
// external bus); a window of another size than the board's is refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "emu/cpu_engine.h"
#include "sim/chip.h"

namespace emu {

// Whether `length` bytes from `address` lie in RAM.
inline bool ram_range(uint32_t address, uint32_t length) {
    return address >= sim::ram_base && length <= sim::ram_size &&
           address - sim::ram_base <= sim::ram_size - length;
}

class Memory_map {
  public:
    using Ram = std::array<uint8_t, sim::ram_size>;
    using Boot_rom = std::array<uint8_t, sim::boot_rom_size>;

    // RAM at power-up, and so the stack never used.
    static constexpr uint32_t pattern = 0xA5A5A5A5;

    explicit Memory_map(sim::Chip& chip) : chip_(chip) {}

    // Maps every window of the chip into a new engine, RAM as at power-up.
    // Throws std::logic_error when a window is not the board's.
    void map(Cpu_engine& cpu);
    // Before a run: the chip's flash array may have moved since it was mapped.
    void follow_flash(Cpu_engine& cpu) {
        if (chip_.flash().data() != flash_) {
            map_flash(cpu);
        }
    }
    // The engine is gone: nothing is mapped.
    void unmap() { flash_ = nullptr; }

    // Flash as the engine runs it.
    std::span<const uint8_t> flash() const { return {flash_, sim::flash_size}; }
    // The same pointer, for a view that must follow the mapping.
    uint8_t* const& mapped_flash() const { return flash_; }
    Ram& ram() { return ram_; }
    const Ram& ram() const { return ram_; }
    Boot_rom& boot_rom() { return boot_rom_; }
    // `length` bytes of RAM from `address` into `out`; false, with nothing
    // read, when they are not all RAM.
    bool read_ram(uint32_t address, uint8_t* out, uint32_t length) const;

    // An access no window allows, as the fault says it: "what at ADDRESS
    // (SIZE bytes)", a fetch without its size.
    static std::string refusal(Cpu_access kind, uint32_t address, unsigned size);
    static bool fetch(Cpu_access kind);

  private:
    void map_flash(Cpu_engine& cpu);
    void map_ram(Cpu_engine& cpu, const sim::Window& w);
    void map_boot_rom(Cpu_engine& cpu, const sim::Window& w);

    sim::Chip& chip_;
    uint8_t* flash_ = nullptr;
    Ram ram_{};
    Boot_rom boot_rom_{};
};

} // namespace emu
