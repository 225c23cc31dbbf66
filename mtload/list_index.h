// The restore engine's index listing: one directory row per directory of a
// backup's index, written into the user interface's directory segment (or a
// private image that ends up in a file).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/dirseg.h"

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

// The directories a restore, list or verify run reads from its volumes,
// put into the same segment (or private image) as its rows are met.  The
// start row is the run's target directory.
class VolumeListing {
public:
    // 0, or the errno of a segment or semaphore that is not there (logged).
    [[nodiscard]] int open(const ListIndexRun& run);
    // One directory row.  When the rows no longer fit, the listing keeps
    // what it has and says so once; the run goes on.
    void add(std::string_view name, std::int32_t level, std::int32_t position);
    // Publishes the rows and, for a private image, writes the image file
    // when the run `completed`: 0, or errno (reported).
    [[nodiscard]] int close(bool completed);

private:
    dirseg::Segment seg_;
    std::string image_;
    bool stopped_ = false;
    int error_ = 0;
};

}  // namespace qor::restore
