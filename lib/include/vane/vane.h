// libvane in one include: the board, its frames, units and orientation, its
// calibration, noise figures, the errors, and the emulated board.
#pragma once

#include "vane/allan.h"
#include "vane/board.h"
#include "vane/calibration.h"
#include "vane/emulator.h"
#include "vane/error.h"
#include "vane/frames.h"
#include "vane/motion.h"
#include "vane/replay.h"
#include "vane/units.h"
