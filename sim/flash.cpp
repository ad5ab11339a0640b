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
// Time: the data sheet's figures, whatever the clock argument says (it is not
// checked): an erase takes 400 ms (one sector or several), a copy 1 ms per
// 256 bytes; prepare and the refusals take no time. The CPU waits inside the
// call meanwhile; the peripherals run on.
//
// A power cut during an erase or a copy leaves it part done. The chip's
// manual says only that flash is written in 16-byte lines (one ECC byte
// each) and erased a sector at a time; the model built on that:
// - erase: every cell of the sectors erases at once, each bit at its own
//   moment in the 400 ms; a bit at 0 reads 1 once the erase has run past that
//   bit's moment (a fixed pseudo-random fraction of the time per bit address);
// - copy: the lines are programmed one after another in address order, each
//   taking an equal share of the time; the lines before the one in progress
//   hold the new data, those after it their old bytes, and in the line in
//   progress each bit the data clears reads 0 once that line has run past
//   that bit's moment. ECC is not modelled: a part-programmed line reads raw.
// The order of the copy checks (addresses, count, mapping, preparation) is our
// choice; the chip's manual lists the codes but not their precedence.
#include <algorithm>

#include "common/hex.h"
#include "sim/devices.h"
#include "sim/flash_map.h"

namespace sim {
namespace {

using namespace iap_status;

constexpr uint32_t copy_alignment = 256;
constexpr uint32_t line_size = 16;
constexpr uint64_t erase_cycles = pclk_hz * 400 / 1000;
constexpr uint64_t copy_cycles_per_256 = pclk_hz / 1000;

// A bit's moment in an erase or a line's programming, as a fraction of it.
double moment(uint32_t address, unsigned bit) {
    uint64_t z = (static_cast<uint64_t>(address) << 3 | bit) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
}

// The bits of the byte at `address` whose moment has come by `done`.
uint8_t bits_done(uint32_t address, double done) {
    uint8_t mask = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (moment(address, bit) < done) {
            mask = static_cast<uint8_t>(mask | 1u << bit);
        }
    }
    return mask;
}
constexpr uint32_t copy_counts[] = {256, 512, 1024, 4096};

enum : uint32_t { prepare_sectors = 50, copy_ram_to_flash = 51, erase_sectors = 52 };
constexpr uint32_t first_unmodelled_command = 53, last_unmodelled_command = 57;

} // namespace

Flash::Flash(const Context& context) : ctx_(context), bytes_(flash_size, 0xFF) {}

uint32_t Flash::read(uint32_t address, unsigned width) const {
    uint32_t value = 0;
    for (unsigned i = width; i-- > 0;) {
        value = value << 8 | bytes_[address + i];
    }
    return value;
}

Flash::Call Flash::iap(const std::array<uint32_t, 5>& command, const Chip::RamReader& ram,
                       uint64_t power_cut) {
    power_cut_ = power_cut;
    end_ = ctx_.now;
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
    return {result, end_};
}

double Flash::progress(uint64_t cycles) {
    uint64_t start = ctx_.now;
    end_ = start + cycles;
    if (power_cut_ < start || power_cut_ >= end_) {
        return 1.0;
    }
    end_ = power_cut_;
    return static_cast<double>(power_cut_ - start) / static_cast<double>(cycles);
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
    double done = progress(erase_cycles);
    for (uint32_t a = sector_start(first); a < sector_start(last + 1); ++a) {
        bytes_[a] = done >= 1.0 ? 0xFF : static_cast<uint8_t>(bytes_[a] | bits_done(a, done));
    }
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
    double lines = progress(count / 256 * copy_cycles_per_256) * (count / line_size);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t& cell = bytes_[to + i];
        if (data[i] & ~cell) {
            if (raised++ == 0) {
                first_raised = to + i;
            }
        }
        double line_done = lines - static_cast<double>(i / line_size);
        uint8_t programmed = line_done >= 1.0  ? 0xFF
                             : line_done > 0.0 ? bits_done(to + i, line_done)
                                               : 0;
        cell &= static_cast<uint8_t>(data[i] | ~programmed);
    }
    changed(to, count);
    if (raised != 0) {
        ctx_.fault("IAP copy to " + vane::hex_short(to) +
                   " asks to raise programmed bits back to 1 in " + std::to_string(raised) +
                   " bytes (first at " + vane::hex_short(first_raised) +
                   "); flash keeps the AND; erase the sector first");
    }
    for (uint32_t s = first; s <= last; ++s) {
        prepared_.reset(s);
    }
    return cmd_success;
}

} // namespace sim
