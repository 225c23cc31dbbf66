// The compressor worker of a dump run.
#include "mtdump/compressor_proc.h"

int main(int argc, char** argv) { return qor::dump::qordcomp_main(argc, argv); }
