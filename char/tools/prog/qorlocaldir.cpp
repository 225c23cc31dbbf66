// qorlocaldir HOST DIRECTORY SEGMENT-KEY SEMAPHORE-KEY debug|nodebug: lists
// the directory tree under DIRECTORY into the user interface's directory
// segment while the screens read it.
#include <string>
#include <vector>

#include "char/tools/localdir.h"
#include "char/ui/mainscrn.h"

int main(int argc, char** argv) {
    qor::ui::catch_fatal_signals();
    return qor::tools::localdir_main(std::vector<std::string>(argv, argv + argc));
}
