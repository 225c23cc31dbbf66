// The dump engine.
// qor-links: rqorddisk qordcopy
#include "mtdump/engine.h"

int main(int argc, char** argv) { qor::dump::qorddisk_main(argc, argv); }
