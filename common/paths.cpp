/*
 * Holds the process-wide install directory and builds paths from it, makes temporary names, and
 * answers small questions about this host. get_path has to fill kvlDir before kvlDirPath or
 * kvlLinePath can give a useful path, since both read it. kvlLinePath writes into the one shared
 * kvlline, so each call overwrites the path of the call before. maketemp likewise keeps its
 * process id and counter in globals.
 */
#include "common/paths.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/runctl.h"

char kvlDir[kvl_path_size];
char kvlline[kvl_path_size];
std::int32_t ourpid = 0;
char ourpidchar[12];
std::int32_t nfilesmade = 0;

namespace {

bool exists(const char* path) noexcept {
    struct stat st {};
    return kvlstat(path, &st) == 0;
}

}  // namespace

void get_path(std::span<char, kvl_path_size> buffer) noexcept {
    const char* env = std::getenv("Qorvane");
    const char* found = "";
    // A value that does not fit the buffer is refused like a missing one.
    if (env != nullptr && std::strlen(env) < buffer.size() && exists(env)) {
        found = env;
    } else if (exists("/pelko")) {
        found = "/pelko";
    }
    // Whichever source was chosen is shorter than the buffer, so the end mark fits.
    std::size_t n = std::strlen(found);
    std::memmove(buffer.data(), found, n);
    buffer[n] = '\0';
}

long install_group(const std::string& install_dir) {
    struct stat st;
    if (install_dir.empty() || stat(install_dir.c_str(), &st) != 0) return -1;
    return static_cast<long>(st.st_gid);
}

bool share_with_install_group(int fd, unsigned mode, const std::string& install_dir) noexcept {
    const long g = install_group(install_dir);
    // An owner of -1 leaves the owner as it is. The group goes before the mode because changing it
    // can clear set-id bits; the mode is set even when the group could not be given.
    const bool grouped = g >= 0 && fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(g)) == 0;
    return fchmod(fd, static_cast<mode_t>(mode)) == 0 && grouped;
}

std::string kvlDirPath(std::string_view name) {
    std::string p(kvlDir, strnlen(kvlDir, sizeof kvlDir));
    p += '/';
    p += name;
    return p;
}

bool kvlLinePath(std::string_view name) noexcept {
    std::size_t d = strnlen(kvlDir, sizeof kvlDir);
    // The sum leaves out the end mark, hence >=: with 10 characters in kvlDir a name of 1012 still
    // fits (1023 and the end mark), and one of 1013 is refused.
    if (d + 1 + name.size() >= sizeof kvlline) {
        kvlline[0] = '\0';
        return false;
    }
    std::memmove(kvlline, kvlDir, d);
    kvlline[d] = '/';
    std::memcpy(kvlline + d + 1, name.data(), name.size());
    kvlline[d + 1 + name.size()] = '\0';
    return true;
}

std::int32_t kvlGetHostNm(char* buffer, std::size_t length) noexcept {
    if (buffer == nullptr || length == 0) return -1;
    if (gethostname(buffer, length) != 0) {
        buffer[0] = '\0';
        return -1;
    }
    // gethostname may cut a long name without ending it.
    buffer[length - 1] = '\0';
    return 0;
}

std::int32_t interactive() noexcept {
    struct termios t {};
    return tcgetattr(STDIN_FILENO, &t) == 0 ? 1 : 0;
}

std::string maketemp(std::string_view prefix, std::string_view suffix) {
    // Taken on first use; a forked child takes its own id and starts counting
    // afresh, so its names never repeat its parent's.
    auto pid = static_cast<std::int32_t>(getpid());
    if (ourpid != pid) {
        ourpid = pid;
        std::snprintf(ourpidchar, sizeof ourpidchar, "%d", static_cast<int>(pid));
        nfilesmade = 0;
    }
    // Only a name is made here; nothing is created or looked up, so the caller must cope with a
    // name already in use.
    ++nfilesmade;
    std::string name(prefix);
    name += ourpidchar;
    name += '_';
    name += std::to_string(nfilesmade);
    name += suffix;
    return name;
}

std::int32_t crackPath(std::string_view text, std::string& host, std::string& path) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        host.clear();
        path.assign(text);
        return 0;
    }
    host.assign(text.substr(0, colon));
    // Later colons stay in the path: "a:b:c" gives host "a" and path "b:c". A leading colon gives
    // 1 with an empty host.
    path.assign(text.substr(colon + 1));
    return 1;
}

std::string path_from(std::string_view dir, std::string_view path) {
    if (path.empty() || path[0] == '/' || dir.empty()) return std::string(path);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out += path;
    return out;
}

std::string read_database_host(const std::string& install_dir, std::size_t max_bytes) {
    const std::string path = install_dir + "/qordbhost";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    std::string buf(max_bytes, '\0');
    ssize_t n;
    do {
        n = read(fd, buf.data(), buf.size());
    } while (n < 0 && qor::retry_interrupted());
    close(fd);
    if (n <= 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    // Without a separator the whole text is kept; a file that begins with a blank gives the empty
    // text.
    return buf.substr(0, buf.find_first_of(" \t\n"));
}

bool same_directory(const std::string& a, const std::string& b) {
    // An empty name stands for the current directory. realpath follows symbolic links, so
    // different spellings of one directory compare equal.
    char ra[PATH_MAX], rb[PATH_MAX];
    return realpath(a.empty() ? "." : a.c_str(), ra) && realpath(b.empty() ? "." : b.c_str(), rb) &&
           std::strcmp(ra, rb) == 0;
}
