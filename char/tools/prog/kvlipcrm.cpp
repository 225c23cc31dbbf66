// kvlipcrm [-quiet] [run id...]: removes what runs that ended without their
// own shutdown left behind (segments, semaphore set, queue, /tmp files).
#include <iostream>
#include <string>
#include <vector>

#include "char/tools/tools.h"

int main(int argc, char** argv) {
    return qor::tools::ipcrm_main(std::vector<std::string>(argv, argv + argc), std::cin, std::cout);
}
