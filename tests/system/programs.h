// The small hand-written test programs (fixtures/programs.S) as the build
// leaves them, one file per form: "elf", "bin" or "hex".
#pragma once

#include <string>

inline std::string programs_file(const char* extension) {
    return std::string(VANE_FIXTURES) + "/programs." + extension;
}
