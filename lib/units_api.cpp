// libvane's profile and units (vane/units.h) over the host's motion code
// (lib/motion/units.h).
#include "lib/units_api.h"

#include <algorithm>

#include "lib/menu.h"

namespace vane {

int detail::range_index(const std::string& name) {
    auto r = std::find(range_names.begin(), range_names.end(), name);
    if (r == range_names.end()) {
        throw Bad_argument("no range \"" + name + "\": 1.5g, 2g, 4g or 6g");
    }
    return static_cast<int>(r - range_names.begin());
}

Sensor_profile::Sensor_profile(const std::string& path) {
    try {
        state_ = std::make_shared<const State>(State{motion::load_host_profile(path)});
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
}

Sensor_profile::~Sensor_profile() = default;

std::string Sensor_profile::path() const {
    return state_->host.path;
}

std::string Sensor_profile::fingerprint() const {
    return state_->host.fingerprint;
}

namespace {

std::size_t checked(std::size_t channel) {
    if (channel >= motion::channel_total) {
        throw Bad_argument("no channel " + std::to_string(channel) +
                           ": the board has nine, 0 to 8");
    }
    return channel;
}

} // namespace

std::string unit_of(std::size_t channel) {
    return motion::unit_of(sim::sensor_of(checked(channel)));
}

std::string unit_column(std::size_t channel) {
    return motion::unit_column(checked(channel));
}

struct Units::State {
    std::shared_ptr<const Sensor_profile::State> profile;
    motion::Units units;
};

Units::Units(const Sensor_profile& profile, const std::string& range)
    : state_(new State{profile.state_,
                       motion::Units(profile.state_->host.profile, detail::range_index(range))}) {}

Units::~Units() = default;

double Units::value(std::size_t channel, uint16_t counts) const {
    return state_->units.value(checked(channel), counts);
}

double Units::step(std::size_t channel) const {
    return state_->units.step(sim::sensor_of(checked(channel)));
}

} // namespace vane
