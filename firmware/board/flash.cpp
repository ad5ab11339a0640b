// The settings sector and the boot ROM's flash protocol: its first word is
// read straight from flash; it is rewritten by the boot ROM's in-application
// programming routine, called as the chip's manual describes (prepare, erase,
// prepare, copy), with the clock it needs for its flash timing.
#include "board/board.h"

namespace vane {

IAP iap_entry;
uint32_t command[5];
uint32_t result[2];

namespace {

constexpr uint32_t iap_prepare = 50;
constexpr uint32_t iap_copy = 51;
constexpr uint32_t iap_erase = 52;
// The settings sector's number among the chip's flash sectors.
constexpr uint32_t settings_sector = 26;
constexpr uint32_t clock_khz = pclk_hz / 1000;

void call(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3 = 0, uint32_t p4 = 0) {
    command[0] = code;
    command[1] = p1;
    command[2] = p2;
    command[3] = p3;
    command[4] = p4;
    iap_call(iap_entry, command, result);
}

} // namespace

uint32_t read_settings_sector_word() {
    return Reg<uint32_t>{settings_sector_address()};
}

// Statuses are not examined: a failed step leaves a sector the next start-up
// either reads as a valid word or, erased, replaces with the default.
void write_settings_sector(const uint8_t (&block)[settings_block_size]) {
    iap_entry = reinterpret_cast<IAP>(iap_address);
    call(iap_prepare, settings_sector, settings_sector);
    call(iap_erase, settings_sector, settings_sector, clock_khz);
    call(iap_prepare, settings_sector, settings_sector);
    call(iap_copy, settings_sector_address(), chip_address(block), sizeof block, clock_khz);
}

} // namespace vane
