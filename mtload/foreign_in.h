// Foreign volumes in the restore's one dispatch loop.  A tar, cpio or
// fbackup archive is a run of member headers, each followed by its data;
// the records the loop takes are made from them: the directories of each
// member's path are opened and closed as a native stream's directory
// records would, so that every name the re-creation sees is one component
// below the directory it is in (and goes through the safe path layer).
// AOS/VS volumes are records with 16-bit headers that map onto native ones.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mtload/dispatch.h"

namespace qor::restore {

// One archive member as its header tells it.
struct Member {
    std::string path;            // as stored (a ustar prefix joined)
    char type = '0';             // '0' file, '1' hard link, '2' symlink, '3' char, '4' block, '5' dir, '6' fifo
    std::uint32_t mode = 0;      // permission bits and the file type bits of `type`
    std::uint32_t uid = 0, gid = 0;
    std::int64_t size = 0;       // data bytes behind the header
    std::int64_t padding = 0;    // bytes behind the data
    std::uint32_t atime = 0, mtime = 0, ctime = 0;
    std::string link;            // a link's target
    std::uint32_t rdev = 0;
    std::optional<std::string> owner;  // "user\group" (tar)
    bool data_is_link = false;   // the data is the link text (cpio symlinks)
    bool end = false;            // the archive's end marker
};

// Reading member headers of one format.  0 with a member, -1 for a header
// that cannot be taken (reported), -2 when the input ended.
class MemberReader {
public:
    enum class Kind { tar, cpio_binary, cpio_ascii, fbackup };
    virtual ~MemberReader() = default;
    [[nodiscard]] virtual int next(ByteSource& in, Member& m) = 0;
    virtual Kind kind() const = 0;
    // The bytes of the last header read (given back to the input when the
    // recovery scans from it).
    const std::vector<std::uint8_t>& raw() const { return raw_; }

protected:
    std::vector<std::uint8_t> raw_;
};

// Catalogue messages of foreign input.
inline constexpr int msg_cpio_magic = 33;
inline constexpr int msg_tar_checksum = 166;
inline constexpr int msg_fbackup_damaged = 338;
inline constexpr int msg_header_members = 3704;
inline constexpr int msg_member_too_large = 3706;

// Largest member name taken (the re-creation's path room).
inline constexpr std::size_t member_name_max = 1024;

[[nodiscard]] std::unique_ptr<MemberReader> tar_reader(Reporter& rep);
// Binary cpio in either byte order (told by each header's magic).
[[nodiscard]] std::unique_ptr<MemberReader> cpio_reader(Reporter& rep);
[[nodiscard]] std::unique_ptr<MemberReader> cpio_ascii_reader(Reporter& rep);
[[nodiscard]] std::unique_ptr<MemberReader> fbackup_reader(Reporter& rep);

// Parses a 512-byte tar header block.  False when the checksum does not
// match (computed and stored values given); an all-zero block is the end.
struct TarCheck {
    bool ok = false;
    std::int64_t computed = 0, stored = 0;
};
[[nodiscard]] TarCheck tar_checksum(std::span<const std::uint8_t> block);
// The member of an accepted tar header; its kind 'x', 'g', 'L', 'K' in
// `type` for the header members that are not files.
[[nodiscard]] Member tar_member(std::span<const std::uint8_t> block);

// The hard links of cpio input: the first name of every (device, inode)
// with more than one link, kept until its last further name was met.
class InodeTable {
public:
    // A member of `links` links: true, with the first member's name in
    // `target`, when it is a further name of one seen before; otherwise it
    // is restored as an ordinary file and its name remembered.
    [[nodiscard]] bool chkhardlink(std::uint32_t dev, std::uint32_t ino, std::uint32_t links, std::string_view name,
                                   std::string& target);
    std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::uint32_t left;  // names still expected, the first included
        std::string name;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Entry> entries_;
};

// Binary cpio: the 26-byte header read in its own byte order.
struct CpioHeader {
    bool big = true;
    std::uint32_t dev = 0, ino = 0, mode = 0, uid = 0, gid = 0, nlink = 0, rdev = 0, mtime = 0, namesize = 0;
    std::uint32_t filesize = 0;
};
[[nodiscard]] std::optional<CpioHeader> cpio_binary_fields(std::span<const std::uint8_t> h);
[[nodiscard]] std::optional<CpioHeader> cpio_ascii_fields(std::span<const std::uint8_t> h);

// The records of a member-archive volume for the dispatch loop.
class MemberRecords : public RecordReader {
public:
    MemberRecords(std::unique_ptr<MemberReader> reader, Reporter& rep, Restorer* restorer = nullptr)
        : reader_(std::move(reader)), rep_(rep), restorer_(restorer) {}
    int header(ByteSource& in, BlockHeader& h) override;
    int status(ByteSource& in, std::int32_t length, EntryStatus& st) override;
    int name(ByteSource& in, std::int32_t length, std::string& name) override;
    int data_header(ByteSource& in, std::int32_t length, DataHeaderImage& dh) override;
    int link(ByteSource& in, std::int32_t length, LinkImage& l) override;
    int special(ByteSource& in, std::int32_t length, std::uint32_t& device) override;
    bool recover(PushBack& in, Restorer& r, RecoveryState& state) override;


private:
    struct Pending {
        std::int32_t type = 0;
        std::string opens;     // a directory's start of block: its component
        bool closes = false;   // a directory's end of block
        EntryStatus st;
        std::string name;
        DataHeaderImage dh;
        LinkImage link;
        std::uint32_t device = 0;
        bool restate = false;  // a directory member of a directory already open
    };
    int take_member(ByteSource& in);
    void add_member(const Member& m);
    void add_non_directory(const Member& m, const EntryStatus& own, const std::string& name);
    void add_file_data(std::int64_t size);
    void push(int type);
    void close_to(std::size_t keep);
    void end_archive();
    void open_directory(const std::string& component, const EntryStatus& st);

    std::unique_ptr<MemberReader> reader_;
    Reporter& rep_;
    Restorer* restorer_;  // told of directory members met after their contents
    std::deque<Pending> pending_;
    Pending current_;
    std::vector<std::string> open_;   // the directories of the path, as queued
    std::vector<std::string> delivered_;  // ... as the re-creation has them
    std::int64_t chuck_ = 0;          // bytes to pass over before the next header
    bool stripped_reported_ = false;
    std::int64_t resynced_at_ = -1;   // where the last recovery took up the input
    bool ended_ = false;
};

// AOS/VS dump records for the dispatch loop.
class AosvsRecords : public RecordReader {
public:
    int header(ByteSource& in, BlockHeader& h) override;
    int status(ByteSource& in, std::int32_t length, EntryStatus& st) override;
    int name(ByteSource& in, std::int32_t length, std::string& name) override;
    int data_header(ByteSource& in, std::int32_t length, DataHeaderImage& dh) override;
    int link(ByteSource& in, std::int32_t length, LinkImage& l) override;
    int sod(ByteSource& in, std::int32_t length, StartOfDump& sod) override;
};

// AOS/VS date and time words as a Unix time (taken as local time).
[[nodiscard]] std::int64_t aosvs_time(std::uint16_t date, std::uint16_t time);

}  // namespace qor::restore
