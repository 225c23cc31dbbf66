// The status server of a restore run.
#include "mtload/ld_status.h"

int main(int argc, char** argv) { return qor::ld::qorlstatus_main(argc, argv); }
