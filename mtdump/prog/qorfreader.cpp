// The file reader worker of a dump run.
#include "mtdump/freader_proc.h"

int main(int argc, char** argv) { return qor::dump::qorfreader_main(argc, argv); }
