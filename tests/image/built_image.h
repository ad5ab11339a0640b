// What the image tests read from the board build: its files, its symbol
// table, and tool output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vane::image_test {

inline const std::string image_dir = VANE_IMAGE_DIR;

// What a command prints on its standard output.
inline std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
        out.append(buffer, n);
    }
    return out;
}

struct Symbol {
    uint32_t value;
    char type; // as nm prints it: 'T' code, 'A' absolute, ...
};

inline std::map<std::string, Symbol> symbols(const std::string& elf) {
    std::map<std::string, Symbol> table;
    std::istringstream lines(run(std::string(VANE_NM) + " " + elf));
    // Debugging symbols ('N', some without a name) are not the image's.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string value, type, name;
        if (fields >> value >> type >> name && type != "N") {
            table[name] = {static_cast<uint32_t>(std::stoul(value, nullptr, 16)), type[0]};
        }
    }
    return table;
}

} // namespace vane::image_test
