// The log's output (log_file.h): a temporary file made with mkstemp in the
// target's folder (a rename is atomic only within one file system), given
// the mode the file would have had, and renamed over the target.
#include "tools/vane/log_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/os_error.h"

namespace vane::tool {

namespace {

mode_t default_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

Log_file::Log_file(const std::string& path) : name_(path) {
    if (path.empty() || path == "-") {
        name_ = "standard output";
        fd_ = STDOUT_FILENO;
        return;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) {
        target = path;
    }
    path_ = target.string();
    struct stat st {};
    bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device, a pipe, a terminal: no file to replace, written as it is.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw Error(os_error("cannot write " + name_));
        }
        own_fd_ = true;
        return;
    }
    regular_ = true;
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        throw Error(os_error("cannot write " + name_));
    }
    own_fd_ = true;
    temp_ = name.data();
    if (fchmod(fd_, exists ? (st.st_mode & 07777) : default_mode()) != 0) {
        throw Error(os_error("cannot write " + name_));
    }
}

Log_file::~Log_file() {
    if (own_fd_ && fd_ >= 0) {
        ::close(fd_);
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str()); // the earlier log stays
    }
}

void Log_file::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw Error(os_error("cannot write " + name_));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Log_file::take_place() {
    if (temp_.empty()) {
        return;
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        throw Error(os_error("cannot put the log in place as " + name_));
    }
    temp_.clear();
}

void Log_file::frames_arrived(bool ascii) {
    if (regular_ && info_) {
        info_->ascii = ascii;
        write_side_file(name_, *info_);
    }
    take_place();
}

void Log_file::finish() {
    if (regular_ && !temp_.empty() && ::access(path_.c_str(), F_OK) == 0) {
        return; // no frames came: the earlier log is kept, the destructor drops ours
    }
    // A file is synced so that "written" means on the disk; a pipe or a
    // terminal cannot be, and says so with EINVAL.
    if (fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
        throw Error(os_error("cannot write " + name_));
    }
    take_place();
    if (own_fd_) {
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            throw Error(os_error("cannot write " + name_));
        }
    }
}

} // namespace vane::tool
