// The index builder of a dump run.
#include "mtdump/indexbuilder_proc.h"

int main(int argc, char** argv) { return qor::dump::qordindex_main(argc, argv); }
