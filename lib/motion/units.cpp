// Units from counts (units.h). A count c stands for the input voltage
// c · reference / 1024 (the converter's step), and the sensor's zero and
// sensitivity turn that voltage into its unit. The profile's fingerprint is a
// hash of its parsed figures, so that a calibration can tell whether it was
// made with the same nominal figures it is applied with.
#include "lib/motion/units.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/json_figures.h"
#include "common/wiring.h"

namespace vane::motion {

namespace {

namespace fs = std::filesystem;

std::string hex64(uint64_t v) {
    constexpr const char* digits = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) {
        out[static_cast<size_t>(i)] = digits[v & 15];
    }
    return out;
}

// FNV-1a over the profile's canonical JSON form.
std::string fingerprint_of(const std::string& text, const std::string& where) {
    std::string error;
    auto root = sim::parse_json(text, where, error);
    if (!root) {
        throw std::runtime_error(error);
    }
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : root->dump()) {
        h = (h ^ c) * 1099511628211ull;
    }
    return "fnv1a64:" + hex64(h);
}

// share/vane/ beside the binary holding this code (the program, libvane or
// the Python module): PREFIX/bin, PREFIX/lib or PREFIX/lib/<arch>.
std::vector<fs::path> installed_places() {
    std::vector<fs::path> out;
    std::error_code ec;
    std::vector<fs::path> binaries{fs::read_symlink("/proc/self/exe", ec)};
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&load_host_profile), &info) != 0 && info.dli_fname) {
        binaries.push_back(fs::absolute(info.dli_fname, ec));
    }
    for (const fs::path& binary : binaries) {
        fs::path up = binary.parent_path();
        for (int level = 0; level < 2 && !up.empty(); ++level, up = up.parent_path()) {
            out.push_back(up.parent_path() / "share" / "vane" / "sensor_profile.json");
        }
    }
    return out;
}

} // namespace

Host_profile load_host_profile(const std::string& path) {
    std::string chosen = path;
    if (chosen.empty()) {
        if (const char* env = std::getenv("VANE_SENSOR_PROFILE"); env && *env) {
            chosen = env;
        }
    }
    if (chosen.empty()) {
        std::error_code ec;
        for (const fs::path& p : installed_places()) {
            if (fs::is_regular_file(p, ec)) {
                chosen = p.string();
                break;
            }
        }
    }
    if (chosen.empty()) {
        chosen = VANE_SOURCE_PROFILE;
    }
    std::string error;
    auto text = sim::read_text(chosen, error);
    if (!text) {
        throw std::runtime_error("sensor profile " + error);
    }
    // A file of a few figures stands for the built-in profile with those changed.
    auto whole = sim::whole_profile_text(*text, chosen, error);
    auto profile = whole ? sim::parse_profile(*whole, chosen, error) : std::nullopt;
    if (!profile) {
        throw std::runtime_error("sensor profile " + error);
    }
    return {*profile, chosen, fingerprint_of(*whole, chosen)};
}

const char* unit_of(sim::Sensor sensor) {
    constexpr std::array<const char*, 3> units = {"g", "dps", "uT"};
    return units[static_cast<size_t>(sensor)];
}

std::string unit_column(size_t channel) {
    return std::string(sim::sensor_inputs[channel].name) + "_" + unit_of(sim::sensor_of(channel));
}

Units::Units(const sim::Sensor_profile& profile, int range) : profile_(profile), range_(range) {
    if (range < 0 || range > 3) {
        throw std::invalid_argument("accelerometer range " + std::to_string(range));
    }
}

double Units::value(size_t channel, uint16_t counts) const {
    sim::Sensor s = sim::sensor_of(channel);
    double volts = counts * profile_.reference_v / (profile_.full_scale_counts + 1);
    return (volts - profile_.figures(s).zero_v) / profile_.sensitivity_v(s, range_);
}

double Units::step(sim::Sensor sensor) const {
    return profile_.reference_v / (profile_.full_scale_counts + 1) /
           profile_.sensitivity_v(sensor, range_);
}

Triads Units::triads(const std::array<double, channel_total>& values) const {
    Triads t;
    for (sim::Sensor s : sim::sensors) {
        const sim::Sensor_figures& f = profile_.figures(s);
        Vec3& out = s == sim::Sensor::accelerometer ? t.acc
                    : s == sim::Sensor::gyroscope   ? t.rate
                                                    : t.field;
        for (size_t axis = 0; axis < 3; ++axis) {
            out(f.axes[axis].axis) = f.axes[axis].sign * values[sim::channel_of(s, axis)];
        }
    }
    return t;
}

double Units::channel_value(const Triads& t, size_t channel) const {
    sim::Sensor s = sim::sensor_of(channel);
    const Vec3& v = s == sim::Sensor::accelerometer ? t.acc
                    : s == sim::Sensor::gyroscope   ? t.rate
                                                    : t.field;
    for (size_t axis = 0; axis < 3; ++axis) {
        if (sim::channel_of(s, axis) == channel) {
            const sim::Board_axis& a = profile_.figures(s).axes[axis];
            return a.sign * v(a.axis);
        }
    }
    return 0;
}

bool Units::saturated(size_t channel, uint16_t counts) const {
    const sim::Sensor_figures& f = profile_.figures(sim::sensor_of(channel));
    double step = profile_.reference_v / (profile_.full_scale_counts + 1);
    double volts = counts * step;
    return volts <= f.output_low_v + step || volts >= f.output_high_v - step;
}

} // namespace vane::motion
