// The volume writer of one drive of a dump run.
#include "mtdump/volwriter.h"

int main(int argc, char** argv) { return qor::writer::writer_main(argc, argv); }
