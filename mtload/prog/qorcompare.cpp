/*
 * Program entry: passes its arguments to qorcompare_main and returns that result.
 */
#include "mtload/compare.h"

int main(int argc, char** argv) { return qor::restore::qorcompare_main(argc, argv); }
