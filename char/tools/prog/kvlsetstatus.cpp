// kvlsetstatus <script number> <status>: a scheduled script records its
// outcome for the items that depend on it.
#include <string>
#include <vector>

#include "char/tools/tools.h"

int main(int argc, char** argv) {
    return qor::tools::set_script_status(std::vector<std::string>(argv, argv + argc));
}
