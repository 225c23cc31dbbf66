// The dump engine: start-up under its four names, the remote start, the
// run's set-up in its fixed order and the walk into the file list.
#pragma once

namespace qor::dump {

// The whole engine; returns only through the run's end routine.
[[noreturn]] void qorddisk_main(int argc, char** argv);

}  // namespace qor::dump
