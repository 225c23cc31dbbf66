/*
 * Program entry: passes its arguments to qorreader_main and returns that result.
 */
#include "mtload/gsreader.h"

int main(int argc, char** argv) { return qor::restore::qorreader_main(argc, argv); }
