// The index builder process of a dump run (qordindex).
#pragma once

namespace qor::dump {

// argv: qordindex, run id.  Exit status 0 when every stream has ended and
// the index file is complete, kIndexIncomplete when every stream has ended
// but the index lost records (a write failed, an overflow; reported, naming
// the file), 255 when the builder could not set up.
int qordindex_main(int argc, char** argv);

inline constexpr int kIndexIncomplete = 3;

}  // namespace qor::dump
