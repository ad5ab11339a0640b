// vane-image-check: what a board would be given, checked before it is given.
//   vane-image-check [--overwrite-settings] FILE [OUT.bin]
// FILE (ELF, Intel HEX or raw binary, told apart by content) is read by the
// emulator's own loader and refused as vane-emu refuses it: a file that does
// not decode (a HEX record whose checksum is wrong, a segment outside the
// flash), vectors that do not sum to 0, or bytes reaching the settings sector
// (unless --overwrite-settings). With OUT.bin, the flat image from address 0
// that FILE stands for is written there, so the flashing tool sends exactly
// the bytes the emulator would boot. scripts/flash runs it before lpc21isp.
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/image_file.h"
#include "tools/image/image.h"

namespace {

constexpr const char* usage = "usage: vane-image-check [--overwrite-settings] FILE [OUT.bin]\n";

std::string format_of(const std::vector<uint8_t>& file) {
    if (vane::elf::is_elf(file)) {
        return "ELF";
    }
    return !file.empty() && file[0] == ':' ? "Intel HEX" : "binary";
}

} // namespace

int main(int argc, char** argv) {
    bool overwrite = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--overwrite-settings") == 0) {
            overwrite = true;
        } else if (argv[i][0] == '-' && argv[i][1] != 0) {
            std::cerr << "vane-image-check: unknown option " << argv[i] << "\n" << usage;
            return 2;
        } else {
            paths.emplace_back(argv[i]);
        }
    }
    if (paths.empty() || paths.size() > 2) {
        std::cerr << usage;
        return 2;
    }
    const std::string& path = paths[0];
    try {
        std::vector<uint8_t> file = vane::image::read_file(path);
        std::string format = format_of(file);
        std::string error;
        auto image = vane::parse_image(std::move(file), error);
        if (!image) {
            throw std::runtime_error(error);
        }
        std::string refused = vane::refusal(
            *image, overwrite,
            "pass --overwrite-settings (OVERWRITE_SETTINGS=1 for make flash and scripts/flash)");
        if (!refused.empty()) {
            throw std::runtime_error(refused);
        }
        std::cout << path << ": " << format << ", " << image->bytes.size()
                  << " bytes of flash from 0x00000000 to "
                  << vane::hex(static_cast<uint32_t>(image->bytes.size() - 1))
                  << (image->reaches_settings.empty() ? ", below the settings sector"
                                                      : ", over the settings sector")
                  << "\n";
        if (paths.size() == 2) {
            try {
                vane::image::write_file(paths[1], image->bytes);
            } catch (const std::exception& e) {
                std::cerr << "vane-image-check: " << paths[1] << ": " << e.what() << "\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "vane-image-check: " << path << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
