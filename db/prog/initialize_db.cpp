// Creates a database with the application's dictionary.
#include "db/tools.h"

int main(int argc, char** argv) { return qor::db::initialize_db_main(argc, argv); }
