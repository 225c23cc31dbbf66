// The engine control command.
#include "mtload/kvlc.h"

int main(int argc, char** argv) { return qor::kvlc_cmd::kvlc_main(argc, argv); }
