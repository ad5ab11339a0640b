// The 512 kB flash and the boot ROM's IAP routine that programs it.
//
// The sector map is in flash_map.h. Erased flash reads 0xFF.
//
// IAP commands modelled: 50 prepare, 52 erase, 51 copy RAM to flash. A
// prepare lasts until an erase or copy that covers the sector uses it up.
// Programming can only clear bits (flash &= data); a copy that would raise a
// programmed bit is a firmware error, recorded as a fault, and the flash keeps
// what the chip would leave (the AND). Other IAP commands the chip has (53-57:
// blank check, part id, boot version, compare, reinvoke ISP) are refused as
// not modelled; any other code gets INVALID_COMMAND, as on the chip.
//
// Caveat: the routine takes no time here (the chip needs about a millisecond
// per copy and hundreds per erase), and the clock argument is not checked.
// The order of the copy checks (addresses, count, mapping, preparation) is our
// choice; the chip's manual lists the codes but not their precedence.
#include <algorithm>
#include <cstdio>

#include "sim/devices.h"
#include "sim/flash_map.h"

namespace sim {
namespace {

using namespace iap_status;

constexpr uint32_t copy_alignment = 256;
constexpr uint32_t copy_counts[] = {256, 512, 1024, 4096};

enum : uint32_t { prepare_sectors = 50, copy_ram_to_flash = 51, erase_sectors = 52 };
constexpr uint32_t first_unmodelled_command = 53, last_unmodelled_command = 57;

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

} // namespace

Flash::Flash(const Context& context) : ctx_(context), bytes_(flash_size, 0xFF) {}

uint32_t Flash::read(uint32_t address, unsigned width) const {
    uint32_t value = 0;
    for (unsigned i = width; i-- > 0;) {
        value = value << 8 | bytes_[address + i];
    }
    return value;
}

std::array<uint32_t, 2> Flash::iap(const std::array<uint32_t, 5>& command,
                                   const Chip::RamReader& ram) {
    uint32_t code = command[0];
    if (code >= first_unmodelled_command && code <= last_unmodelled_command) {
        refuse("IAP command " + std::to_string(code) + " is not modelled", Fault::Kind::unmodelled);
    }
    uint32_t status = invalid_command;
    switch (code) {
    case prepare_sectors:
        status = prepare(command[1], command[2]);
        break;
    case erase_sectors:
        status = erase(command[1], command[2]);
        break;
    case copy_ram_to_flash:
        status = copy(command[1], command[2], command[3], ram);
        break;
    }
    std::array<uint32_t, 2> result{status, 0};
    Event event;
    event.cycle = ctx_.now;
    event.kind = Event::Kind::iap;
    std::copy(command.begin(), command.end(), event.words.begin());
    std::copy(result.begin(), result.end(), event.words.begin() + 5);
    ctx_.trace.record(std::move(event));
    return result;
}

void Flash::changed(uint32_t address, uint32_t length) {
    if (on_change) {
        on_change(address, length);
    }
}

uint32_t Flash::prepare(uint32_t first, uint32_t last) {
    if (first > last || last >= sector_count) {
        return invalid_sector;
    }
    for (uint32_t s = first; s <= last; ++s) {
        prepared_.set(s);
    }
    return cmd_success;
}

uint32_t Flash::erase(uint32_t first, uint32_t last) {
    if (first > last || last >= sector_count) {
        return invalid_sector;
    }
    for (uint32_t s = first; s <= last; ++s) {
        if (!prepared_.test(s)) {
            return sector_not_prepared;
        }
    }
    std::fill(bytes_.begin() + sector_start(first), bytes_.begin() + sector_start(last + 1), 0xFF);
    changed(sector_start(first), sector_start(last + 1) - sector_start(first));
    for (uint32_t s = first; s <= last; ++s) {
        prepared_.reset(s);
    }
    return cmd_success;
}

uint32_t Flash::copy(uint32_t to, uint32_t from, uint32_t count, const Chip::RamReader& ram) {
    if (to % copy_alignment != 0) {
        return dst_addr_error;
    }
    if (from % 4 != 0) {
        return src_addr_error;
    }
    if (std::find(std::begin(copy_counts), std::end(copy_counts), count) == std::end(copy_counts)) {
        return count_error;
    }
    if (to >= boot_block || boot_block - to < count) {
        return dst_addr_not_mapped;
    }
    std::vector<uint8_t> data(count);
    if (!ram || !ram(from, data.data(), count)) {
        return src_addr_not_mapped;
    }
    uint32_t first = sector_of(to), last = sector_of(to + count - 1);
    for (uint32_t s = first; s <= last; ++s) {
        if (!prepared_.test(s)) {
            return sector_not_prepared;
        }
    }
    uint32_t raised = 0;
    uint32_t first_raised = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t& cell = bytes_[to + i];
        if (data[i] & ~cell) {
            if (raised++ == 0) {
                first_raised = to + i;
            }
        }
        cell &= data[i];
    }
    changed(to, count);
    if (raised != 0) {
        ctx_.fault("IAP copy to " + hex(to) + " asks to raise programmed bits back to 1 in " +
                   std::to_string(raised) + " bytes (first at " + hex(first_raised) +
                   "); flash keeps the AND; erase the sector first");
    }
    for (uint32_t s = first; s <= last; ++s) {
        prepared_.reset(s);
    }
    return cmd_success;
}

} // namespace sim
