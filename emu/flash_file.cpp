// The board's flash kept in a file, the way the real flash keeps the settings
// sector across power cycles. The file is the whole 512 kB so it can be
// inspected or compared byte for byte with a dump of a real board.
//
// The file is the flash, not a copy saved at the end: every erase and program
// is written in place (pwrite) and made durable (fdatasync) before the IAP
// call returns to the firmware, so whatever the board acknowledged survives
// a kill -9, a closed terminal or a crash of the host; a write that fails
// ends the call unacknowledged. Writing in place keeps the file's inode, so
// its mode, owner and links stay as they were. An exclusive lock (flock)
// keeps a second emulator off a file one already runs on; a new file takes
// its name only once it is whole and locked (create_whole below), so no one
// sees it short.
// Also the library's file reader (emu/internal.h).
#include "emu/board.h"
#include "emu/internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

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

namespace {

std::string reason() {
    return std::strerror(errno);
}

bool write_all(int fd, const uint8_t* bytes, size_t length, off_t at) {
    while (length > 0) {
        ssize_t n = ::pwrite(fd, bytes, length, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

bool read_all(int fd, uint8_t* bytes, size_t length) {
    for (off_t at = 0; length > 0;) {
        ssize_t n = ::pread(fd, bytes, length, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// Who holds the lock on the file, for the message: "vane-emu, process 1234",
// from the kernel's lock table; empty when it cannot be told.
std::string lock_holder(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return {};
    }
    std::ifstream locks("/proc/locks");
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    for (std::string line; std::getline(locks, line);) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
        if (line.find(std::string(" ") + device + " ") == std::string::npos ||
            line.find("FLOCK") == std::string::npos) {
            continue;
        }
        std::string pid;
        size_t at = line.find("WRITE");
        if (at != std::string::npos) {
            at = line.find_first_of("0123456789", at);
            pid = line.substr(at, line.find(' ', at) - at);
        }
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string name;
        std::getline(comm, name);
        return (name.empty() ? "" : name + ", ") + "process " + pid;
    }
    return {};
}

} // namespace

struct Flash_file::State {
    std::string path;
    int fd = -1;
    std::vector<uint8_t> contents; // what the file holds
};

namespace {

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
}

// A missing flash file is made whole under a name of its own beside it,
// locked, erased on disk and synced, and only then linked into place: no one
// ever finds the file at its name short or unlocked, so a second emulator
// that comes in meanwhile is told "in use", and a creation that fails leaves
// nothing at the name. Returns the locked descriptor, -1 with `error` set, or
// -1 with `error` empty when someone else made the file first (open it then).
int create_whole(const std::string& path, const std::vector<uint8_t>& erased, std::string& error) {
    std::string scratch = path + ".creating-" + std::to_string(::getpid());
    int fd = ::open(scratch.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        error = path + ": cannot create: " + reason();
        return -1;
    }
    // Every block is written now, so that a full disk shows here and not at
    // the board's first save.
    bool made = flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                write_all(fd, erased.data(), erased.size(), 0) && ::fsync(fd) == 0;
    bool taken = false;
    if (made && ::link(scratch.c_str(), path.c_str()) != 0) {
        taken = errno == EEXIST;
        made = false;
    }
    if (!made && !taken) {
        error = path + ": cannot create: " + reason();
    }
    ::unlink(scratch.c_str());
    if (!made) {
        ::close(fd);
        return -1;
    }
    int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return fd;
}

// A symbolic link whose target is missing would have the file made at the
// target, wherever that is: refused, naming the target.
std::string dangling_link(const std::string& path) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) {
        return {};
    }
    return path + ": a symbolic link to " + std::string(target, static_cast<size_t>(n)) +
           ", which does not exist; give the file itself, or create it first";
}

} // namespace

std::unique_ptr<Flash_file> Flash_file::open(const std::string& path, std::string& error) {
    auto file = std::unique_ptr<Flash_file>(new Flash_file);
    State& f = *file->state_;
    f.path = path;
    f.contents.assign(sim::flash_size, 0xFF);
    // Twice at most: a file another emulator made first is opened as it is.
    for (int attempt = 0; attempt < 2 && f.fd < 0; ++attempt) {
        f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (f.fd >= 0 || errno != ENOENT) {
            break;
        }
        if (std::string why = dangling_link(path); !why.empty()) {
            error = why;
            return nullptr;
        }
        error.clear();
        if (int fd = create_whole(path, f.contents, error); fd >= 0) {
            f.fd = fd;
            return file;
        }
        if (!error.empty()) {
            return nullptr;
        }
    }
    if (f.fd < 0) {
        error = path + ": cannot open: " + reason();
        return nullptr;
    }
    struct stat st {};
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file, so not a flash file";
        return nullptr;
    }
    if (flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
        std::string holder = errno == EWOULDBLOCK ? lock_holder(f.fd) : std::string();
        error = path + ": in use by another emulator" +
                (holder.empty() ? "" : " (" + holder + ")") +
                "; a flash file belongs to one board at a time";
        return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) != sim::flash_size) {
        error = path + ": flash file is " + std::to_string(st.st_size) + " bytes, not " +
                std::to_string(sim::flash_size) + " (not a flash file, or truncated)";
        return nullptr;
    }
    if (!read_all(f.fd, f.contents.data(), f.contents.size())) {
        error = path + ": cannot read: " + reason();
        return nullptr;
    }
    return file;
}

Flash_file::Flash_file() : state_(new State) {}

Flash_file::~Flash_file() {
    if (state_->fd >= 0) {
        ::close(state_->fd);
    }
}

const std::vector<uint8_t>& Flash_file::contents() const {
    return state_->contents;
}

const std::string& Flash_file::path() const {
    return state_->path;
}

void Flash_file::store(const std::vector<uint8_t>& flash, uint32_t address, uint32_t length) {
    State& f = *state_;
    if (flash.size() != sim::flash_size || address > sim::flash_size ||
        length > sim::flash_size - address) {
        throw std::logic_error("emu: flash range outside the 512 kB");
    }
    auto begin = flash.begin() + address, end = begin + length;
    auto held = f.contents.begin() + address;
    auto first = std::mismatch(begin, end, held).first;
    if (first == end) {
        return;
    }
    size_t last = length;
    while (last > 0 && flash[address + last - 1] == f.contents[address + last - 1]) {
        --last;
    }
    size_t from = static_cast<size_t>(first - flash.begin());
    size_t count = address + last - from;
    if (!write_all(f.fd, flash.data() + from, count, static_cast<off_t>(from)) ||
        ::fdatasync(f.fd) != 0) {
        throw std::runtime_error(f.path + ": cannot write the flash: " + reason());
    }
    std::copy(flash.begin() + static_cast<std::ptrdiff_t>(from),
              flash.begin() + static_cast<std::ptrdiff_t>(from + count),
              f.contents.begin() + static_cast<std::ptrdiff_t>(from));
}

void Flash_file::attach(sim::Chip& chip) {
    store(chip.flash(), 0, sim::flash_size);
    chip.on_flash_change(
        [this, &chip](uint32_t address, uint32_t length) { store(chip.flash(), address, length); });
}

} // namespace emu
