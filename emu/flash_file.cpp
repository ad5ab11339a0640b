// The board's flash kept in a file between runs, the way the real flash keeps
// the settings sector across power cycles. The file is the whole 512 kB so it
// can be inspected or compared byte for byte with a dump of a real board.
// Also the library's file reader (emu/internal.h).
#include "emu/board.h"
#include "emu/internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace emu {

namespace internal {

std::optional<std::vector<uint8_t>> read_bytes(const std::string& path, std::string& error,
                                               bool* missing, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (missing) {
            *missing = errno == ENOENT;
        }
        error = path + ": cannot open: " + std::strerror(errno);
        return std::nullopt;
    }
    // Non-blocking only for the open itself: a FIFO with a writer is read to its end.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = path + ": cannot read: " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            error = path + ": larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

} // namespace internal

std::optional<std::vector<uint8_t>> load_flash_file(const std::string& path, std::string& error) {
    bool missing = false;
    auto flash = internal::read_bytes(path, error, &missing, sim::flash_size);
    if (!flash && missing) {
        return std::vector<uint8_t>(sim::flash_size, 0xFF);
    }
    if (!flash) {
        return std::nullopt;
    }
    if (flash->size() != sim::flash_size) {
        error = path + ": flash file is " + std::to_string(flash->size()) + " bytes, not " +
                std::to_string(sim::flash_size) + " (not a flash file, or truncated)";
        return std::nullopt;
    }
    return flash;
}

bool check_flash_file_writable(const std::string& path, std::string& error) {
    std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        error = temporary + ": cannot create: " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    std::remove(temporary.c_str());
    return true;
}

// Written beside the target and renamed over it, so a crash or a full disk
// never leaves half a flash behind.
bool save_flash_file(const std::string& path, const std::vector<uint8_t>& flash,
                     std::string& error) {
    if (flash.size() != sim::flash_size) {
        error =
            path + ": refusing to save " + std::to_string(flash.size()) + " bytes as a flash file";
        return false;
    }
    std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) {
            error = temporary + ": cannot create: " + std::strerror(errno);
            return false;
        }
        file.write(reinterpret_cast<const char*>(flash.data()),
                   static_cast<std::streamsize>(flash.size()));
        file.flush();
        if (!file) {
            error = temporary + ": cannot write: " + std::strerror(errno);
            std::remove(temporary.c_str());
            return false;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": cannot replace: " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace emu
