/*
 * Turns the walk's entries into a packed byte stream, reads such a stream back, and cuts a
 * finished one into shares for the drives. ListWriter::put stamps each entry with a running total
 * and batches it. splitdirfile decodes the list again and works only from those totals and the
 * entries' ends. createdirfile must run in mode 0 before mode 1, because the first clears the path
 * that the second opens.
 */
#include "mtdump/filelist.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/safefile.h"
#include "common/runctl.h"

namespace qor::dump {

// The stored length counts the NUL, so "abc" stores 4 and takes 28 bytes, while an empty name
// stores 0 and the entry is the bare 24-byte header.
std::string encode_entry(std::int32_t type, std::uint32_t level, std::int32_t size, double total,
                         std::string_view name) {
    std::string out(fle::header_size, '\0');
    fle::type.set(out.data(), static_cast<std::uint32_t>(type));
    fle::level.set(out.data(), level);
    fle::name_len.set(out.data(), name.empty() ? 0u : static_cast<std::uint32_t>(name.size() + 1));
    fle::size.set(out.data(), size);
    fle::total.set(out.data(), total);
    if (!name.empty()) {
        out.append(name);
        out.push_back('\0');
    }
    return out;
}

std::vector<ListEntry> decode_list(std::string_view image) {
    std::vector<ListEntry> out;
    std::size_t pos = 0;
    // pos never passes the image's size, so the unsigned subtraction cannot wrap.
    while (image.size() - pos >= fle::header_size) {
        const char* h = image.data() + pos;
        ListEntry e;
        e.offset = pos;
        e.type = static_cast<std::int32_t>(fle::type.get(h));
        e.level = fle::level.get(h);
        std::uint32_t nl = fle::name_len.get(h);
        e.size = fle::size.get(h);
        e.total = fle::total.get(h);
        // Compared with the bytes left rather than added to pos, so a huge stored length ends the
        // decoding instead of reading past the image.
        if (image.size() - pos - fle::header_size < nl) break;
        if (nl > 0) e.name = std::string(image.substr(pos + fle::header_size, nl - 1));
        pos += fle::header_size + nl;
        e.end = pos;
        out.push_back(std::move(e));
    }
    return out;
}

int ListWriter::write_all(std::string_view data) {
    const auto n = static_cast<std::int32_t>(data.size());
    const std::int32_t w = writen_nosock(fd_, data.data(), n);
    // A short write need not set errno, so it becomes EIO and the caller still sees a nonzero
    // result.
    return w == n ? 0 : w < 0 ? errno : EIO;
}

// The total stored in an entry includes the entry itself: files of 100 and 50 bytes carry 100 and
// 150. A raw entry counts as raw_entry_size whatever file_size says, and types other than raw and
// file add nothing.
int ListWriter::put(std::int32_t type, std::uint32_t level, std::int64_t file_size, std::string_view name) {
    std::int32_t size = type == fl_raw ? raw_entry_size : type == fl_file ? static_cast<std::int32_t>(file_size) : 0;
    total_ += size;
    std::string e = encode_entry(type, level, size, total_, name);
    // The reader takes a byte stream: entries go out together, a batch at
    // a time while the walk goes on.
    const std::size_t batch = parallel_ ? parallel_batch : serial_batch;
    // Flushing before the append keeps an entry whole within one batch: with 16380 bytes held, a
    // 28-byte entry would pass 16384, so the held bytes go first.
    if (buf_.size() + e.size() > batch)
        if (int err = flush()) return err;
    buf_ += e;
    if (type == fl_end_list) return flush();
    return 0;
}

int ListWriter::flush() {
    if (buf_.empty()) return 0;
    if (int err = write_all(buf_)) {
        std::printf("Can not write out to PIPE, errno = %d.\n", err);
        return err;
    }
    // Reached only after a complete write, so written() leaves out bytes still in the buffer.
    diroffset_ += buf_.size();
    buf_.clear();
    return 0;
}

int createdirfile(const std::string& path, int mode, bool parallel) {
    if (mode == 0) {
        struct stat st;
        // lstat looks at a link itself, so a leftover link is removed and not its target. A
        // directory is left in place.
        if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path.c_str());
        if (!parallel && mkfifo(path.c_str(), 0660) != 0) {
            std::printf("Cannot create %s\n", path.c_str());
            return -1;
        }
        // mkfifo's mode is cut by the umask; chmod sets the full 0660.
        if (!parallel) chmod(path.c_str(), 0660);
        return 0;
    }
    int fd;
    if (parallel) {
        fd = excl_create(path.c_str(), O_WRONLY | O_CLOEXEC, 0660);
    } else {
        // The pipe made in mode 0: never follow a link planted in its place,
        // and insist on a pipe.
        do fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        while (fd < 0 && (errno == ENXIO || qor::retry_interrupted()));
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
            close(fd);
            fd = -1;
            // Set after close, which could change errno; the failure path below hands it to the
            // caller.
            errno = EINVAL;
        }
    }
    if (fd < 0) {
        int e = errno;
        unlink(path.c_str());
        errno = e;
        return -1;
    }
    return fd;
}

std::optional<std::vector<SplitPoint>> splitdirfile(const std::string& path, int drives) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::printf("Could not open temporary directory file %s\n", path.c_str());
        return std::nullopt;
    }
    std::string image;
    char buf[32768];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && qor::retry_interrupted()) continue;
        if (r <= 0) break;
        image.append(buf, static_cast<std::size_t>(r));
    }
    close(fd);
    auto entries = decode_list(image);
    std::vector<SplitPoint> points{SplitPoint{}};
    // Keeps the division below from dividing by zero.
    if (drives < 1) drives = 1;
    double whole = 0;
    for (auto& e : entries) {
        if (e.type == fl_end_list) break;
        // Totals are cumulative, so the last entry before the end entry holds the whole size.
        whole = e.total;
    }
    const double share = whole / drives;
    double base = 0;
    const ListEntry* candidate = nullptr;
    for (auto& e : entries) {
        if (static_cast<int>(points.size()) >= drives) break;
        if (e.type == fl_end_list) break;
        if (e.type != fl_file) continue;
        double span = e.total - base;
        if (span < share) {
            candidate = &e;
            continue;
        }
        const ListEntry* chosen = &e;
        // Cuts at whichever file end lies nearer the ideal share. With files of 40, 50 and 10
        // bytes and two drives the share is 50: the second file reaches 90, 40 too far, while the
        // first stops 10 short, so the cut falls after the first.
        if (candidate && share - (candidate->total - base) < span - share) chosen = candidate;
        points.push_back(SplitPoint{static_cast<std::uint32_t>(chosen->end), chosen->level, chosen->total});
        base = chosen->total;  // the candidate stays: chosen again, its share is empty
    }
    // Drives the list gave no split point get an empty share at its end
    // entry, which the last drive reads.
    std::uint32_t end = 0;
    for (auto& e : entries)
        if (e.type == fl_end_list) {
            end = static_cast<std::uint32_t>(e.offset);
            break;
        }
    while (static_cast<int>(points.size()) < drives) points.push_back(SplitPoint{end, 0, whole});
    return points;
}

}  // namespace qor::dump
