// Index-guided restores: the backup's index file is read first, and the
// volume is then read from the place where the first file the templates
// select begins, instead of from its start.
//
// The index holds a copy of every file's header records, in stream order,
// each file's preceded by its place on the volumes.  The planning pass walks
// those records exactly as a restore pass walks the stream (directories
// nest, the same template checks, the same subtrees passed over) and keeps
// what a pass started in the middle needs: the start-of-dump record (its key
// check) and the records of the directories the first selected file lies
// in, replayed before the volume's bytes.
#pragma once

#include <cstdint>
#include <string>

#include "common/indexfile.h"
#include "mtdump/templates.h"

namespace qor::restore {

struct IndexPlan {
    bool selected = false;       // some entry of the index is selected
    bool other_streams = false;  // selected entries lie on more than one stream
    indexfile::Position start;   // where the first selected entry begins
    std::string prefix;          // records to replay before reading from `start`
};

// Reads the index file at `path` against the templates (their marks are
// cleared again afterwards).  0; -1 when the file is no index or is
// damaged; an errno when it cannot be opened.
[[nodiscard]] int plan_from_index(const std::string& path, dump::Templates& templates, IndexPlan& plan);

}  // namespace qor::restore
