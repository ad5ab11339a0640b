// What the API's profile and units share inside the library: the profile as
// the motion code reads it, and a range by its name as the motion code
// numbers it.
#pragma once

#include <string>

#include "lib/motion/units.h"
#include "vane/units.h"

namespace vane {

struct Sensor_profile::State {
    motion::Host_profile host;
};

namespace detail {
// 0..3 for "1.5g" ... "6g"; Bad_argument for any other.
int range_index(const std::string& name);
} // namespace detail

} // namespace vane
