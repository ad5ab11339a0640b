// The chip's boot ROM as the emulated CPU meets it. Of its code only the IAP
// entry is modelled: the page the CPU maps holds a `bx lr` there and zeros
// elsewhere, and the board does the call's work (sim::Chip::iap) when the
// CPU reaches the entry, then lets the `bx lr` return. This part marshals
// the call the way the ROM does: the command table read from flash or RAM,
// the result table written to RAM, and which memory the call touches, so
// that a debugger's watchpoint there stops the CPU at the entry. The serial
// boot loader (sim::Boot_loader) runs instead of the CPU; the board hands
// the CPU over when its Go starts code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/chip.h"

namespace emu::boot_rom {

// The entry's first instruction.
inline constexpr uint32_t iap_code = sim::iap_entry & ~1u;

// Fills the page the CPU maps at `base`; throws std::logic_error when the
// chip's IAP entry is not inside it.
void fill(std::array<uint8_t, sim::boot_rom_size>& page, uint32_t base);

using Ram = std::array<uint8_t, sim::ram_size>;

// An IAP call as the firmware made it: r0 the command table, r1 the result's.
struct Call {
    std::array<uint32_t, 5> command{};
    uint32_t result_at = 0;
};
// The call's tables, or nothing with `error` the fault's text: the ROM reads
// the command from flash or RAM and writes the result only to RAM.
std::optional<Call> read_call(uint32_t command_at, uint32_t result_at, const Ram& ram,
                              std::span<const uint8_t> flash, std::string& error);
void write_result(Ram& ram, uint32_t result_at, const std::array<uint32_t, 2>& result);

// Memory the call reads or writes, in the order the ROM touches it: the
// command table, the result table, and the RAM a flash copy reads.
struct Access {
    uint32_t address;
    uint32_t length;
    bool write;
};
std::vector<Access> accesses(uint32_t command_at, uint32_t result_at, const Ram& ram);

} // namespace emu::boot_rom
