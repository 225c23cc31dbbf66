// File operations (10 to 17) and generic requests (101 to 108).
#include "remote/agent/agent.h"

#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/rio.h"
#include "common/indexfile.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor::agent {
namespace {

constexpr std::int32_t kFail = -1;
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kMaxLinkText = 256;
constexpr std::size_t kDbHostBytes = 60;

// Access words of the create and append requests.
int access_flags(std::int32_t word) {
    // Word 5 falls under the default and opens read-write; what sets it apart is the wider mode
    // that create_request gives the file.
    switch (word) {
    case 1: return O_WRONLY;
    case 3: return O_RDONLY;
    case 4: return O_WRONLY | O_APPEND;
    default: return O_RDWR;
    }
}

// A path travels without its NUL; one that holds a NUL is refused, so that
// the name used is the name received.
bool usable_path(const std::string& p) { return !p.empty() && p.find('\0') == std::string::npos; }

// Retries when a signal interrupts the open. O_CLOEXEC keeps the descriptor out of programs the
// agent starts, and O_NOCTTY keeps a terminal device from becoming its controlling terminal. The
// mode matters only with O_CREAT.
int open_path(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    while ((fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode)) < 0 && errno == EINTR) {
    }
    return fd;
}

// Answers 1 only when the path can be opened for reading and writing, so a directory or a
// read-only file counts as a failure. Like create and append, it first closes the file the agent
// holds open. O_NONBLOCK keeps a device that is not ready from holding up the agent.
std::int32_t exists_request(Agent& a, const std::string& path) {
    a.close_file();
    const int fd = open_path(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) return kFail;
    close(fd);
    return 1;
}

// Opens without O_EXCL or O_TRUNC, so an existing file keeps its contents. On success the
// descriptor stays in a.open_fd for the write, read, seek and close requests that follow.
std::int32_t create_request(Agent& a, const std::string& path, std::int32_t access) {
    a.close_file();
    const mode_t mode = access == 5 ? 0666 : 0644;
    // With a umask of 022 the mode 0666 would come out as 0644, so the mask is lifted for the open
    // and put back on both outcomes. The fchmod gives a file that existed before the same mode.
    const mode_t old = umask(0);
    const int fd = open_path(path, access_flags(access) | O_CREAT, mode);
    umask(old);
    if (fd < 0) return kFail;
    (void)fchmod(fd, mode);
    a.open_fd = fd;
    return 1;
}

// Has no O_CREAT, so a missing file is a failure. Only access word 4 makes writes go to the end;
// the other words start at offset 0.
std::int32_t append_request(Agent& a, const std::string& path, std::int32_t access) {
    a.close_file();
    const int fd = open_path(path, access_flags(access));
    if (fd < 0) return kFail;
    a.open_fd = fd;
    return 1;
}

std::int32_t write_request(Agent& a, const std::string& data) {
    if (a.open_fd < 0) return kFail;
    const std::int32_t n = writen(a.open_fd, data.data(), static_cast<std::int32_t>(data.size()));
    // Zero is the answer for an empty operand alone; a result of zero for real data is reported as
    // -1.
    return data.empty() ? 0 : (n > 0 ? n : kFail);
}

std::int32_t close_request(Agent& a) {
    if (a.open_fd < 0) return kFail;
    const int rc = close(a.open_fd);
    // Forgotten even when close fails: the number may soon belong to another descriptor, and a
    // second close would hit that one.
    a.open_fd = -1;
    return rc == 0 ? 1 : kFail;
}

// Expects a status that is not a symbolic link, as path_kind resolves links first. FIFOs and
// sockets end up as kind_other.
std::int32_t kind_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return rio::kind_dir;
    if (S_ISCHR(st.st_mode)) return rio::kind_char;
    if (S_ISBLK(st.st_mode)) return rio::kind_block;
    if (S_ISREG(st.st_mode)) return rio::kind_regular;
    return rio::kind_other;
}

// The index files of a directory: the reply of request 17.
bool index_list_reply(Agent& a, const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        kvl_syserr(dest::fatal, 0, 1, dir.c_str());
        // A lone -1 stands where the unreadable count would be, and that count cannot be negative,
        // so the two replies can be told apart.
        return a.conn.write_word(kFail);
    }
    std::vector<rio::IndexPair> pairs;
    // Filled with zeros up front, so each path copied in already has its terminating NUL. A first
    // path of 10 bytes sits at offset 0 and moves used to 11, which is the offset of the second.
    std::string names(rio::index_names_size, '\0');
    std::size_t used = 0;
    std::int32_t unreadable = 0;
    // The directory's own order is no order: the same files give the same
    // list, as they do where the directory is read on the engine's host.
    std::vector<std::string> entries;
    while (const dirent* e = readdir(d.get())) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") entries.emplace_back(n);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& n : entries) {
        const std::string path = dir + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) {
            kvl_syserr(dest::fatal, 0, 1, path.c_str());
            ++unreadable;
            continue;
        }
        // Links are let through as well as regular files; check_index decides whether what they
        // lead to is an index.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        std::int32_t date = 0;
        const int rc = indexfile::check_index(path, date);
        // Only -2 adds to the count; other non-zero results drop the file without a trace in the
        // reply.
        if (rc == -2) ++unreadable;
        if (rc != 0) continue;
        // What does not fit one reply is left out, and counted with what
        // could not be read, so that the engine says indexes were missed.
        if (pairs.size() == rio::max_index_files || used + path.size() + 1 > names.size()) {
            ++unreadable;
            continue;
        }
        pairs.push_back({date, static_cast<std::int32_t>(used)});
        std::memcpy(names.data() + used, path.data(), path.size());
        used += path.size() + 1;
    }
    // Two words, the unreadable count and the number of pairs, come before the pairs of date and
    // name offset. With two pairs the names start at byte 24. The names block goes out at its full
    // size, so the pair count alone fixes the length of the reply.
    std::string out(8 + 8 * pairs.size(), '\0');
    layout::put_bei32(out.data(), unreadable);
    layout::put_bei32(out.data() + 4, static_cast<std::int32_t>(pairs.size()));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        layout::put_bei32(out.data() + 8 + 8 * i, pairs[i].date);
        layout::put_bei32(out.data() + 12 + 8 * i, pairs[i].offset);
    }
    return a.conn.write_bytes(out + names);
}

// Operands cut short: -1, and the connection is over.
int short_operands(Agent& a) {
    (void)a.conn.write_word(kFail);
    return 0;
}

}  // namespace

// Follows symbolic links by hand, one lstat and readlink per hop, and reports the kind of what the
// last one leads to. A dangling link fails at the next lstat.
std::int32_t path_kind(const std::string& start) {
    std::string path = start;
    for (int hop = 0;; ++hop) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return kFail;
        if (!S_ISLNK(st.st_mode)) return kind_of(st);
        // Hops 0 to 39 each follow one link, so a chain of 40 links is resolved and a 41st link is
        // refused.
        if (hop == kMaxLinkHops) return kFail;  // a loop, or a chain too long to follow
        char target[kMaxLinkText + 1];
        const ssize_t n = readlink(path.c_str(), target, kMaxLinkText);
        if (n <= 0) return kFail;
        // readlink adds no NUL, so the length has to come from its result.
        const std::string t(target, static_cast<std::size_t>(n));
        if (t.front() == '/') {
            path = t;
        } else {
            // A relative target counts from the directory that holds the link: /a/b pointing to c
            // becomes /a/c, and a bare b becomes c.
            const std::size_t slash = path.rfind('/');
            path = slash == std::string::npos ? t : path.substr(0, slash + 1) + t;
        }
    }
}

// Reads the operands, runs one operation and sends its reply. Returns kGoOn when the connection
// can take another request and 0 when it is to end. Whatever is refused must still be read off in
// full, or its bytes would be taken for the next request.
int file_operation(Agent& a, std::uint32_t code) {
    std::string operand;
    if (code != rio::file_close) {
        std::int32_t len = 0;
        if (!a.conn.read_word(len)) return 0;
        // For a write the operand is the data itself, hence its own limit.
        const std::size_t limit = code == rio::file_write ? rio::max_operand : rio::max_path;
        if (len < 0 || static_cast<std::size_t>(len) > limit) {
            // Drained, never read as the requests that follow.
            if (len < 0 || !a.conn.drain(static_cast<std::size_t>(len))) return 0;
            // These two requests carry an access word after the path, which has to be consumed
            // even though the path was refused.
            if (code == rio::file_create || code == rio::file_append) {
                std::int32_t ignored;
                if (!a.conn.read_word(ignored)) return 0;
            }
            return a.conn.write_word(kFail) ? kGoOn : 0;
        }
        if (!a.conn.read_bytes(operand, static_cast<std::size_t>(len))) return short_operands(a);
    }
    std::int32_t access = 0;
    if ((code == rio::file_create || code == rio::file_append) && !a.conn.read_word(access))
        return short_operands(a);
    // Tested after the access word is read, so a refusal leaves the stream at the next request.
    // Written data is exempt, since it may be empty or hold NULs.
    if (code != rio::file_close && code != rio::file_write && !usable_path(operand))
        return a.conn.write_word(kFail) ? kGoOn : 0;

    // Stays -1 for a code that no case handles, and that is still answered.
    std::int32_t result = kFail;
    switch (code) {
    case rio::file_exists: result = exists_request(a, operand); break;
    case rio::file_create: result = create_request(a, operand, access); break;
    case rio::file_remove: result = kvlremove(operand.c_str()) == 0 ? 1 : kFail; break;
    case rio::file_append: result = append_request(a, operand, access); break;
    case rio::file_write: result = write_request(a, operand); break;
    case rio::file_close: result = close_request(a); break;
    case rio::file_kind: result = path_kind(operand); break;
    case rio::index_list: return index_list_reply(a, operand) ? kGoOn : 0;
    }
    return a.conn.write_word(result) ? kGoOn : 0;
}

namespace {

// A default Reply means failure without data, so returning {} in the handlers sends status -1.
struct Reply {
    std::int32_t status = -1;
    std::string payload;
};

// Gives the word at index i, or 0 when the payload is too short for it; index 1 needs 8 bytes.
// Handlers therefore see a missing pid as 0 and refuse it, and a missing whence as SEEK_SET.
std::int32_t word_at(const std::string& p, std::size_t i) {
    return p.size() >= 4 * (i + 1) ? layout::get_bei32(p.data() + 4 * i) : 0;
}

Reply read_request(Agent& a, const std::string& p) {
    Reply r;
    const std::int32_t n = word_at(p, 0);
    if (a.open_fd < 0 || n < 0) return r;
    // The client's count is capped before memory is set aside for it. One read is made, so less
    // may come back than was asked for; at end of file the status is 0 and the payload empty.
    std::string buf(static_cast<std::size_t>(std::min<std::int32_t>(n, static_cast<std::int32_t>(rio::max_generic))), '\0');
    ssize_t got;
    while ((got = read(a.open_fd, buf.data(), buf.size())) < 0 && errno == EINTR) {
    }
    if (got < 0) return r;
    buf.resize(static_cast<std::size_t>(got));
    return {0, buf};
}

Reply seek_request(Agent& a, const std::string& p) {
    const std::int32_t whence = word_at(p, 1);
    const int how = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    if (a.open_fd < 0) return {};
    const off_t at = lseek(a.open_fd, word_at(p, 0), how);
    // The new position travels as the status, with no payload.
    return {at < 0 ? -1 : static_cast<std::int32_t>(at), {}};
}

// Hang-up: only the scheduler daemon of this install directory is woken.
Reply hangup_request(const std::string& p) {
    const pid_t pid = word_at(p, 0);
    // Zero and negative numbers address process groups in kill(), and 1 is init.
    if (pid <= 1) return {};
    return {signal_run_process(pid, SIGHUP, "skedd") == 0 ? 0 : -1, {}};
}

// Signals reach only processes of this system's programs, and of them only
// the user's own, but for the stop that the install group's members may
// give any run.
Reply signal_request(Agent& a, const std::string& p) {
    const pid_t pid = word_at(p, 0);
    const int sig = word_at(p, 1);
    // A pid out of range has a status of its own, -5, apart from the -1 of a bad signal number.
    if (pid <= 1) return {-5, {}};
    if (sig < 0 || sig >= NSIG) return {};
    if (sig == SIGTERM && a.terminator >= 0) return {terminate_run(a, pid), {}};
    return {signal_run_process(pid, sig) == 0 ? 0 : -1, {}};
}

Reply db_host_request(Agent& a) {
    std::string host = read_database_host(a.install_dir, kDbHostBytes);
    // Without a configured host the local host name stands in. Should that fail too, the payload
    // is a single NUL with status 0.
    if (host.empty()) {
        char name[256] = {};
        if (kvlGetHostNm(name, sizeof name) == 0) host = name;
    }
    host.push_back('\0');
    return {0, host};
}

Reply mkdir_request(const std::string& p) {
    // The payload is a mode word and a path ended by NUL, so fewer than 5 bytes cannot hold both.
    // Failures here are errno values, not -1.
    if (p.size() < 5) return {EINVAL, {}};
    const std::string_view rest(p.data() + 4, p.size() - 4);
    const std::size_t nul = rest.find('\0');
    if (nul == std::string_view::npos || nul == 0) return {EINVAL, {}};
    const std::string path(rest.substr(0, nul));
    const mode_t old = umask(0);
    const int rc = mkdir(path.c_str(), static_cast<mode_t>(word_at(p, 0)) & 07777);
    // Saved at once, before a later call can change errno.
    const int e = errno;
    umask(old);
    return {rc == 0 ? 0 : e, {}};
}

}  // namespace

// Handles requests that all share one frame: a length, then that many bytes. The reply is the
// payload size, the status and the payload, so gen_check answers with eight zero bytes.
int generic_request(Agent& a, std::uint32_t code) {
    std::int32_t len = 0;
    if (!a.conn.read_word(len)) return 0;
    std::string payload;
    Reply r;
    // An oversized payload is read off and answered with the default -1. A negative length is
    // treated like zero, and the handler runs with an empty payload.
    if (len > 0 && static_cast<std::size_t>(len) > rio::max_generic) {
        if (!a.conn.drain(static_cast<std::size_t>(len))) return 0;
    } else {
        if (len > 0 && !a.conn.read_bytes(payload, static_cast<std::size_t>(len))) return 0;
        switch (code) {
        case rio::gen_hangup: r = hangup_request(payload); break;
        case rio::gen_read: r = read_request(a, payload); break;
        case rio::gen_check: r = {0, {}}; break;
        case rio::gen_signal: r = signal_request(a, payload); break;
        case rio::gen_seek: r = seek_request(a, payload); break;
        case rio::gen_install_dir: r = {0, a.install_dir + '\0'}; break;
        case rio::gen_db_host: r = db_host_request(a); break;
        case rio::gen_mkdir: r = mkdir_request(payload); break;
        default: break;
        }
    }
    std::string out(8, '\0');
    layout::put_bei32(out.data(), static_cast<std::int32_t>(r.payload.size()));
    layout::put_bei32(out.data() + 4, r.status);
    out += r.payload;
    return a.conn.write_bytes(out) ? kGoOn : 0;
}

}  // namespace qor::agent
