// libvane in one include: the board, its frames, units and orientation, and the errors.
#pragma once

#include "vane/board.h"
#include "vane/error.h"
#include "vane/frames.h"
#include "vane/motion.h"
