// The switch catalogues dmp_switch and ld_switch, made from the built-in
// switch sets and the engines' own switch tables: every catalogue entry a
// set names holds the command-line word of its switch with ~C(code) and a
// title.  A word that is meant for an engine must be one the engine's table
// holds, so the catalogues and the engines cannot disagree: the build fails
// (and a test fails) when they do.
#pragma once

#include <string>
#include <vector>

#include "engine/switches.h"

namespace qor::defs {

struct CatalogueEntry {
    int number = 0;    // catalogue entry
    int code = 0;      // switch code (~C)
    std::string word;  // command-line word without its "-"; empty: the switch has none
    bool engine = false;  // the word is an engine switch
    std::string title;
};

// Entries in number order.  The backup side is the dump engine's vocabulary,
// the restore side the restore engine's.
[[nodiscard]] std::vector<CatalogueEntry> switch_catalogue(sw::Build side);

// What is wrong with a side's entries: engine words its engine's table does
// not hold.  Empty when the catalogue fits the engine.
[[nodiscard]] std::vector<std::string> switch_catalogue_faults(sw::Build side);

// The catalogue source text (catgen's format) of a side.
[[nodiscard]] std::string switch_catalogue_source(sw::Build side);

// Entries that name the changer words the launchers pass.
inline constexpr int kDumpChangerSlotEntry = 119;
inline constexpr int kDumpChangerDriveEntry = 132;
inline constexpr int kLoadChangerDriveEntry = 133;

}  // namespace qor::defs
