// The restore engine's index listing: one directory row per directory of a
// backup's index, written into the user interface's directory segment (or a
// private image that ends up in a file).
#pragma once

#include <string>
#include <sys/types.h>

namespace qor::restore {

struct ListIndexRun {
    key_t shm_key = -1;       // 0: a private image
    key_t sem_key = -1;
    std::string image;        // file the private image is written to (may be empty)
    std::string index_host;   // the index's host, empty for this one
    std::string index_path;
    std::string target_dir;   // the start row's name when the index names none
};

// The start directory named in an index's header text (the index on
// `index_host` through its agent when not empty): 0, or 1 the index
// cannot be opened, 2 it holds no header, 3 the header names no directory
// (`err` then holds the error number).
int dir_from_index(const std::string& index_host, const std::string& index_path, std::string& dir, int& err);

// Lists the index; returns the run's exit status.
int list_index(const ListIndexRun& run);

}  // namespace qor::restore
