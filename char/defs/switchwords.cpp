/*
 * Builds the switch catalogue of one engine side by joining two sources: the built-in switch set,
 * which says which entry number a switch names, and a word table here, which gives the
 * command-line word and title for a switch code. switch_catalogue does the join; the other two
 * public functions start from its result, one checking it against the engine's switch table, the
 * other writing it out as catalogue source text. The set is built afresh on each call, so changes
 * made to dumpswitches or loadswitches while the program runs do not show here.
 */
#include "char/defs/switchwords.h"

#include <algorithm>
#include <map>
#include <span>

#include "char/defs/switchset.h"

namespace qor::defs {

namespace {

// The word may be null but the title may not, because entry_of makes a std::string of the title
// without a test.
struct Word {
    int code;
    const char* word;  // null: no command-line word
    const char* title;
};

// Words that no engine parses: the changer slot and drive words, which the
// launchers pass and the engines refuse by name until changers are driven.
constexpr const char* kChangerSlot = "slot";
// entry_of recognises the changer words by pointer, not by text, so table rows must use these
// constants. A row with its own literal could be taken for an engine word and then looked up in
// the engine's table.
constexpr const char* kChangerDrive = "drive";

// Backup side. A code should have one row, since word_of stops at the first match. Codes may share
// a word: 85, 8, 9, 107 and 12 are all tapeformat, and the code kept in the entry tells them
// apart.
constexpr Word dump_words[] = {
    {130, "volid", "Volumes to write"},
    {73, "listfile", "List file"},
    {72, "errorfile", "Error file"},
    {67, "mailsummary", "Mail a summary to"},
    {68, "maildetail", "Mail the details to"},
    {48, "report", "Report the position of each file"},
    {81, "report", "Report the statistics"},
    {76, "report", "Report the name of each file"},
    {74, "directory", "Start directory"},
    {29, "remotehost", "Host the backup runs on"},
    {20, "quiet", "Run quietly"},
    {78, "pretend", "Pretend: write no volume"},
    {85, "tapeformat", "Native output format"},
    {8, "tapeformat", "Tar output format"},
    {9, "tapeformat", "Cpio output format"},
    {107, "tapeformat", "Byte-swapped cpio output format"},
    {12, "tapeformat", "ASCII cpio output format"},
    {10, nullptr, "Output format 10"},
    {106, "raw", "Back up a raw partition"},
    {126, "fifo", "Back up a named pipe"},
    {71, "index", "Index file"},
    {122, nullptr, "Script file name"},
    {84, "background", "Run in the background"},
    {129, "volid", "Volume pool"},
    {119, kChangerSlot, "Changer slot"},
    {132, kChangerDrive, "Changer drive"},
    {100, "compress", "Dynamic high compression"},
    {99, "compress", "High compression"},
    {21, "compress", "No compression"},
    {120, nullptr, "Option 120"},
    {75, nullptr, "Premounted volumes"},
    {54, "overwrite", "Overwrite protected volumes"},
    {40, "deldiskfile", "Delete a disk file volume first"},
    {50, nullptr, "Cross onto further volumes"},
    {51, nullptr, "Cross onto unprotected volumes"},
    {34, nullptr, "Program buffer size"},
    {35, nullptr, "Tape block size"},
    {36, nullptr, "Option 36"},
    {32, nullptr, "Option 32"},
    {33, nullptr, "Option 33"},
    {80, nullptr, "Option 80"},
    {58, nullptr, "Option 58"},
    {37, "expire", "Retention days"},
    {57, "on", "On a missing device"},
    {79, "scratch", "Overwrite unprotected volumes"},
    {92, "on", "On a tape error"},
    {93, nullptr, "On a tape error of the copy"},
    {5, "lastmodify", "Files changed before"},
    {1, "lastmodify", "Files changed after"},
    {89, "skipfile", "Skip read-locked files"},
    {90, "skipfile", "Skip write-locked files"},
    {22, "filesys", "Leave out local file systems"},
    {23, "filesys", "Leave out NFS file systems"},
    {108, "filesys", "Leave out read-only file systems"},
    {43, "filesize", "Largest file size"},
    {44, "filesize", "Smallest file size"},
    {111, nullptr, "Templates left out"},
    {65, "omessagedev", "Operator message devices"},
    {86, "omessageuser", "Operator message users"},
    {39, "promptdelay", "Prompt delay"},
    {66, "umessagedev", "User message devices"},
    {87, "umessageuser", "User message users"},
    {47, "pipename", "Pipe name"},
    {53, "anyuser", "Any user may answer"},
    {56, "links", "Resolve symbolic links"},
    {41, "links", "Hard links as symbolic links"},
    {98, "links", "Symbolic links as hard links"},
    {49, "flat", "Flat names"},
    {124, "sparse", "Sparse files"},
    {125, nullptr, "Files not sparse"},
    {82, "noacl", "No access control lists"},
    {24, "updatetla", "Keep last access times"},
    {123, nullptr, "Option 123"},
    {121, nullptr, "Option 121"},
    {6, "filerange", "First file"},
    {0, "filerange", "Last file"},
};

// Restore side. The two sides number their switches independently, so a code means something only
// with its own side's table: 73 is the list file in dump_words but mails the details here, where
// the list file is 89.
constexpr Word load_words[] = {
    {89, "listfile", "List file"},
    {88, "errorfile", "Error file"},
    {72, "mailsummary", "Mail a summary to"},
    {73, "maildetail", "Mail the details to"},
    {16, "report", "Report the position of each file"},
    {97, "report", "Report the statistics"},
    {106, "report", "Report the name of each file"},
    {5, "lastmodify", "Files changed before"},
    {1, "lastmodify", "Files changed after"},
    {83, "filesize", "Largest file size"},
    {84, "filesize", "Smallest file size"},
    {6, "filerange", "First file"},
    {0, "filerange", "Last file"},
    {112, nullptr, "Templates left out"},
    {132, kChangerDrive, "Changer drive"},
    {91, nullptr, "Devices and volumes"},
    {39, nullptr, "Option 39"},
    {113, nullptr, "Option 113"},
    {78, nullptr, "Program buffer size"},
    {33, nullptr, "Tape block size"},
    {34, nullptr, "Option 34"},
    {96, nullptr, "Option 96"},
    {63, nullptr, "Option 63"},
    {45, nullptr, "Option 45"},
    {54, "noleot", "No logical end of tape"},
    {56, nullptr, "Option 56"},
    {46, nullptr, "Option 46"},
    {32, nullptr, "Option 32"},
    {90, "directory", "Restore into directory"},
    {77, "remotehost", "Host the restore runs on"},
    {76, "remotedevice", "Host of the device"},
    {87, "index", "Index file"},
    {25, "quiet", "Run quietly"},
    {95, "pretend", "Pretend: restore nothing"},
    {70, "omessagedev", "Operator message devices"},
    {101, "omessageuser", "Operator message users"},
    {80, "promptdelay", "Prompt delay"},
    {71, "umessagedev", "User message devices"},
    {102, "umessageuser", "User message users"},
    {37, "pipename", "Pipe name"},
    {59, "anyuser", "Any user may answer"},
    {100, "background", "Run in the background"},
    {52, "tapeerrors", "Report tape errors"},
    {47, nullptr, "Option 47"},
    {51, "endpoints", "Show end points"},
    {53, "statsonly", "Statistics only"},
    {81, "collision", "Replace existing files"},
    {40, "confirm", "Confirm each file"},
    {41, "collision", "Replace older files"},
    {60, "scope", "Contents only"},
    {35, "links", "Hard links as symbolic links"},
    {36, "links", "Symbolic links as hard links"},
    {14, nullptr, "Option 14"},
    {98, "noacl", "No access control lists"},
    {128, "shiftcase", "Names in upper case"},
    {127, "shiftcase", "Names in lower case"},
    {38, "flat", "Flat names"},
    {15, "updatetlm", "Keep modification times"},
    {48, "scope", "Structures only"},
    {86, "byterange", "First byte"},
    {82, "byterange", "Last byte"},
    {9, "tapeformat", "Tar input format"},
    {10, "tapeformat", "Cpio input format"},
    {109, "tapeformat", "Byte-swapped cpio input format"},
    {13, "tapeformat", "ASCII cpio input format"},
    {12, nullptr, "Option 12"},
    {122, nullptr, "Option 122"},
    {205, "collision", "Keep the larger file"},
};

// The result points into one of the static tables, so it stays valid. Null means that the code has
// no row.
const Word* word_of(std::span<const Word> words, int code) {
    for (const auto& w : words)
        if (w.code == code) return &w;
    return nullptr;
}

// A null word becomes an empty one. The engine flag limits the later check to words an engine must
// hold: in the backup table code 20 gives "quiet" and true, 119 gives "slot" and false, and 10
// gives an empty word and false.
CatalogueEntry entry_of(int number, const Word& w) {
    return {number, w.code, w.word ? w.word : "", w.word != nullptr && w.word != kChangerSlot && w.word != kChangerDrive,
            w.title};
}

}  // namespace

std::vector<CatalogueEntry> switch_catalogue(sw::Build side) {
    const bool dump = side == sw::Build::dump;
    const SwitchSet set = dump ? builtin_dump_set() : builtin_load_set();
    const std::span<const Word> words = dump ? std::span<const Word>(dump_words) : std::span<const Word>(load_words);
    // Keying by entry number merges slots that name the same entry and also yields the number
    // order that the header promises.
    std::map<int, CatalogueEntry> by_number;
    for (int i = 0; i < set.used; ++i) {
        const SwitchSlot& s = set.slots[static_cast<std::size_t>(i)];
        // Entry 0 belongs to switch 0; other slots naming 0 have no entry.
        if (s.catalogue == 0 && s.code != 0) continue;
        const Word* w = word_of(words, s.code);
        // A slot whose code has no row is passed over silently here; switch_catalogue_faults
        // reports it, unless another slot made an entry with the same number.
        if (!w) continue;
        // try_emplace leaves an existing entry alone, so the first slot in set order holds the
        // number. When both slots have words, the code, word and title of the first one stay.
        auto [it, fresh] = by_number.try_emplace(s.catalogue, entry_of(s.catalogue, *w));
        // An entry two slots share carries the switch that has a word.
        if (!fresh && it->second.word.empty() && w->word) it->second = entry_of(s.catalogue, *w);
    }
    // The backup side gets a changer drive entry even when no slot names it; one already made from
    // a slot is kept. The result of word_of is used without a null test, so the row for code 132
    // must stay in dump_words.
    if (dump) {
        by_number.try_emplace(kDumpChangerDriveEntry, entry_of(kDumpChangerDriveEntry, *word_of(words, 132)));
    }
    std::vector<CatalogueEntry> out;
    for (auto& [n, e] : by_number) out.push_back(e);
    return out;
}

// Checks both directions: engine words against the engine's table, and slots in use against the
// entries made. Faults are collected instead of stopping at the first, so one run lists them all.
std::vector<std::string> switch_catalogue_faults(sw::Build side) {
    std::vector<std::string> faults;
    const auto table = sw::switch_table(side);
    const SwitchSet set = side == sw::Build::dump ? builtin_dump_set() : builtin_load_set();
    const auto entries = switch_catalogue(side);
    for (const auto& e : entries)
        if (e.engine && !sw::cmd_search(table, e.word))
            faults.push_back("entry " + std::to_string(e.number) + ": the engine has no switch \"" + e.word + "\"");
    for (int i = 0; i < set.used; ++i) {
        const SwitchSlot& s = set.slots[static_cast<std::size_t>(i)];
        // Must match the skip in switch_catalogue, or slots that have no entry on purpose could be
        // reported.
        if (s.catalogue == 0 && s.code != 0) continue;
        // Compares entry numbers only, so a slot without a row of its own passes when a slot
        // sharing its number made the entry.
        bool named = std::any_of(entries.begin(), entries.end(), [&](const CatalogueEntry& e) { return e.number == s.catalogue; });
        if (!named) faults.push_back("switch " + std::to_string(s.code) + ": no catalogue entry " + std::to_string(s.catalogue));
    }
    return faults;
}

// Fields are parted by tabs, and the code follows the word directly: switch 132 in entry 132 gives
// 132, then drive~C(132), then Changer drive. A switch without a word leaves only the ~C part in
// the middle field.
std::string switch_catalogue_source(sw::Build side) {
    std::string out = "# Made by swcatgen from the switch sets and the engine's switch table.\n";
    for (const auto& e : switch_catalogue(side))
        out += std::to_string(e.number) + "\t" + e.word + "~C(" + std::to_string(e.code) + ")\t" + e.title + "\n";
    return out;
}

}  // namespace qor::defs
