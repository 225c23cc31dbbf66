// The dump run's status server qordstatus: the dump flavour of the status
// server over the main segment, every drive's buffer segment and, when the
// run keeps an index, the index segment.
#pragma once

#include <cstdint>
#include <string>

#include "common/statsrv.h"

namespace qor::dump {

// The index queue text of the debug status; empty without an index segment.
[[nodiscard]] std::string getdstatbuf(const std::uint8_t* sm1, const std::uint8_t* sm3);

// The dump flavour over the segments this process holds.
[[nodiscard]] statsrv::Flavour status_flavour();

int qordstatus_main(int argc, char** argv);

}  // namespace qor::dump
