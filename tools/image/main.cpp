// vane-image: fills the vector checksum word of board images in place.
//   vane-image FILE...   FILE is an ELF image or a flat binary (vectors first)
// The board build runs it on vane.elf before making vane.bin and vane.hex from
// it, so all three carry the same word.
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/image/image.h"

namespace {

void fill(const std::string& path) {
    using namespace vane::image;
    std::vector<uint8_t> file = read_file(path);
    std::span<uint8_t> bytes(file);
    fill_checksum(is_elf(bytes) ? elf_image_at_zero(bytes) : bytes);
    write_file(path, file);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: vane-image FILE...  (fills word 0x14 so the vectors sum to zero)\n";
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        try {
            fill(argv[i]);
        } catch (const std::exception& e) {
            std::cerr << "vane-image: " << argv[i] << ": " << e.what() << "\n";
            return 1;
        }
    }
    return 0;
}
