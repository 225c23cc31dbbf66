// The dump engine.
// qor-links: rqorddisk qordcopy rqordcopy
#include "mtdump/engine.h"

int main(int argc, char** argv) { qor::dump::qorddisk_main(argc, argv); }
