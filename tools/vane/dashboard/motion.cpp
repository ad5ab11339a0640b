// The dashboard's units and attitude (motion.h).
#include "tools/vane/dashboard/motion.h"

#include <algorithm>

namespace vane::tool {

std::unique_ptr<Motion> run_motion(const Motion_cli& given, const std::string& device,
                                   const std::optional<Settings>& settings, Run_info& run) {
    run.unit_names.clear();
    run.attitude = false;
    if (!settings) {
        run.units_note = "counts only: the board's settings (its range and rate) are not known";
        run.attitude_note = "no attitude: the board's settings (its range and rate) are not known";
        return nullptr;
    }
    Motion_cli cli = given;
    cli.units = true;
    const std::vector<std::string>& channels = settings->channels;
    std::string needs = orientation_needs(channels);
    cli.orientation = needs.empty();
    run.attitude_note = needs.empty() ? "" : "no attitude: " + needs;
    try {
        auto motion = make_motion(cli, device, channels, *settings, run.units_note);
        run.unit_names = motion->unit_columns();
        run.attitude = cli.orientation;
        return motion;
    } catch (const Error& e) {
        run.units_note = std::string("counts only: ") + e.what();
        run.attitude_note = "no attitude: " + std::string(e.what());
        return nullptr;
    }
}

void fill_motion(Motion& motion, Run_frame& out) {
    std::array<double, max_channels> units{};
    std::array<double, orientation_fields> numbers{};
    motion.convert(out.frame, units, numbers);
    for (std::size_t c = 0; c < out.frame.count; ++c) {
        out.units[c] = static_cast<float>(units[c]);
    }
    if (motion.orientation()) {
        std::copy(numbers.begin(), numbers.end(), out.attitude.begin());
    }
}

} // namespace vane::tool
