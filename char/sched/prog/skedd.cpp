// The scheduler daemon.
#include <string>
#include <vector>

#include "char/sched/daemon.h"

// Passes the arguments on without the program name; an argc of 0 gives an empty list.
int main(int argc, char** argv) {
    return qor::sched::skedd_main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
