/*
 * Program entry: passes its arguments to qordreader_main and returns that result.
 */
#include "mtload/diskread.h"

int main(int argc, char** argv) { return qor::restore::qordreader_main(argc, argv); }
