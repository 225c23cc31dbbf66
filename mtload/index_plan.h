// Index-guided restores: the backup's index file (or the index files of a
// directory of indexes) is read first, and the volumes are then read only
// from the places where the files the templates select begin.
//
// An index holds a copy of every file's header records, in stream order,
// each file's preceded by its place on the volumes.  The planning pass walks
// those records exactly as a restore pass walks the stream (directories
// nest, the same template checks, the same subtrees passed over) and keeps,
// for every stretch of a stream that holds selected files, one leg of
// reading: where its first selected file begins, what a pass started there
// needs replayed first (the start-of-dump record for its key check, the
// records of the directories that file lies in), and the last name the leg
// takes, after which the reader moves on to the next leg.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/indexfile.h"
#include "engine/templates.h"

namespace qor::restore {

// One entry as the index records it: the volume must hold the same at its
// place, or the index is damaged.
struct IndexedEntry {
    std::string name;  // its last name, as stored
    std::int32_t kind = 0;
    std::int32_t size = 0;
    bool operator==(const IndexedEntry&) const = default;
};

struct IndexLeg {
    int index_number = 1;        // the index file it came from, 1-based in reading order
    indexfile::Position start;   // where its first selected entry begins
    std::string prefix;          // records to replay before reading from `start`
    std::string last_name;       // the stored path of the last entry it takes
    std::vector<std::string> words;  // the templates the leg restores by
    std::size_t replayed = 0;    // names the prefix replays
    // Every entry the leg reads from `start` to its last, as the index has it.
    std::vector<IndexedEntry> entries;
};

// What one index file gives: its legs, in stream order, and the include
// templates (their texts) that matched a whole name in it.
struct IndexPlan {
    std::vector<IndexLeg> legs;
    std::set<std::string> hit;
};

// Selected files this far apart in one stream (from the first entry passed
// over after one to the next) are reached by starting the reader again
// rather than by reading on.
inline constexpr std::int64_t leg_gap_bytes = 2 << 20;

// Reads the index file at `path` (on `host` through its agent, when not
// empty) against `templates` (their marks are cleared again afterwards);
// positions count blocks of `block_size` bytes.  0; -1 when the file is no
// index or is damaged (a record of a kind an index never holds, one out of
// its order, or a backup cut short before its end); an errno when it
// cannot be opened.
[[nodiscard]] int plan_from_index(const std::string& host, const std::string& path, dump::Templates& templates,
                                  IndexPlan& plan, std::int32_t block_size);

// The texts of the include and of the exclude templates, one word each.
struct TemplateWords {
    std::vector<std::string> includes, excludes;
};
[[nodiscard]] TemplateWords split_templates(const dump::Templates& t);

// One restore's plan over the index files given in reading order: every
// include template is looked for in the first index file that holds a
// match of it and in no later one; the files of each index are restored by
// the templates found in it.  `next` is told before every index file after
// the first (its name), `all_found` when the files left need not be read.
struct IndexRun {
    std::vector<IndexLeg> legs;  // in reading order
    std::set<std::string> found;  // include templates that matched
    int error = 0;                // as plan_from_index, for `failed_index`
    std::string failed_index;
};
struct IndexRunHooks {
    void (*next)(const std::string& index) = nullptr;
    void (*all_found)() = nullptr;
};
[[nodiscard]] IndexRun plan_index_run(const std::string& host, const std::vector<std::string>& indexes, const TemplateWords& words,
                                      std::int32_t block_size, const IndexRunHooks& hooks = {});

}  // namespace qor::restore
