// The side file of a log (log_info.h): its JSON, and writing it so that a
// reader finds either the earlier side file or the new one, never half.
#include "tools/vane/log_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "common/version.h"

namespace vane::tool {

namespace {

// Turns the description of a log into indented JSON and puts it on disk beside the CSV.
// write_side_file() has log_info_json() build the whole text, start time included, before it opens
// anything. The text goes to a temporary name, is synced and closed, and takes the real name as
// the last step, so a failure on the way leaves an earlier side file untouched.
std::string utc_time(double unix_seconds) {
    auto whole = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Cut, not rounded: a fraction of .9996 gives .999, as rounding up to 1000 would need a carry
    // into the seconds already printed.
    auto millis = static_cast<int>((unix_seconds - static_cast<double>(whole)) * 1000);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", millis);
    return text;
}

} // namespace

std::string log_info_json(const Log_info& info) {
    nlohmann::ordered_json j;
    j["taken_by"] = version_line("vane");
    j["device"] = info.device;
    j["started"] = utc_time(info.started);
    j["frames"] = info.ascii ? "ascii" : "binary";
    nlohmann::ordered_json columns = nlohmann::ordered_json::array();
    if (!info.columns.empty()) {
        for (const std::string& c : info.columns) {
            columns.push_back(c);
        }
    } else {
        columns = {"counter", "host_time"};
        for (const std::string& c : info.channels) {
            columns.push_back(c);
        }
        columns.push_back("frame_time");
    }
    j["columns"] = columns;
    // Both keys are written either way; null tells a reader that the settings are not known.
    if (info.settings) {
        j["settings"] = nlohmann::ordered_json::parse(to_json(*info.settings));
        char word[16];
        std::snprintf(word, sizeof word, "0x%08X", settings_word(*info.settings));
        j["settings_word"] = word;
    } else {
        j["settings"] = nullptr;
        j["settings_word"] = nullptr;
    }
    return j.dump(2) + "\n";
}

std::string side_file_name(const std::string& csv_name) {
    return csv_name + ".json";
}

void write_side_file(const std::string& csv_name, const Log_info& info) {
    std::string path = side_file_name(csv_name);
    std::string temp = path + ".part";
    std::string text = log_info_json(info);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (std::string_view left = text; ok && !left.empty();) {
        ssize_t n = ::write(fd, left.data(), left.size());
        // An interrupted write leaves ok true and the text uncut, so the loop tries again; a short
        // write drops just the bytes taken.
        ok = n > 0 || (n < 0 && errno == EINTR);
        left.remove_prefix(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ok = ok && ::fsync(fd) == 0;
    // Kept here because close() and unlink() below may change errno before the message is made.
    int error = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        throw Error("cannot write " + path + ": " + std::strerror(error));
    }
}

} // namespace vane::tool
