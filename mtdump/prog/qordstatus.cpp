// The status server of a dump run.
#include "mtdump/dstatus.h"

int main(int argc, char** argv) { return qor::dump::qordstatus_main(argc, argv); }
