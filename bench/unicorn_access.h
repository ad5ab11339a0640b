// What a guest memory access costs on bare Unicorn, which decides how the
// emulator maps the board's RAM (docs/design.md, "RAM stores").
#pragma once

namespace bench {

// Prints ns per load and per store for RAM mapped as memory and for RAM
// behind memory-mapped callbacks, each the median of five timed runs.
void print_unicorn_access();

} // namespace bench
