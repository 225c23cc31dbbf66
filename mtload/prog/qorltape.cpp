// The restore engine.  Started as rqorltape it is the remote half of a
// restore that another host handed over.
// qor-links: rqorltape
#include "mtload/ld_engine.h"

int main(int argc, char** argv) { return qor::ld::qorltape_main(argc, argv); }
