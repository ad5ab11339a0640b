// libvane's Motion (vane/motion.h) over the host's motion pipeline
// (lib/motion/frame_motion.h), with the board's range, rate and channels
// taken from the settings its run was started with.
#include "vane/motion.h"

#include <stdexcept>

#include "lib/menu.h"
#include "lib/motion/frame_motion.h"

static_assert(
    vane::orientation_flag::initialising == vane::motion::Attitude_flags::initialising &&
        vane::orientation_flag::acc_rejected == vane::motion::Attitude_flags::acc_rejected &&
        vane::orientation_flag::field_rejected == vane::motion::Attitude_flags::field_rejected &&
        vane::orientation_flag::still == vane::motion::Attitude_flags::still &&
        vane::orientation_flag::rate_clipped == vane::motion::Attitude_flags::rate_clipped,
    "the library's flags are the filter's");

namespace vane {

struct Motion::State {
    std::unique_ptr<motion::Frame_motion> pipe;
    std::vector<std::string> columns;
    std::string note;
};

Motion::Motion(const Board& board, const Motion_options& options) : state_(new State) {
    std::optional<Settings> settings = board.run_settings();
    if (!board.streaming() || !settings) {
        throw Bad_argument("units need a run started with the board's settings read (start() it)");
    }
    int range = 0;
    for (std::size_t r = 0; r < detail::range_names.size(); ++r) {
        if (detail::range_names[r] == settings->range) {
            range = static_cast<int>(r);
        }
    }
    try {
        motion::Host_profile profile = motion::load_host_profile(options.profile);
        motion::Frame_motion_options o;
        o.range = range;
        o.rate_hz = settings->rate;
        o.orientation = options.orientation;
        std::vector<std::string> names = board.channels();
        for (std::size_t c = 0; c < motion::channel_total; ++c) {
            for (const std::string& n : names) {
                o.channels[c] = o.channels[c] || n == detail::channel_table[c].name;
            }
            if (o.channels[c]) {
                state_->columns.push_back(motion::unit_column(c));
            }
        }
        std::string name =
            options.board.empty() ? motion::board_name_of(board.name()) : options.board;
        if (!options.no_calibration) {
            if (auto found = motion::find_calibration(options.calibration, name)) {
                motion::check_matches(found->calibration, found->path, name, range,
                                      profile.fingerprint, options.force);
                o.calibration = found->calibration;
                state_->note = "calibrated by " + found->path;
            }
        }
        if (!o.calibration) {
            state_->note = "nominal units: no calibration for board \"" + name + "\"";
        }
        state_->pipe = std::make_unique<motion::Frame_motion>(profile.profile, std::move(o));
    } catch (const std::invalid_argument& e) {
        throw Bad_argument(e.what());
    } catch (const std::runtime_error& e) {
        throw Error(e.what());
    }
}

Motion::~Motion() = default;

void Motion::convert(const Batch& batch, std::vector<double>& units,
                     std::vector<double>& orientation) {
    for (const Frame& f : batch.frames) {
        const motion::Motion_row& row = state_->pipe->take(f.values.data(), f.count);
        units.insert(units.end(), row.values.begin(),
                     row.values.begin() + static_cast<long>(row.count));
        if (state_->pipe->orientation()) {
            auto numbers = row.orientation_numbers();
            orientation.insert(orientation.end(), numbers.begin(), numbers.end());
        }
    }
}

std::vector<std::string> Motion::unit_columns() const {
    return state_->columns;
}

bool Motion::orientation() const {
    return state_->pipe->orientation();
}

std::string Motion::note() const {
    return state_->note;
}

void check_calibration_file(const std::string& path) {
    try {
        motion::load_calibration(path);
    } catch (const motion::Calibration_error& e) {
        throw Error(e.what());
    }
}

std::optional<std::string> find_calibration_file(const std::string& path,
                                                 const std::string& board) {
    try {
        auto found = motion::find_calibration(path, board);
        return found ? std::optional<std::string>(found->path) : std::nullopt;
    } catch (const motion::Calibration_error& e) {
        throw Error(e.what());
    }
}

} // namespace vane
