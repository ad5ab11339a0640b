// The settings sector: the whole settings block is rewritten through the boot
// ROM's flash routine, and at start-up only its first word is read back.
#include "settings/settings.h"

namespace vane {

// The 252 bytes behind settings_word are written as the block holds them and
// not cleared first: nothing reads them back, and clearing would only cost
// time and hide whatever a later version might keep there.
void save_settings() {
    write_settings_sector(settings_block);
}

void load_settings() {
    settings_word = read_settings_sector_word();
    if ((settings_word >> 24) == 0xFF) {
        settings_word = settings_default;
        save_settings();
    }
}

} // namespace vane
