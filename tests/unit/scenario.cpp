// Bringing the board up for a scenario test the way main does, up to the
// settings applied.
#include "unit/scenario.h"

#include "board/board.h"
#include "rprintf.h"
#include "settings/settings.h"

namespace test {

void board_up(uint32_t word) {
    vane::Initialize();
    vane::rprintf_devopen(vane::put_char_sink);
    vane::setup_uart0(115200);
    vane::setup_uart1(115200, 0);
    vane::settings_word = word;
    vane::set_flags();
}

} // namespace test
