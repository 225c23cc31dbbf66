// The verify run's disk reader: reads each file the compare process asks
// for and passes its bytes back in packets; restarted (SIGUSR1) whenever the
// compare has found a difference, so that nothing more of that file comes.
#pragma once

namespace qor::restore {

int qordreader_main(int argc, char** argv);

}  // namespace qor::restore
