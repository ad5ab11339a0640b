// The dashboard's units and attitude for a run, from its frames and the
// board's calibration, whether the frames come from a line or a broker:
// what the page shows beside the counts, or why it cannot.
#pragma once

#include <memory>
#include <string>

#include "tools/vane/dashboard/feed.h"
#include "tools/vane/motion_view.h"

namespace vane::tool {

// The pipeline for a run with `settings` (none: not known), filling `run`'s
// unit names, attitude and notes: units whenever the profile loads, an
// attitude when the channels give one, and otherwise what stands in the way.
// Null when there are only counts.
std::unique_ptr<Motion> run_motion(const Motion_cli& cli, const std::string& device,
                                   const std::optional<Settings>& settings, Run_info& run);

// The frame's units and orientation into `out`.
void fill_motion(Motion& motion, Run_frame& out);

} // namespace vane::tool
