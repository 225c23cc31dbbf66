// A directory's files as the chosen backups recorded them: the reader that
// walks one directory's entries in a backup's index file (here, or on
// another host through its agent), and the file list built from several
// indexes, each name once with one version per distinct file status.
//
// The master index (masterindex.h) leads from a directory's tree row to
// the place of its entries in each index: through its chain, or, while it
// has no chains, straight to the offset in its one index.
#pragma once

#include "char/defs/masterindex.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::filelist {

// The status block of one version: bytes 0-7 unused, then the status
// record's eight words in host order {mode, entry kind, uid, gid, size,
// access, modify and change time} and its user and group text as it came
// (at most 224 bytes); the rest zero.
inline constexpr std::size_t status_block_size = 296;
inline constexpr std::size_t max_status_text = 224;
using StatusBlock = std::array<std::uint8_t, status_block_size>;
enum StatusWord { sw_mode, sw_kind, sw_uid, sw_gid, sw_size, sw_atime, sw_mtime, sw_ctime };
[[nodiscard]] std::int32_t status_word(const StatusBlock& b, StatusWord w) noexcept;
// The user and group text of the block.
[[nodiscard]] std::string status_text(const StatusBlock& b);

// One version of a file.
struct Version {
    StatusBlock status{};
    std::int32_t index = 0;    // number of the backup's master list entry
    std::int32_t volume = 0;   // volume sequence of the file's first record within its run
    std::int32_t next = -1;    // the next version of the same name, -1 none
    std::optional<std::string> link;  // a link's target
};

// One name of the list: its version count and first version.
struct Name {
    std::string name;
    int versions = 1;
    std::int32_t first = 0;
};

// Reads one directory of one index at a time.
class IndexReader {
public:
    IndexReader() = default;
    ~IndexReader() { (void)closeafile(); }
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // Opens the index of `index_number` at the entries of the directory
    // whose tree row holds `chain_position`.  0, or -1 (the directory is
    // not in that index, or the chain or the file cannot be read).
    int inittheindex(master::MasterIndex& m, std::int64_t chain_position, std::int32_t index_number,
                     const std::string& this_host);
    // Opens the list entry's index file (host:path through the agent when
    // the host is not this one) at `offset` when above 0.  0 or -1
    // (logged).
    int initafile(const master::ListEntry& e, std::int64_t offset, const std::string& this_host);
    // The next entry of the directory: 1, or 0 when its entries are
    // exhausted or the file cannot be read further.
    int getafile(std::string& name, StatusBlock& status, std::int32_t& volume, std::string& link);
    // Closes the file; false when the close failed.
    bool closeafile();
    [[nodiscard]] bool remote() const noexcept { return sock_ >= 0; }

private:
    [[nodiscard]] bool getsome(void* into, std::size_t n);
    [[nodiscard]] bool skip(std::size_t n);
    int fd_ = -1, sock_ = -1;
    std::vector<std::uint8_t> buf_;
    std::size_t fill_ = 0, pos_ = 0;
    bool header_expected_ = false;
};

// The list of a directory across the chosen backups.
struct FileList {
    std::vector<Name> names;        // sorted by name, byte by byte
    std::vector<Version> versions;  // chained through `next`
    // The list's text of a name: two marker characters and the name (a
    // blank and "+" when it has several versions).
    [[nodiscard]] static std::string line(const Name& n);
    // The versions of a name, first to last.
    [[nodiscard]] std::vector<const Version*> chain(const Name& n) const;
};

// Builds the list of the directory whose tree row holds `chain_position`
// from every chosen index of the master list.
[[nodiscard]] FileList filllfilearray(master::MasterIndex& m, std::int64_t chain_position,
                                      const std::string& this_host);

// Merges the names and versions read from one more index (sorted) into
// `list`: an equal name gains the version unless one of its versions has
// the same status block, byte for byte but for the access time; a new name
// is added.
void mergefiles(FileList& list, const FileList& more);

}  // namespace qor::filelist
