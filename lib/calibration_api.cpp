// libvane's calibration session (vane/calibration.h) over the host's motion
// pipeline's (lib/motion/calibrate_session.h) and its file.
#include "vane/calibration.h"

#include <algorithm>

#include "lib/menu.h"
#include "lib/motion/calibrate_session.h"
#include "lib/motion/calibration_file.h"
#include "lib/units_api.h"

namespace vane {

struct Calibration_session::State {
    std::shared_ptr<const Sensor_profile::State> profile;
    motion::Calibrate_session session;
};

namespace {

motion::Session_targets targets_of(std::size_t poses) {
    motion::Session_targets t;
    t.poses = poses;
    return t;
}

} // namespace

Calibration_session::Calibration_session(const Sensor_profile& profile, const std::string& range,
                                         double rate_hz, std::size_t poses)
    : state_(new State{profile.state_, motion::Calibrate_session(profile.state_->host.profile,
                                                                 detail::range_index(range),
                                                                 rate_hz, targets_of(poses))}) {}

Calibration_session::~Calibration_session() = default;

void Calibration_session::add(const std::array<uint16_t, 9>& counts) {
    state_->session.add(counts);
}

std::size_t Calibration_session::size() const {
    return state_->session.size();
}

Calibration_status Calibration_session::status() const {
    motion::Session_status s = state_->session.status();
    Calibration_status out;
    out.enough = s.step == motion::Session_status::Step::enough;
    out.poses = s.poses;
    out.faces = s.faces;
    out.field_cover = s.field_cover;
    out.seconds = s.seconds;
    out.advice = s.advice;
    out.still_measured = s.still_measured;
    return out;
}

Calibration_summary Calibration_session::save(const std::string& board,
                                              const std::string& path) const {
    motion::Calibration c;
    try {
        c = state_->session.fit(board, state_->profile->host.fingerprint);
    } catch (const motion::Fit_refused& e) {
        throw Error(std::string("no calibration made: ") + e.what());
    }
    Calibration_summary out;
    out.board = board;
    out.path = path.empty() ? motion::default_calibration_path(board) : path;
    try {
        motion::save_calibration(c, out.path);
    } catch (const motion::Calibration_error& e) {
        throw Error(e.what());
    }
    out.poses = c.accelerometer.used;
    out.acc_rms_g = c.accelerometer.residual_rms;
    out.acc_max_g = c.accelerometer.residual_max;
    out.misalignment = c.accelerometer.misalignment;
    out.still_periods = c.still_periods;
    out.turns = c.gyroscope.used;
    out.rate_rms_deg = c.gyroscope.residual_rms;
    out.unturned = !c.unturned.empty();
    out.field_samples = c.magnetometer.used;
    out.field_rms_ut = c.magnetometer.residual_rms;
    out.field_max_ut = c.magnetometer.residual_max;
    return out;
}

std::string calibration_face_name(int face) {
    return motion::face_name(face);
}

std::string board_name_of(const std::string& device) {
    return motion::board_name_of(device);
}

} // namespace vane
