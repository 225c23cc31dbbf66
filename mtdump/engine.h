// mtdump/: the dump engine and what it alone uses: its segments and run
// objects, the walk and the file list, the builders, file readers,
// compressor and index builder, the volume writer and volume change, the
// dump's own records in the database and the dump device server.  It may
// include common/, db/ and engine/, never mtload/ nor the screens.
//
// The dump engine: start-up under its four names, the remote start, the
// run's set-up in its fixed order and the walk into the file list.
#pragma once

namespace qor::dump {

// The whole engine; returns only through the run's end routine.
[[noreturn]] void qorddisk_main(int argc, char** argv);

}  // namespace qor::dump
