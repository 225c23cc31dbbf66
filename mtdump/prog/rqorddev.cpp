// The dump device server, one process per connection of the internet daemon.
#include "mtdump/ddev_server.h"

int main() { return qor::ddev::serve(); }
