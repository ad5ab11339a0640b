// Generated instruction streams for the differential tests: seeded random
// programs weighted towards one encoding class, laid out in chunks of ARM and
// Thumb code joined by BX, with exception handlers at the vectors that
// return to the next instruction in system mode.
#pragma once

#include "interp/lockstep.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace interp_test {

enum class Focus {
    arm_data_immediate,
    arm_data_shift_immediate,
    arm_data_shift_register,
    arm_multiply,
    arm_multiply_long,
    arm_single_transfer,
    arm_halfword_transfer,
    arm_block_transfer,
    arm_swap,
    arm_status,
    arm_branch,
    arm_exception,
    thumb_shift_add,
    thumb_immediate,
    thumb_alu,
    thumb_high_register,
    thumb_transfer,
    thumb_block,
    thumb_branch,
    thumb_exception,
    mixed,
};

std::string_view focus_name(Focus f);
inline constexpr int focus_count = static_cast<int>(Focus::mixed) + 1;

struct Program {
    std::vector<uint8_t> flash;
    std::vector<uint8_t> ram; // the whole RAM's first contents
    Start_state start;
};

// About `items` instructions (and their joins) from `seed`.
Program generate(Focus focus, uint64_t seed, unsigned items);

// Where generated code starts; the vectors and handlers lie below it.
inline constexpr uint32_t code_start = 0x100;

} // namespace interp_test
