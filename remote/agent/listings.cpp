// Listings (25 to 28, 31, 32), the directory test (34), index parsing (30),
// the password check (29) and labelling (33).
#include "remote/agent/agent.h"

#include "common/dates.h"
#include "common/fileio.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/rio.h"
#include "engine/switches.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <shadow.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qor::agent {
namespace {

constexpr std::int32_t kFail = -1;
constexpr auto kFailedLoginPause = std::chrono::seconds(1);

// One request's answer: responses of at most 8,183 bytes of data, the last
// one flagged.
class Responses {
public:
    explicit Responses(Connection& c) : c_(c) {}
    // Sends what has gathered when the entry would not fit beside it, so no entry is split between
    // two responses. Callers must leave out entries that exceed the limit by themselves, as these
    // would be appended all the same. False means the connection failed.
    [[nodiscard]] bool add(std::string_view entry) {
        if (data_.size() + entry.size() + 1 > rio::listing_data_max && !send(false)) return false;
        data_.append(entry);
        ++count_;
        return true;
    }
    // Sends the final response even with nothing gathered, so an empty listing is one flagged
    // response with a count of 0.
    [[nodiscard]] bool finish() { return send(true); }
    [[nodiscard]] bool fail() {
        data_.clear();
        count_ = 0;
        return send(true, -1);
    }

private:
    // The header holds the data length, the status, the last flag and the entry count. The names a
    // and bc, each with its NUL, give length 5, status 0, flag 1 and count 2 in a final response.
    bool send(bool last, std::int32_t status = 0) {
        std::string out(rio::listing_header, '\0');
        layout::put_bei32(out.data(), static_cast<std::int32_t>(data_.size()));
        layout::put_bei32(out.data() + 4, status);
        layout::put_bei32(out.data() + 8, last ? 1 : 0);
        layout::put_bei32(out.data() + 12, count_);
        out += data_;
        data_.clear();
        count_ = 0;
        return c_.write_bytes(out);
    }
    Connection& c_;
    std::string data_;
    std::int32_t count_ = 0;
};

std::string with_nul(std::string_view s) { return std::string(s) + '\0'; }

// With subdirs set an entry is a bare name; otherwise 16 bytes of modification, access and change
// time and size come before it.
bool list_directory(Connection& c, const std::string& dir, bool subdirs) {
    Responses r(c);
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return r.fail();
    // Avoids a doubled slash when the caller's path already ends in one.
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    while (const dirent* e = readdir(d.get())) {
        const std::string_view n = e->d_name;
        if (n.empty() || n == "." || n == "..") continue;
        struct stat st;
        // lstat does not follow links, so a link to a directory is listed among the entries and
        // not among the subdirectories.
        const bool known = lstat((base + std::string(n)).c_str(), &st) == 0;
        if (subdirs) {
            if (!known || !S_ISDIR(st.st_mode) || n.size() > rio::listing_data_max - 1) continue;
            if (!r.add(with_nul(n))) return false;
        } else {
            // An entry whose status cannot be read is still listed, with its four numbers left at
            // zero.
            if (known && S_ISDIR(st.st_mode)) continue;
            if (16 + n.size() + 1 > rio::listing_data_max) continue;
            std::string entry(16, '\0');
            if (known) {
                layout::put_bei32(entry.data(), static_cast<std::int32_t>(st.st_mtime));
                layout::put_bei32(entry.data() + 4, static_cast<std::int32_t>(st.st_atime));
                layout::put_bei32(entry.data() + 8, static_cast<std::int32_t>(st.st_ctime));
                // The field has 32 bits: a file of 3,000,000,000 bytes is reported as
                // 2,147,483,647.
                layout::put_bei32(entry.data() + 12, static_cast<std::int32_t>(std::min<off_t>(st.st_size, INT32_MAX)));
            }
            if (!r.add(entry + with_nul(n))) return false;
        }
    }
    return r.finish();
}

// Browses the tree left by the last index parse; before any parse the lookup fails and so does the
// listing. The node pointers stay good here because nothing changes the tree during the loop.
bool list_tree(Agent& a, const std::string& path, bool dirs) {
    Responses r(a.conn);
    std::vector<const IndexTree::Node*> nodes;
    if (!a.tree.level(path, nodes)) return r.fail();
    for (const auto* n : nodes) {
        if ((n->type == IndexTree::kDirectory) != dirs || n->name.empty()) continue;
        if (n->name.size() + 1 > rio::listing_data_max) continue;
        if (!r.add(with_nul(n->name))) return false;
    }
    return r.finish();
}

// The account files; tests point the agent at their own.
std::string account_file(const char* env, const char* standard) {
    const char* e = std::getenv(env);
    // A variable that is set but empty counts as unset.
    return e && *e ? e : standard;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool list_accounts(Connection& c, bool users) {
    Responses r(c);
    File f(std::fopen(users ? account_file("QOR_PASSWD", "/etc/passwd").c_str()
                            : account_file("QOR_GROUP", "/etc/group").c_str(),
                      "re"));
    if (!f) return r.fail();
    for (;;) {
        // A copy is kept because fgetpwent and fgetgrent reuse their result storage on the next
        // call. A missing name turns into an empty one and is skipped.
        std::string name;
        if (users) {
            const passwd* p = fgetpwent(f.get());
            if (!p) break;
            name = p->pw_name ? p->pw_name : "";
        } else {
            const group* g = fgetgrent(f.get());
            if (!g) break;
            name = g->gr_name ? g->gr_name : "";
        }
        if (name.empty() || name.size() + 1 > rio::listing_data_max) continue;
        if (!r.add(with_nul(name))) return false;
    }
    return r.finish();
}

// The stored password hash of a user: the shadow data first, then the
// password file; empty when the user is in neither.
std::string stored_hash(const std::string& user) {
    // When this file cannot be opened, or does not list the user, the search goes on in the
    // password file. An entry found here settles the matter, even one without a hash.
    if (File f{std::fopen(account_file("QOR_SHADOW", "/etc/shadow").c_str(), "re")}) {
        while (const spwd* s = fgetspent(f.get()))
            if (s->sp_namp && user == s->sp_namp) return s->sp_pwdp ? s->sp_pwdp : "";
    }
    if (File f{std::fopen(account_file("QOR_PASSWD", "/etc/passwd").c_str(), "re")}) {
        while (const passwd* p = fgetpwent(f.get()))
            if (p->pw_name && user == p->pw_name) return p->pw_passwd ? p->pw_passwd : "";
    }
    return {};
}

// Goes through all bytes with no early exit, so for texts of equal length the time taken does not
// show where they first differ.
bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A locked, disabled or empty hash, or one that is no hash at all, never
// matches.
bool usable_hash(std::string_view h) { return h.size() >= 2 && h[0] != '!' && h[0] != '*' && h != "x"; }

// Returns 0 for a match and -1 for everything else, a payload without a separator included. The
// split comes before the masks are undone, so the separator is a plain zero byte in the payload as
// received.
std::int32_t check_password(std::string& payload) {
    const std::size_t nul = payload.find('\0');
    std::int32_t result = kFail;
    if (nul != std::string::npos) {
        std::string user = payload.substr(0, nul), password = payload.substr(nul + 1);
        // Drops the zero byte that ends the password, and whatever follows it, before the mask
        // would turn it into another character.
        password.resize(strnlen(password.c_str(), password.size()));
        for (auto& ch : user) ch = static_cast<char>(ch ^ rio::user_mask);
        for (auto& ch : password) ch = static_cast<char>(ch ^ rio::password_mask);
        const std::string stored = stored_hash(user);
        if (usable_hash(stored)) {
            crypt_data data{};
            // The stored hash also serves as the setting: crypt_r takes method and salt from it,
            // so the right password yields the same text again.
            const char* out = crypt_r(password.c_str(), stored.c_str(), &data);
            // A result that starts with an asterisk is how libcrypt reports failure, not a hash.
            if (out && out[0] != '*' && same_text(out, stored)) result = 0;
            explicit_bzero(&data, sizeof data);
        }
        explicit_bzero(password.data(), password.size());
    }
    // Wipes the caller's buffer too, which is why the payload comes in by reference;
    // explicit_bzero is not optimised away as a plain memset could be. The caller must not expect
    // the payload to be readable afterwards.
    explicit_bzero(payload.data(), payload.size());
    // Each failure costs a second, whatever its cause, which limits how fast passwords can be
    // tried over one connection.
    if (result != 0) std::this_thread::sleep_for(kFailedLoginPause);
    return result;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string lowered(std::string_view s) {
    std::string out(s);
    // The cast matters: tolower is undefined for negative values other than EOF, which a signed
    // char can hold.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Called in the forked child once execv has failed. If the log cannot be opened, the message is
// dropped.
void log_labeller_failure(const std::string& install_dir, int e) {
    const std::string line = kvlstrftime("%m/%d/%y  %X", static_cast<std::int32_t>(std::time(nullptr))) +
                             ": STARTING QORSCRATCH FROM RK4TIO,ERROR NO + " + std::to_string(e) + "\n";
    const int fd = open((install_dir + "/log/backup.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)writen(fd, line.data(), static_cast<std::int32_t>(line.size()));
    close(fd);
}

// Starts the labeller for "volume id|block size|device type|device"; its
// pid, or -1 for fields that are missing or not what they must be.
std::int32_t start_labeller(Agent& a, const std::string& payload) {
    std::vector<std::string> f;
    std::size_t from = 0;
    // Three bars make four fields, and the last takes all that remains, further bars included.
    // V1|512|t|/dev/x gives V1, 512, t and /dev/x.
    for (int i = 0; i < 3; ++i) {
        const std::size_t bar = payload.find('|', from);
        if (bar == std::string::npos) return kFail;
        f.push_back(payload.substr(from, bar - from));
        from = bar + 1;
    }
    f.push_back(payload.substr(from));
    const std::string &volid = f[0], &block = f[1], &type = f[2], &device = f[3];
    // A volume id that starts with a dash would look like an option to the labeller. The device
    // must be an absolute path, and the type is looked up in lower case but passed on as received.
    if (volid.empty() || volid[0] == '-' || !all_digits(block) || device.empty() || device[0] != '/' ||
        qor::sw::search_para(lowered(type), qor::sw::kw::devtype, true) < 0)
        return kFail;
    std::vector<std::string> args{"qorscratch", "-menuresponse", "-quiet", "-background", "-volid", volid,
                                  "-tapeblock", block, "-devtype", type, device};
    // The pointers lead into the strings of args, which must stay unchanged until execv; the list
    // has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const std::string program = a.install_dir + "/qorscratch";
    // The parent answers with the pid without waiting, so it tells only that the fork worked. A
    // failed execv shows up in the log and not in the reply.
    const pid_t pid = fork();
    if (pid < 0) return kFail;
    if (pid == 0) {
        // The labeller does not inherit the connection.
        const int null = open("/dev/null", O_RDWR);
        // Standard input, output and error all go to /dev/null. dup2 leaves close-on-exec off on
        // the copies, so they stay open across execv.
        for (int fd = 0; fd < 3 && null >= 0; ++fd) dup2(null, fd);
        execv(program.c_str(), argv.data());
        log_labeller_failure(a.install_dir, errno);
        // Leaves without running the exit handlers or flushing the stdio buffers that the child
        // has copied from the agent.
        _exit(127);
    }
    return pid;
}

}  // namespace

// Reads the payload, runs one request and sends its answer. Returns kGoOn while the connection can
// be used, else an exit code that tells whether the length, the payload or the response was cut
// short. The user and group lists carry no payload, not even a length.
int listing_request(Agent& a, std::uint32_t code) {
    std::string payload;
    if (code != rio::list_users && code != rio::list_groups) {
        std::int32_t len = 0;
        if (!a.conn.read_word(len)) return kExitShortLength;
        if (len < 0 || static_cast<std::size_t>(len) > rio::max_listing_payload) {
            // Refused after it is read off, never taken as requests.
            if (len < 0 || !a.conn.drain(static_cast<std::size_t>(len))) return kExitShortPayload;
            // A refusal takes the form of the normal answer: these four requests reply with a
            // single word, the others with listing responses.
            if (code == rio::password_check || code == rio::parse_index || code == rio::label_volume ||
                code == rio::dir_exists)
                return a.conn.write_word(kFail) ? kGoOn : kExitShortResponse;
            Responses r(a.conn);
            return r.fail() ? kGoOn : kExitShortResponse;
        }
        if (!a.conn.read_bytes(payload, static_cast<std::size_t>(len))) return kExitShortPayload;
    }
    // The texts end in their zero byte; what follows it is not part of them.
    const std::string text = code == rio::password_check ? std::string() : payload.substr(0, payload.find('\0'));
    bool sent = false;
    switch (code) {
    case rio::list_subdirs: sent = list_directory(a.conn, text, true); break;
    case rio::list_entries: sent = list_directory(a.conn, text, false); break;
    case rio::tree_subdirs: sent = list_tree(a, text, true); break;
    case rio::tree_entries: sent = list_tree(a, text, false); break;
    case rio::list_users: sent = list_accounts(a.conn, true); break;
    case rio::list_groups: sent = list_accounts(a.conn, false); break;
    case rio::dir_exists: {
        // Tests that the directory can be opened, so one without read permission counts as
        // missing.
        DIR* d = opendir(text.c_str());
        if (d) closedir(d);
        sent = a.conn.write_word(d ? 0 : kFail);
        break;
    }
    case rio::password_check: sent = a.conn.write_word(check_password(payload)); break;
    // The parser's different failure codes all become -1 here. The tree it built stays in the
    // agent for later tree listings.
    case rio::parse_index: sent = a.conn.write_word(a.tree.parse(text) == 0 ? 0 : kFail); break;
    case rio::label_volume: sent = a.conn.write_word(start_labeller(a, text)); break;
    // An unknown code gets no answer, but its payload has been read, so the next request starts in
    // the right place.
    default: return kGoOn;
    }
    return sent ? kGoOn : kExitShortResponse;
}

}  // namespace qor::agent
