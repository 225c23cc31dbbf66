// The file reader process (qorfreader): attaches its drive's run objects,
// turns its share of the file list into the drive's stream and hands the
// stream's end to the volume writer.
#pragma once

#include "mtdump/builders.h"

namespace qor::dump {

// argv: qorfreader, run id, drive, list path, start offset, end offset.
// Ends the process through the reader's end routine.
int qorfreader_main(int argc, char** argv);

// Writes the start-of-dump record that opens the first drive's stream.
void put_start_of_dump(Sink& sink);

}  // namespace qor::dump
