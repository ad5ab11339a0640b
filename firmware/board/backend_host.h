// Runs the host build of the firmware against a simulated chip.
//
// Every firmware register access becomes a call into the attached Chip, costing
// a few cycles; busy waits cost their iterations; a poll that only time can
// answer jumps to the chip's next event. A scenario ends by one of the
// exceptions below, thrown out of the firmware's call tree.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "sim/chip.h"

namespace sim {

// The firmware is polling and nothing will ever change the answer: its
// scripted input is used up and it waits for more.
struct Idle : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The firmware called halt().
struct Halted : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The cycle budget ran out.
struct Out_of_time : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr uint64_t cycles_per_access = 4;
inline constexpr uint64_t cycles_per_busy_iteration = 8;

// Attach `chip` for the firmware's accesses, with a cycle budget (absolute
// cycle; `never` for none). Detaches on destruction.
class Host_session {
  public:
    explicit Host_session(Chip& chip, uint64_t cycle_limit = never);
    ~Host_session();
    Host_session(const Host_session&) = delete;
    Host_session& operator=(const Host_session&) = delete;
};

} // namespace sim
