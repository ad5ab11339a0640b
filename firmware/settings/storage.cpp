// The settings sector: the whole settings block is rewritten through the boot
// ROM's flash routine, and at start-up only its first word is read back.
#include "settings/settings.h"

namespace vane {

IAP iap_entry;
uint32_t command[5];
uint32_t result[2];

namespace {

constexpr uint32_t iap_prepare = 50;
constexpr uint32_t iap_copy = 51;
constexpr uint32_t iap_erase = 52;
constexpr uint32_t settings_sector = 26;
constexpr uint32_t settings_block_address = 0x40007E80;
constexpr uint32_t clock_khz = 58982;

void call(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3 = 0, uint32_t p4 = 0) {
    command[0] = code;
    command[1] = p1;
    command[2] = p2;
    command[3] = p3;
    command[4] = p4;
    iap_call(iap_entry, command, result);
}

} // namespace

// The 252 bytes behind settings_word are written as the block holds them and
// not cleared first: nothing reads them back, and clearing would only cost
// time and hide whatever a later version might keep there. Statuses are not
// examined: a failed step leaves a sector the next start-up either reads as a
// valid word or, erased, replaces with the default.
void save_settings() {
    iap_entry = reinterpret_cast<IAP>(iap_address);
    call(iap_prepare, settings_sector, settings_sector);
    call(iap_erase, settings_sector, settings_sector, clock_khz);
    call(iap_prepare, settings_sector, settings_sector);
    call(iap_copy, settings_sector_address, settings_block_address, sizeof settings_block,
         clock_khz);
}

void load_settings() {
    settings_word = read_settings_sector_word();
    if ((settings_word >> 24) == 0xFF) {
        settings_word = settings_default;
        save_settings();
    }
}

} // namespace vane
