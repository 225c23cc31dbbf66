// Writes the catalogue source of a switch catalogue (dmp_switch or ld_switch)
// from the built-in switch sets and the engine's switch table; fails when an
// engine word is not in the engine's table.
//
//   swcatgen dump|restore OUTPUT
#include <cstring>
#include <fstream>
#include <iostream>

#include "char/defs/switchwords.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "dump") != 0 && std::strcmp(argv[1], "restore") != 0)) {
        std::cerr << "usage: swcatgen dump|restore OUTPUT\n";
        return 2;
    }
    const auto side = std::strcmp(argv[1], "dump") == 0 ? qor::sw::Build::dump : qor::sw::Build::restore;
    const auto faults = qor::defs::switch_catalogue_faults(side);
    for (const auto& f : faults) std::cerr << "swcatgen " << argv[1] << ": " << f << "\n";
    if (!faults.empty()) return 1;
    std::ofstream out(argv[2], std::ios::trunc);
    out << qor::defs::switch_catalogue_source(side);
    out.close();
    if (!out) {
        std::cerr << "swcatgen: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
