// The small formatted-output routine behind every message, menu line and ASCII
// number: %c %s %d %i %u %x, an optional fill ('0' or ' ') with a one-digit
// width, and CR before every LF it emits.
#pragma once

namespace vane {

using putcharfunc_t = int (*)(int c);

void rprintf_devopen(putcharfunc_t put);
void rprintf(const char* format, ...);

} // namespace vane
