/*
 * Holds the process's single RunProcess, reachable elsewhere only through the pointer.
 */
#include "common/runproc.h"

namespace {
qor::RunProcess the_process;
}

qor::RunProcess* const this_process = &the_process;
