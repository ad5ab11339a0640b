// The emulator's image files: read whole (common/image_file.cpp decodes
// them), so a file that never ends is refused rather than waited on.
#include "emu/board.h"
#include "emu/internal.h"

namespace emu {

std::optional<Image> load_image(const std::string& path, std::string& error) {
    auto bytes = internal::read_bytes(path, error);
    if (!bytes) {
        return std::nullopt;
    }
    auto image = parse_image(std::move(*bytes), error);
    if (!image) {
        error = path + ": " + error;
    }
    return image;
}

} // namespace emu
