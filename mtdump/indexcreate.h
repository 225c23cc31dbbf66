// The dump engine's part of a run's index: it makes the index file, settles
// with the operator what happens to a file already there, and writes the
// header record; the index builder appends the rest.
#pragma once

#include <string>
#include <vector>

namespace qor::dump {

// The program version the index header names.
inline constexpr const char* dumprev = "03.00.0004";

// Makes the file named by sm1's index path (the operator's new name, when
// one is given, replaces it there).  `words` are the engine's argument words
// (keys masked) and `start_dir` the run's start directory.  An operator's
// quit word, or an existing file and no operator to ask, ends the run.
void create_index(const std::vector<std::string>& words, const std::string& start_dir);

// Writes the header record to an open descriptor; 0 written, -1 failed (and
// reported).
int index_hdr(int fd, const std::string& start_dir, const std::vector<std::string>& words);

}  // namespace qor::dump
