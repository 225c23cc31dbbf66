// The load device server, one process per connection of the internet daemon.
#include "mtload/ldev_server.h"

int main() { return qor::ldev::serve(); }
