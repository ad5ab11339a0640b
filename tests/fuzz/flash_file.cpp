// The emulator's flash file under libFuzzer. The first byte says what is on
// disk before the open (nothing, a file of the right size, or the input's
// bytes as they are); the rest drives IAP calls on a chip attached to the
// file. A file that opens must hold, after every call, exactly the chip's
// flash; one that does not open must be left as it was, with one error line.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emu/board.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<uint8_t> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// A folder of this process's own, removed at exit.
std::string scratch_dir, scratch_file;

const std::string& scratch() {
    if (scratch_file.empty()) {
        // In memory (tmpfs), where the file's syncs cost nothing.
        std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                              "/vane-fuzz-flash-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::abort();
        }
        scratch_dir = pattern;
        scratch_file = scratch_dir + "/board.flash";
        std::atexit([] {
            ::unlink(scratch_file.c_str());
            ::rmdir(scratch_dir.c_str());
        });
    }
    return scratch_file;
}

uint32_t word(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string& path = scratch();
    ::unlink(path.c_str());
    std::vector<uint8_t> on_disk;
    bool exists = data[0] % 3 != 0;
    if (exists) {
        if (data[0] % 3 == 1) { // the right size: the input, then erased
            on_disk.assign(sim::flash_size, 0xFF);
            std::memcpy(on_disk.data(), data + 1, std::min<size_t>(size - 1, on_disk.size()));
        } else {
            on_disk.assign(data + 1, data + size);
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(on_disk.data()),
                   static_cast<std::streamsize>(on_disk.size()));
    }
    std::string error;
    auto file = emu::Flash_file::open(path, error);
    if (!file) {
        if (error.empty() || error.find('\n') != std::string::npos ||
            (exists && read_file(path) != on_disk)) {
            std::abort();
        }
        return 0;
    }
    if (exists ? file->contents() != on_disk
               : file->contents() != std::vector<uint8_t>(sim::flash_size, 0xFF)) {
        std::abort();
    }
    sim::Chip chip;
    chip.flash() = file->contents();
    file->attach(chip);
    // Each call: a command code (prepare, erase, copy or any), its words,
    // and a RAM fill byte; RAM reads anywhere succeed.
    uint8_t fill = 0;
    auto ram = [&fill](uint32_t, uint8_t* out, uint32_t length) {
        std::memset(out, fill, length);
        return true;
    };
    static constexpr uint32_t codes[] = {50, 52, 51, 53};
    for (size_t at = 1; at + 14 <= size && at < 1 + 8 * 14; at += 14) {
        const uint8_t* p = data + at;
        std::array<uint32_t, 5> command{codes[p[0] % 4], p[1] % 32u, p[2] % 32u, word(p + 3),
                                        word(p + 7)};
        if (command[0] == 51) { // a copy: flash address, RAM address, count
            static constexpr uint32_t counts[] = {256, 512, 1024, 4096};
            uint32_t to = word(p + 3) % sim::flash_size;
            command = {51, p[12] & 1 ? to : to & ~255u, 0x40000000,
                       p[13] % 5 < 4 ? counts[p[13] % 5] : word(p + 7) % 8192, 0};
        }
        fill = p[11];
        try {
            chip.iap(command, ram);
        } catch (const sim::Fault&) {
            // refused as not modelled: the flash is unchanged
        }
        if (read_file(path) != chip.flash()) {
            std::abort();
        }
    }
    return 0;
}
