// The settings sector as plain memory: its first word is read straight from
// flash; writing goes through the boot ROM's routine (iap_call).
#include "board/board.h"

namespace vane {

uint32_t read_settings_sector_word() {
    return settings_sector_word;
}

} // namespace vane
