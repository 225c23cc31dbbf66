// The restore run's watch over its workers: a worker killed by a signal
// while the run is not ending ends the run.
#pragma once

namespace qor {
// Installs childdied for SIGCHLD (the restore engine does).
void install_childdied();
}  // namespace qor

// The SIGCHLD work: reaps every child that has ended; a child killed by a
// signal while the run is not ending ends the run.
void childdied(int sig);
