// libvane's Motion (vane/motion.h) over the host's motion pipeline
// (lib/motion/frame_motion.h), with the board's range, rate and channels
// taken from the settings its run was started with.
#include "vane/motion.h"

#include <algorithm>
#include <stdexcept>

#include "lib/menu.h"
#include "lib/motion/frame_motion.h"
#include "lib/units_api.h"
#include "vane/calibration.h"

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

namespace {

motion::Channel_mask mask_of(const std::vector<std::string>& channels) {
    motion::Channel_mask mask{};
    for (std::size_t c = 0; c < motion::channel_total; ++c) {
        for (const std::string& n : channels) {
            mask[c] = mask[c] || n == detail::channel_table[c].name;
        }
    }
    return mask;
}

Settings started_settings(const Board& board) {
    std::optional<Settings> settings = board.run_settings();
    if (!board.streaming() || !settings) {
        throw Bad_argument("units need a run started with the board's settings read (start() it)");
    }
    return *settings;
}

Motion_options named(const Board& board, Motion_options options) {
    if (options.board.empty()) {
        options.board = board_name_of(board.name());
    }
    return options;
}

} // namespace

Motion::Motion(const Board& board, const Motion_options& options)
    : Motion(board.channels(), started_settings(board), named(board, options)) {}

Motion::Motion(const std::vector<std::string>& channels, const Settings& settings,
               const Motion_options& options)
    : state_(new State) {
    if (options.board.empty()) {
        throw Bad_argument("units without a board need its name for its calibration");
    }
    int range = detail::range_index(settings.range);
    try {
        motion::Host_profile profile = motion::load_host_profile(options.profile);
        motion::Frame_motion_options o;
        o.range = range;
        o.rate_hz = settings.rate;
        o.orientation = options.orientation;
        o.channels = mask_of(channels);
        for (std::size_t c = 0; c < motion::channel_total; ++c) {
            if (o.channels[c]) {
                state_->columns.push_back(motion::unit_column(c));
            }
        }
        const std::string& name = options.board;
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

void Motion::convert(const Frame& frame, std::array<double, max_channels>& units,
                     std::array<double, orientation_fields>& orientation) {
    const motion::Motion_row& row = state_->pipe->take(frame.values.data(), frame.count);
    std::copy(row.values.begin(), row.values.begin() + static_cast<long>(row.count), units.begin());
    if (state_->pipe->orientation()) {
        orientation = row.orientation_numbers();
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

bool Motion::calibrated() const {
    return state_->pipe->calibrated();
}

void Motion::set_range(const std::string& range) {
    state_->pipe->set_range(detail::range_index(range));
}

void Motion::set_rate(int rate) {
    if (rate < rate_min || rate > rate_max) {
        throw Bad_argument("no rate " + std::to_string(rate) + ": " + std::to_string(rate_min) +
                           " to " + std::to_string(rate_max) + " frames a second");
    }
    state_->pipe->set_rate(rate);
}

std::string orientation_needs(const std::vector<std::string>& channels) {
    return motion::orientation_needs(mask_of(channels));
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
