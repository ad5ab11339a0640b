// The build's version and git revision (written at build time by
// cmake/version.cmake), for the programs' --version.
#pragma once

#include <string>

namespace vane {

const char* version();  // the project's version, e.g. "1.0.0"
const char* revision(); // `git describe` of the tree built, or "unknown"

// "PROGRAM VERSION (git REVISION)"
inline std::string version_line(const std::string& program) {
    return program + " " + version() + " (git " + revision() + ")";
}

} // namespace vane
