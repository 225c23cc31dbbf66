// The database server: one process per client connection.
#include "db/server.h"

int main(int argc, char** argv) { return qor::db::server_main(argc, argv); }
