/*
 * Builds names from the process id and a counter that starts again at one in a forked child.
 */
#include "db/tempname.h"

#include <unistd.h>

namespace qor::db {

std::string temp_name(std::string_view prefix, std::string_view suffix) {
    static pid_t owner = 0;
    static int made = 0;
    if (owner != getpid()) {
        owner = getpid();
        made = 0;
    }
    return std::string(prefix) + std::to_string(owner) + "_" + std::to_string(++made) + std::string(suffix);
}

}  // namespace qor::db
