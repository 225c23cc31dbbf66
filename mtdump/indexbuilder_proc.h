// The index builder process of a dump run (qordindex).
#pragma once

namespace qor::dump {

// argv: qordindex, run id.  Exit status 0 when every stream has ended and
// the index file is complete, 255 when the builder could not set up.
int qordindex_main(int argc, char** argv);

}  // namespace qor::dump
