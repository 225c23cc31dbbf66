// Set-up shared by the run IPC tests: a private install directory with its
// catalogues loaded, so that reports made during a test are real ones.
#pragma once

#include "common/catalog.h"
#include "common/paths.h"
#include "tests/fixture/fixture.h"

#include <string>

namespace qortest {

inline void load_catalogue() {
    get_path(kvlDir);
    msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
}

inline std::string catalogue_text(int n) {
    return msgretrievemessage(msg, n, nullptr, msgargs);
}

}  // namespace qortest
