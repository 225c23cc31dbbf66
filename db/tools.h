// The database rebuild and revision tools.
#pragma once

namespace qor::db {

// qordbver dbpath: prints the revision word of a database file.
int qordbver_main(int argc, char** argv);
// rebuilddb olddb newdb: copies every live record of an old file into a new
// database through its server.
int rebuilddb_main(int argc, char** argv);
// initialize_db [path]: creates a database with the application dictionary.
int initialize_db_main(int argc, char** argv);

}  // namespace qor::db
