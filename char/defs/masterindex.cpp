/*
 * Keeps the merged tree of backup indexes on disk and in memory, with one set of methods for local
 * descriptors and agent connections. A load gathers header, list and segment image before it
 * touches the caller's segment; a save encodes the list and a converted copy of the segment and
 * puts them in place under a lock file. Chain entries are appended before the master that names
 * them is written, so rows must be expanded to chains ahead of the save. The methods share the
 * open position file, the list and the flag that tells how row positions are to be read.
 */
#include "char/defs/masterindex.h"

#include "common/dirseg.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/rio.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qor::master {

namespace {

namespace ds = qor::dirseg;
using dirtree::ChainEntry;

// How long a change waits for another interface process's lock.
constexpr auto lock_wait = std::chrono::seconds(30);
// With a wait of 30 seconds this makes about 600 tries at most, fewer where each try is a trip to
// another host.
constexpr auto lock_poll = std::chrono::milliseconds(50);
// Seconds after which a lock file is taken for one left behind: a change
// holds it for well under a second.
constexpr long stale_lock = 60;
constexpr const char* lock_suffix = ".lock";
// A list longer than this is not a list (a damaged header).
constexpr std::int32_t max_list_bytes = 64 << 20;
// Counted over the whole image, not for each piece: the eleventh interrupted read gives the load
// up.
constexpr int max_interrupted_reads = 10;
// Row words stored big-endian: name pointer to chosen stamp.
constexpr std::size_t converted_words = 7;

// Cuts the text at 599 characters. The arguments go through C varargs, so a string must be passed
// as c_str() and each type must match its format letter.
std::string fmt(const char* f, auto... a) {
    char buf[600];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
}

// Owns the descriptor. An explicit close() sets it to -1, so the destructor's own close() then
// does nothing.
class LocalFile final : public File {
public:
    explicit LocalFile(int fd) : fd_(fd) {}
    ~LocalFile() override { (void)close(); }
    // The length is passed on as 32 bits, so one call must stay below 2 GB; the same holds for
    // write().
    long read(void* into, std::size_t n) override { return readn(fd_, into, static_cast<std::int32_t>(n)); }
    bool write(const void* from, std::size_t n) override {
        return writen(fd_, from, static_cast<std::int32_t>(n)) == static_cast<std::int32_t>(n);
    }
    std::int64_t seek(std::int64_t offset, int whence) override { return ::lseek(fd_, offset, whence); }
    bool close() override {
        if (fd_ < 0) return true;
        const int rc = ::close(fd_);
        // Forgotten even when the close failed: the number may already belong to another open
        // file, which a second close would hit.
        fd_ = -1;
        return rc == 0;
    }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// Makes whole transfers out of the agent's limited requests, and owns the connection.
class RemoteFile final : public File {
public:
    explicit RemoteFile(int sock) : sock_(sock) {}
    ~RemoteFile() override { (void)close(); }
    long read(void* into, std::size_t n) override {
        auto* p = static_cast<std::uint8_t*>(into);
        std::size_t done = 0;
        while (done < n) {
            const int got = remoteRead(sock_, p + done, static_cast<std::int32_t>(std::min(n - done, piece)));
            // An error after some bytes have come is returned as a short count; -1 means that
            // nothing was read at all. Callers therefore compare the count with the length they
            // wanted.
            if (got < 0) return done > 0 ? static_cast<long>(done) : -1;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return static_cast<long>(done);
    }
    bool write(const void* from, std::size_t n) override {
        const auto* p = static_cast<const std::uint8_t*>(from);
        for (std::size_t done = 0; done < n;) {
            // One request carries at most rio::max_operand bytes. A request only partly written
            // fails the whole write, with the earlier parts already in the file.
            const std::size_t k = std::min(n - done, rio::max_operand);
            if (remoteWrite(sock_, p + done, static_cast<std::int32_t>(k)) != static_cast<int>(k)) return false;
            done += k;
        }
        return true;
    }
    std::int64_t seek(std::int64_t offset, int whence) override {
        // The agent's call takes a 32-bit offset, the same width as the offsets stored in rows and
        // chain entries.
        return remoteSeek(sock_, static_cast<std::int32_t>(offset), whence);
    }
    bool close() override {
        if (sock_ < 0) return true;
        const int rc = remoteClose(sock_);
        sock_ = -1;
        // Here 1 is the agent's answer for success, unlike the 0 of a local close.
        return rc == 1;
    }

private:
    int sock_;
};

// Holds the write lock of the installation's master files for one change:
// the file master.index.lock beside them, made exclusively, here or on
// another host through its agent (which offers no record locks), so that
// interface processes on every host exclude each other.  The wait is
// bounded.  A lock file older than stale_lock was left by a process that
// ended during a change; where it can be seen (here), it is taken over.
class ChangeLock {
public:
    // Returns with or without the lock, so the caller must ask held() before changing anything. At
    // least one try is made, and the deadline is looked at only after a failed one.
    explicit ChangeLock(const Location& where) : where_(where) {
        const auto until = std::chrono::steady_clock::now() + lock_wait;
        for (;;) {
            if (try_once()) return;
            // Only a lock file that exists can go away by waiting; a missing directory or a
            // refused permission ends the wait at once.
            if (err_ != EEXIST) return;
            // Removing an old file does not give the lock: the next try has to win the exclusive
            // create like any other process.
            if (!where_.remote()) break_if_stale();
            if (std::chrono::steady_clock::now() >= until) return;
            std::this_thread::sleep_for(lock_poll);
        }
    }
    ~ChangeLock() {
        // A lock that was not obtained is another process's, and removing its file would let a
        // third one in during that change.
        if (!held_) return;
        if (!where_.remote()) {
            (void)::unlink(lock_path().c_str());
        } else if (const int sock = strt_rkvlio(where_.server_host.c_str()); sock >= 0) {
            (void)rfileOp(sock, rio::file_remove, lock_path());
            (void)kill_rkvlio(sock);
        }
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool held() const noexcept { return held_; }
    // A wait that ran out reports EEXIST, the error of its last try; ETIMEDOUT is given only when
    // no error was noted.
    int error() const noexcept { return err_ ? err_ : ETIMEDOUT; }

private:
    // Named after master.index even when only the position file is appended to, so that both kinds
    // of change exclude each other.
    std::string lock_path() const { return where_.path(master_name) + lock_suffix; }
    bool try_once() {
        if (!where_.remote()) {
            // O_EXCL makes the create fail when the file exists, which is the whole of the
            // locking. The descriptor is closed at once because the file's presence, not an open
            // handle, is the lock.
            const int fd = ::open(lock_path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            held_ = fd >= 0;
            err_ = held_ ? 0 : errno;
            if (held_) (void)::close(fd);
            return held_;
        }
        const int sock = remoteOpen(where_.server_host.c_str(), lock_path().c_str(), kOpenNew, rio::kAccessWrite);
        held_ = sock >= 0;
        // The agent's -5 is read as an existing lock and leads to another try; other failures
        // become EIO and end the wait.
        err_ = held_ ? 0 : (sock == -5 ? EEXIST : EIO);
        if (held_) (void)remoteClose(sock);
        return held_;
    }
    void break_if_stale() const {
        struct stat sb{};
        // lstat and the check for a regular file keep a link or a directory of this name from
        // being removed.
        if (::lstat(lock_path().c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && std::time(nullptr) - sb.st_mtime > stale_lock)
            (void)::unlink(lock_path().c_str());
    }
    // A reference, so the location must outlive the lock.
    const Location& where_;
    bool held_ = false;
    int err_ = 0;
};

std::int32_t be(const std::uint8_t* p) { return layout::get_bei32(p); }

// Swaps the three header words and seven words of each published row in place, and leaves the rest
// alone. With two rows that is 3 + 2 * 7 = 17 words. Converting twice in the same direction would
// spoil the image, since the row count would then be read in the wrong order.
void convert_image(layout::Bytes image, bool to_file) noexcept {
    auto swap_word = [&](std::size_t at) {
        std::uint8_t* p = image.data() + at;
        if (to_file) layout::put_bei32(p, layout::get_i32(p));
        else layout::put_i32(p, layout::get_bei32(p));
    };
    // The row count is read in host order before it is converted away.
    const std::int32_t rows = to_file ? ds::published.get(image) : be(image.data());
    for (std::size_t w = 0; w < 3; ++w) swap_word(4 * w);
    // A damaged count is held to the row table, so the loop cannot run past the image; a negative
    // one converts the header only.
    const int n = std::clamp(rows, 0, ds::max_rows);
    for (int r = 0; r < n; ++r)
        for (std::size_t w = 0; w < converted_words; ++w) swap_word(ds::row_offset(r) + 4 * w);
}

}  // namespace

void master_log(const std::string& text) { kvl_log_line_to(log_name, text, 1); }

// The body is built first because its length stands before it. An entry with a path of 5 bytes and
// no root adds 12 + 5 = 17 bytes. A missing root is written as length 0 and read back as missing,
// so an empty root does not survive. Which indexes are chosen is not stored.
std::string encode_list(const std::vector<ListEntry>& list) {
    layout::Writer body;
    for (const auto& e : list) {
        const std::string root = e.root.value_or("");
        body.write<std::int32_t>(e.number);
        body.write<std::int32_t>(static_cast<std::int32_t>(e.index_path.size()));
        body.write<std::int32_t>(static_cast<std::int32_t>(root.size()));
        body.bytes(e.index_path);
        body.bytes(root);
    }
    layout::Writer all;
    all.write<std::int32_t>(static_cast<std::int32_t>(list.size()));
    all.write<std::int32_t>(static_cast<std::int32_t>(body.size()));
    all.bytes(body.data());
    return all.take();
}

// Gives none as soon as an entry does not fit in the body. Bytes left over after `count` entries
// are ignored, and a count of 0 gives an empty list.
std::optional<std::vector<ListEntry>> decode_list(layout::CBytes body, std::int32_t count) {
    std::vector<ListEntry> list;
    std::size_t at = 0;
    for (std::int32_t k = 0; k < count; ++k) {
        // `at` never passes the end of the body, so this difference cannot wrap around.
        if (body.size() - at < 12) return std::nullopt;
        ListEntry e;
        e.number = be(body.data() + at);
        const std::int32_t a = be(body.data() + at + 4), b = be(body.data() + at + 8);
        at += 12;
        // Negative lengths are turned away first, as they would become huge when widened. The sum
        // is formed in size_t, where two large 32-bit lengths do not overflow into a small or
        // negative one.
        if (a < 0 || b < 0 || body.size() - at < static_cast<std::size_t>(a) + static_cast<std::size_t>(b))
            return std::nullopt;
        const char* p = reinterpret_cast<const char*>(body.data() + at);
        e.index_path.assign(p, static_cast<std::size_t>(a));
        if (b > 0) e.root = std::string(p + a, static_cast<std::size_t>(b));
        at += static_cast<std::size_t>(a) + static_cast<std::size_t>(b);
        list.push_back(std::move(e));
    }
    return list;
}

void image_to_file_order(layout::Bytes image) noexcept { convert_image(image, true); }
void image_to_host_order(layout::Bytes image) noexcept { convert_image(image, false); }

MasterIndex::MasterIndex(Location where) : where_(std::move(where)) {}
MasterIndex::~MasterIndex() { (void)close_master_index(); }

// The pointer is good only until the list grows or is loaded again.
ListEntry* MasterIndex::entry(std::int32_t number) {
    for (auto& e : indx)
        if (e.number == number) return &e;
    return nullptr;
}

void MasterIndex::add_entry(ListEntry e) {
    // Growing moves the entries, so pointers from entry() must be fetched again afterwards.
    if (indx.size() == indx.capacity()) indx.reserve(indx.size() + list_step);
    // Stays one above the highest number seen, whatever the order of adding: after 4 and then 1 it
    // is 5.
    nextindexnumber = std::max(nextindexnumber, e.number + 1);
    indx.push_back(std::move(e));
}

namespace {

// Owner and group may read and write, others nothing. The umask is cleared around the creating
// open() calls, since it could otherwise take the group's write bit away.
constexpr mode_t kSharedMode = 0660;

// A master index file this process made, or one left open to every user by
// an older version, becomes the install directory's group's.
void give_to_operators(int fd, const Location& where) {
    struct stat st;
    // Only files of this process's own user are changed; one made by another operator is left as
    // it is.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) return;
    (void)share_with_install_group(fd, kSharedMode, where.base_dir);
}

}  // namespace

// Gives null on failure, and only then does `err` mean anything. `create` makes a missing file but
// never empties an existing one.
std::unique_ptr<File> MasterIndex::open_file(const char* name, bool create, int& err) {
    const std::string path = where_.path(name);
    err = 0;
    if (where_.remote()) {
        const int sock = remoteOpen(where_.server_host.c_str(), path.c_str(),
                                    create ? kOpenAppendOrCreate : kOpenAppend, rio::kAccessReadWrite);
        if (sock < 0) {
            // Agent failures other than -6 become ENOENT, which get_master_index takes as no
            // master yet and does not log.
            err = sock == -6 ? ECONNREFUSED : ENOENT;
            return nullptr;
        }
        return std::make_unique<RemoteFile>(sock);
    }
    // Shared by the operators of the installation: its group's, and no
    // one else's.
    const mode_t old = umask(0);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), kSharedMode);
    err = errno;
    umask(old);
    if (fd < 0) return nullptr;
    give_to_operators(fd, where_);
    return std::make_unique<LocalFile>(fd);
}

void MasterIndex::log_open(const char* who, const char* name, int err) {
    master_log(fmt("%s: unable to open/create %s( rem=%d; serv=%s; errno=%d )", who, name, where_.remote() ? 1 : 0,
                   where_.server_host.c_str(), err));
}

// Does nothing when the file is already open, so each method that needs it can call this first. A
// missing file is created empty.
bool MasterIndex::open_position(const char* who) {
    if (pfile_) return true;
    int err = 0;
    pfile_ = open_file(position_name, true, err);
    if (!pfile_) {
        log_open(who, position_name, err);
        return false;
    }
    // A failed seek gives -1 and is counted as an empty file.
    nextfilepos_ = std::max<std::int64_t>(pfile_->seek(0, SEEK_END), 0);
    (void)pfile_->seek(0, SEEK_SET);
    return true;
}

// Measures the file afresh, since other processes append to it; fewer than 12 bytes hold no entry.
// It leaves the file position at the end, so a reader has to seek before reading.
bool MasterIndex::has_chains() {
    if (!pfile_) return false;
    nextfilepos_ = std::max<std::int64_t>(pfile_->seek(0, SEEK_END), 0);
    return nextfilepos_ >= static_cast<std::int64_t>(chain_entry_size);
}

// Drops everything of an earlier load first, so that after a failure the list is empty and `got`
// is 0. The caller's segment is written only once all parts have been read and the list decoded.
int MasterIndex::get_master_index(layout::Bytes seg, int& got) {
    got = 0;
    gotmasterindex = 0;
    indx.clear();
    nextindexnumber = 0;
    (void)close_master_index();
    nextfilepos_ = 0;
    chains_ = false;

    int err = 0;
    std::unique_ptr<File> mf = open_file(master_name, false, err);
    if (!mf) {
        // None yet is no fault; a master this user may not read is.
        if (err != ENOENT) log_open("get_master_index", master_name, err);
        return -1;
    }
    if (!open_position("get_master_index")) return -1;
    const int rem = where_.remote() ? 1 : 0;
    const char* serv = where_.server_host.c_str();
    // `loc` in the log line tells the part: 1 the header, 2 the list, 3 a failed read of the
    // image, 4 an image that ends early.
    auto corrupted = [&](int loc) {
        master_log(fmt("%s: master index corrupted( loc=%d; rem=%d; serv= %s; errno=%d )", "get_master_index", loc,
                       rem, serv, errno));
        return -1;
    };

    std::uint8_t head[header_size];
    if (mf->read(head, sizeof head) != static_cast<long>(sizeof head)) return corrupted(1);
    const std::int32_t n = be(head), len = be(head + 4);
    // Checked before the length is used to allocate the body: a negative one would become an
    // enormous size.
    if (n < 0 || len < 0 || len > max_list_bytes) return corrupted(2);
    std::vector<std::uint8_t> body(static_cast<std::size_t>(len));
    if (len > 0 && mf->read(body.data(), body.size()) != static_cast<long>(body.size())) return corrupted(2);
    auto list = decode_list(layout::CBytes(body), n);
    if (!list) return corrupted(2);

    // The image is read whole before the segment is touched.
    std::vector<std::uint8_t> image(ds::segment_size);
    std::size_t done = 0;
    // When reads come back full, the 960,012 bytes take 29 pieces of 32768 and a last one of
    // 9,740.
    for (int interrupted = 0; done < image.size();) {
        // An EINTR left from an earlier call would make a failing read look interrupted and be
        // tried again.
        errno = 0;
        const long k = mf->read(image.data() + done, std::min(piece, image.size() - done));
        if (k < 0 && errno == EINTR && ++interrupted <= max_interrupted_reads) continue;
        if (k < 0) return corrupted(3);
        if (k == 0) return corrupted(4);
        done += static_cast<std::size_t>(k);
    }
    image_to_host_order(layout::Bytes(image));
    // A smaller segment gets only the part of the image that fits; in a larger one the rest stays
    // untouched.
    std::memcpy(seg.data(), image.data(), std::min(seg.size(), image.size()));

    // Entered only now, so that a damaged image leaves no entries behind.
    for (auto& e : *list) add_entry(std::move(e));
    dirtree::set_row0_converted(seg, false);
    // One position per row cannot serve two indexes, so several indexes always mean chains. With a
    // single index it is the position file that tells: an entry in it means the rows were
    // expanded.
    chains_ = has_chains() || indx.size() > 1;
    got = 1;
    gotmasterindex = 1;
    return 0;
}

// Must run under the lock, with a segment of at least segment_size bytes. On failure `loc` is 0
// when the file could not be opened, 1 for the list and 2 for the image, and the caller logs errno
// with it.
bool MasterIndex::write_master(layout::CBytes seg, int& loc) {
    std::string all = encode_list(indx);
    const std::size_t list_end = all.size();
    all.append(reinterpret_cast<const char*>(seg.data()), ds::segment_size);
    // Converts the copy in `all`, so the caller's segment stays in host order and usable.
    image_to_file_order(layout::Bytes(reinterpret_cast<std::uint8_t*>(all.data()) + list_end, ds::segment_size));
    auto write_pieces = [&](File& f) {
        loc = 1;
        if (!f.write(all.data(), list_end)) return false;
        loc = 2;
        for (std::size_t at = list_end; at < all.size(); at += piece)
            if (!f.write(all.data() + at, std::min(piece, all.size() - at))) return false;
        return true;
    };
    const std::string path = where_.path(master_name);
    if (where_.remote()) {
        // The agent can neither rename nor truncate: the file is written in
        // place under the lock (a longer old list leaves bytes no reader reads).
        int err = 0;
        std::unique_ptr<File> f = open_file(master_name, true, err);
        if (!f) {
            loc = 0;
            errno = err;
            return false;
        }
        // The close counts as well, since an earlier write may report its failure only there.
        return f->seek(0, SEEK_SET) == 0 && write_pieces(*f) && f->close();
    }
    // The process number keeps two processes of this host apart. The file lies in the same
    // directory as the old one, so the rename stays within one file system and replaces it in one
    // step.
    const std::string temp = path + "." + std::to_string(getpid()) + ".new";
    const mode_t old = umask(0);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kSharedMode);
    umask(old);
    if (fd < 0) {
        loc = 0;
        return false;
    }
    give_to_operators(fd, where_);
    LocalFile f(fd);
    // The order matters: the data must be on disk before the name points to it, or a crash could
    // leave a master.index with its contents missing.
    const bool ok = write_pieces(f) && fsync(fd) == 0 && f.close() && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Kept over the unlink, which may set errno itself, because the caller logs it.
        const int e = errno;
        (void)::unlink(temp.c_str());
        errno = e;
    }
    return ok;
}

// A tree not yet in chains is expanded first, which changes the rows of `seg` too. With an empty
// list that expansion fails, and so does the save.
int MasterIndex::save_master_index(layout::Bytes seg) {
    if (!open_position("save_master_index")) return -1;
    // A saved master always leads through chains, so no reader can take
    // offsets of its one index for chain positions once others merge.
    if (!chains_ && expand_index_ptr(seg) != 0) return -1;
    const int rem = where_.remote() ? 1 : 0;
    const char* serv = where_.server_host.c_str();
    // Taken only after expand_index_ptr, which takes the same lock through append_chain. If it
    // were already held, this process would wait 30 seconds for its own lock file and then fail.
    ChangeLock lock(where_);
    if (!lock.held()) {
        master_log(fmt("%s: unable to lock %s( rem=%d; serv=%s; errno=%d )", "save_master_index", position_name, rem,
                       serv, lock.error()));
        return -1;
    }
    int loc = 0;
    if (!write_master(seg, loc)) {
        if (loc == 0) log_open("save_master_index", master_name, errno);
        else master_log(fmt("%s: unable to write to %s( loc=%d; rem=%d; serv=%s; errno=%d )", "save_master_index",
                            master_name, loc, rem, serv, errno));
        return -1;
    }
    gotmasterindex = 1;
    return 0;
}

// Returns 0 when nothing is open, so it may be called repeatedly. The handle is dropped even when
// the close fails.
int MasterIndex::close_master_index() {
    bool ok = true;
    if (pfile_) ok = pfile_->close();
    pfile_.reset();
    return ok ? 0 : -1;
}

// Entry k lands at the returned offset + 12 * k, from which the caller works out the rows'
// positions. The `next` values are written as given and must already be offsets in the file or -1.
// When a write fails midway, the entries already written stay in the file, but the caller gets no
// offset to store.
std::int64_t MasterIndex::append_chain(const std::vector<ChainEntry>& entries, const char* who) {
    if (!open_position(who)) return -1;
    const int rem = where_.remote() ? 1 : 0;
    const char* serv = where_.server_host.c_str();
    ChangeLock lock(where_);
    if (!lock.held()) {
        master_log(fmt("%s: unable to lock %s( rem=%d; serv=%s; errno=%d )", who, position_name, rem, serv,
                       lock.error()));
        return -1;
    }
    // The end as it is now: another interface process may have appended.
    const std::int64_t first = pfile_->seek(0, SEEK_END);
    if (first < 0) {
        master_log(fmt("%s: bad lseek in %s( rem=%d; serv=%s; errno=%d )", who, position_name, rem, serv, errno));
        return -1;
    }
    std::string out;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto& e = entries[k];
        char rec[chain_entry_size];
        layout::put_bei32(rec, e.index);
        layout::put_bei32(rec + 4, e.offset);
        layout::put_bei32(rec + 8, e.next);
        out.append(rec, sizeof rec);
        // A full batch is 2499 * 12 = 29,988 bytes, under the 32768 of one piece. 5000 entries go
        // out in three writes: two of 29,988 bytes and one of 24 for the last two entries.
        if ((k + 1) % chain_batch != 0 && k + 1 != entries.size()) continue;
        if (!pfile_->write(out.data(), out.size())) {
            master_log(fmt("%s: write %s( nbyte= %d; nput= %d; rem=%d; serv= %s; errno=%d )", who, position_name,
                           static_cast<int>(out.size()), -1, rem, serv, errno));
            return -1;
        }
        out.clear();
    }
    nextfilepos_ = first + static_cast<std::int64_t>(entries.size() * chain_entry_size);
    chains_ = true;
    return first;
}

// None is also the answer for a closed file, a negative offset and an offset at or past the end;
// these are not logged, while a failed seek or read is.
std::optional<ChainEntry> MasterIndex::read_chain(std::int64_t offset, const char* who) {
    if (!pfile_ || offset < 0) return std::nullopt;
    const int rem = where_.remote() ? 1 : 0;
    if (pfile_->seek(offset, SEEK_SET) != offset) {
        master_log(fmt("%s: bad lseek in %s( rem=%d; serv=%s; errno=%d )", who, position_name, rem,
                       where_.server_host.c_str(), errno));
        return std::nullopt;
    }
    std::uint8_t rec[chain_entry_size];
    const long got = pfile_->read(rec, sizeof rec);
    if (got != static_cast<long>(sizeof rec)) {
        if (got < 0)
            master_log(fmt("%s: read %s( nwant= %d; ngot= %d; rem=%d; serv= %s; errno=%d )", who, position_name,
                           static_cast<int>(sizeof rec), static_cast<int>(got), rem, where_.server_host.c_str(),
                           errno));
        return std::nullopt;
    }
    return ChainEntry{be(rec), be(rec + 4), be(rec + 8)};
}

// The rows must still hold offsets in the one index: a second call would take chain offsets for
// them, which is why saving asks chains_ first. Rows are changed only after the append succeeded,
// so a failure leaves the tree as it was.
int MasterIndex::expand_index_ptr(layout::Bytes seg) {
    if (indx.empty()) return -1;
    const int n = std::clamp(ds::published.get(seg), 0, ds::max_rows);
    std::vector<ChainEntry> entries;
    std::vector<int> rows;
    for (int r = 0; r < n; ++r) {
        const std::int32_t pos = ds::read_row(seg, r).index_pos;
        // A row without a position gets no entry and keeps its mark.
        if (pos == dirtree::no_position) continue;
        entries.push_back({indx.front().number, pos, -1});
        rows.push_back(r);
    }
    if (!entries.empty()) {
        const std::int64_t first = append_chain(entries, "expand_index_ptr");
        if (first < 0) return -1;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            ds::Row row = ds::read_row(seg, rows[k]);
            // rows[k] belongs to entries[k]. If rows 1, 2 and 4 have positions and the file was
            // empty, they get 0, 12 and 24.
            row.index_pos = static_cast<std::int32_t>(first + static_cast<std::int64_t>(k * chain_entry_size));
            ds::write_row(seg, rows[k], row);
        }
    }
    // Set even when no row had a position, so that a later save does not expand again.
    chains_ = true;
    return 0;
}

// Marks each row whose chain reaches a chosen index, then hands the marks over in one go. It needs
// the position file open and rows that hold chain offsets.
int MasterIndex::limit_master(layout::Bytes seg) {
    // Nothing to leave out while every index is chosen.
    if (indx.size() < 2 || std::none_of(indx.begin(), indx.end(), [](const ListEntry& e) { return e.not_chosen; }))
        return 0;
    const int n = std::clamp(ds::published.get(seg), 0, ds::max_rows);
    std::vector<bool> keep(static_cast<std::size_t>(n), false);
    for (int r = 1; r < n; ++r) {
        std::int64_t at = ds::read_row(seg, r).index_pos;
        if (at == dirtree::no_position) continue;
        // A directory has at most one entry for each index, so the number of indexes bounds the
        // walk, and a damaged chain that runs in a circle still ends.
        for (std::size_t hops = 0; at >= 0 && hops < indx.size(); ++hops) {
            const auto e = read_chain(at, "limit_master");
            // Nothing in the segment has been changed yet, so a failed read leaves the whole tree
            // in place.
            if (!e) return -1;
            const ListEntry* le = entry(e->index);
            // An index number that is not in the list counts as not chosen, and the walk goes on
            // to the next entry.
            if (le && !le->not_chosen) {
                keep[static_cast<std::size_t>(r)] = true;
                break;
            }
            at = e->next;
        }
    }
    dirtree::keep_rows(seg, [&](int r) { return keep[static_cast<std::size_t>(r)]; });
    dirtree::set_display_fields(seg);
    return 0;
}

}  // namespace qor::master
