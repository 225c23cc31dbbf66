// The database server process: one process serves one client connection and
// the one database the client opens on it.
#pragma once

namespace qor::db {

// Runs the server: with one argument it connects to the client's AF_UNIX
// socket at that path, without arguments the connection is descriptor 0 (the
// internet daemon's).  Returns the exit status (5 no socket, 6 the client
// cannot be reached, 1 after every other end).
int server_main(int argc, char** argv);

}  // namespace qor::db
