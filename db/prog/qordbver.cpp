// Prints the revision of a database file.
#include "db/tools.h"

int main(int argc, char** argv) { return qor::db::qordbver_main(argc, argv); }
