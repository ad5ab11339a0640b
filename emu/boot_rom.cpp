// The boot ROM's IAP entry on the CPU's side (emu/boot_rom.h).
#include "emu/boot_rom.h"

#include <stdexcept>

#include "emu/internal.h"
#include "emu/memory_map.h"

namespace emu::boot_rom {

namespace {

using internal::hex;

constexpr uint32_t copy_command = 51; // copy RAM to flash

uint32_t load32(const uint8_t* p) {
    return internal::load_le(p, 4);
}

} // namespace

void fill(std::array<uint8_t, sim::boot_rom_size>& page, uint32_t base) {
    if (iap_code - base >= page.size()) {
        throw std::logic_error("emu: the IAP entry is not in the chip's boot ROM page");
    }
    page.fill(0);
    page[iap_code - base] = 0x70; // bx lr
    page[iap_code - base + 1] = 0x47;
}

std::optional<Call> read_call(uint32_t command_at, uint32_t result_at, const Ram& ram,
                              std::span<const uint8_t> flash, std::string& error) {
    const uint8_t* command_bytes = nullptr;
    if (command_at % 4 == 0 && ram_range(command_at, 20)) {
        command_bytes = &ram[command_at - sim::ram_base];
    } else if (command_at % 4 == 0 && command_at <= flash.size() - 20) {
        command_bytes = flash.data() + command_at;
    }
    if (!command_bytes) {
        error =
            "IAP command table at " + hex(command_at) + " is not 5 aligned words in flash or RAM";
        return std::nullopt;
    }
    if (result_at % 4 != 0 || !ram_range(result_at, 8)) {
        error = "IAP result table at " + hex(result_at) + " is not 2 aligned words in RAM";
        return std::nullopt;
    }
    Call call;
    for (size_t i = 0; i < call.command.size(); ++i) {
        call.command[i] = load32(command_bytes + 4 * i);
    }
    call.result_at = result_at;
    return call;
}

void write_result(Ram& ram, uint32_t result_at, const std::array<uint32_t, 2>& result) {
    for (size_t i = 0; i < result.size(); ++i) {
        internal::store_le(&ram[result_at - sim::ram_base + 4 * i], 4, result[i]);
    }
}

std::vector<Access> accesses(uint32_t command_at, uint32_t result_at, const Ram& ram) {
    std::vector<Access> touched = {{command_at, 20, false}, {result_at, 8, true}};
    if (ram_range(command_at, 20) && load32(&ram[command_at - sim::ram_base]) == copy_command) {
        uint32_t source = load32(&ram[command_at - sim::ram_base + 8]);
        uint32_t length = load32(&ram[command_at - sim::ram_base + 12]);
        touched.push_back({source, length, false});
    }
    return touched;
}

} // namespace emu::boot_rom
