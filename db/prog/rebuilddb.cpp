// Copies the records of an old database file into a new database.
#include "db/tools.h"

int main(int argc, char** argv) { return qor::db::rebuilddb_main(argc, argv); }
