// The dump run's stacker: the commands to the stacker its main segment
// names (see engine/stacker.h for why every command fails here).
#pragma once

#include <cstdint>
#include <span>

#include "engine/stacker.h"

namespace qor::dump {

// One stacker command (argument: an element number for 1 to 3, a reply
// buffer for 5, 6 and 8): 0 done, -1 the stacker cannot be reached or did
// not do it.
int stk_control(int op, std::span<std::uint8_t> arg = {});
// Opens the stacker, asks it twice at most who it is, and sets the changer
// constants: 0 ready, -1 the stacker device cannot be opened.
int init_stacker();

}  // namespace qor::dump
