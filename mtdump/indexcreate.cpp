#include "mtdump/indexcreate.h"

#include "common/catalog.h"
#include "common/fileio.h"
#include "common/getit.h"
#include "common/indexfile.h"
#include "common/kvlout.h"
#include "common/rio.h"
#include "common/runctl.h"
#include "common/safefile.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/sm1.h"
#include "mtdump/workerio.h"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::dump {

namespace {

constexpr int dest_ask = dest::question;
constexpr int dest_header = dest::notice;
constexpr int msg_quit = 97;
constexpr int msg_accept = 106;
constexpr int msg_exists = 178;
constexpr int msg_new_name = 179;
constexpr int msg_version_line = 263;
constexpr int state_exists_question = 10;
constexpr int state_name_question = 11;

std::string catalogue_text(int n) { return ::msg ? msgretrievemessage(::msg, n, nullptr, msgargs) : std::string(); }

void release_output_state() {
    if (kvl_console_hold() != 2) kvl_set_console_hold(0);
}

std::string upper(std::string t) {
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
}

// The operator's answer to question `n`; the run ends when no one can be
// asked, so that an unattended run never waits for ever.
std::string ask(int n, int site, int mode, int state, std::vector<std::string>& words) {
    if (!operator_reachable()) {
        kvl_msg(dest_ask | kEndsRun, site, 1, n, {sm1f::index_path.str(sm1)});
        end_run(-1);
    }
    kvl_msg(dest_ask, site, 0, n, {sm1f::index_path.str(sm1)});
    release_output_state();
    use_dump_answers();  // the engine asks with the fields its workers use
    std::string answer;
    getit(mode, answer, words, 4, state);
    return answer;
}

}  // namespace

namespace {

std::string header_record(const std::string& start_dir, const std::vector<std::string>& words) {
    const std::time_t now = std::time(nullptr);
    char when[64] = {};
    if (::ctime_r(&now, when) == nullptr) when[0] = '\0';
    msgsetarg(0, dumprev);
    msgsetarg(1, when);
    const std::string first = catalogue_text(msg_version_line);
    return indexfile::encode_header(indexfile::header_text(first, words, start_dir));
}

// The index file on the index host, through that host's agent: one
// connection per request.  A result other than the request's own two is
// reported and taken as given.
int on_index_host(std::uint32_t code, const std::string& path, int site) {
    const int sock = strt_rkvlio(sm1f::index_host.str(sm1).c_str());
    if (sock < 0) return -1;
    const int r = rfileOp(sock, code, path);
    (void)kill_rkvlio(sock);
    if (r != 1 && r != -1) {
        errno = EIO;
        kvl_syserr(dest::fatal, site, 1, ("rfileOp: " + std::to_string(code)).c_str());
    }
    return r;
}

bool remote_index() { return !sm1f::index_host.str(sm1).empty(); }

bool index_exists(const std::string& path) {
    if (!remote_index()) {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    return on_index_host(rio::file_exists, path, 371) != -1;
}

bool remove_index(const std::string& path) {
    if (!remote_index()) return ::unlink(path.c_str()) == 0;
    return on_index_host(rio::file_remove, path, 372) == 1;
}

// The header record did not go out whole: the run goes on, and ends with
// errors.
void header_failed() {
    kvl_syserr(dest_header, 235, 1, "Index File");
    note_run_error();
}

// Makes the index file with its header record; false when it cannot be
// made.
bool make_index(const std::string& path, const std::string& header) {
    if (!remote_index()) {
        // Made here, so that nothing planted under the name is written through.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        (void)::fchmod(fd, 0644);
        if (writen(fd, header.data(), static_cast<std::int32_t>(header.size())) != static_cast<std::int32_t>(header.size()))
            header_failed();
        ::close(fd);
        return true;
    }
    const int sock = strt_rkvlio(sm1f::index_host.str(sm1).c_str());
    if (sock < 0) return false;
    const int made = rfileOp(sock, rio::file_create, path, rio::kAccessWrite);
    if (made != 1) {
        (void)kill_rkvlio(sock);
        return false;
    }
    if (remoteWrite(sock, header.data(), static_cast<std::int32_t>(header.size())) != static_cast<int>(header.size()))
        header_failed();
    if (const int c = rfileOp(sock, rio::file_close, {}); c != 1 && c != -1)
        kvl_syserr(dest::fatal, 374, 1, "rfileOp: 15");
    (void)kill_rkvlio(sock);
    return true;
}

}  // namespace

int index_hdr(int fd, const std::string& start_dir, const std::vector<std::string>& words) {
    const std::string rec = header_record(start_dir, words);
    if (writen(fd, rec.data(), static_cast<std::int32_t>(rec.size())) != static_cast<std::int32_t>(rec.size())) {
        header_failed();
        return -1;
    }
    return 0;
}

void create_index(const std::vector<std::string>& words, const std::string& start_dir) {
    const std::string accept = catalogue_text(msg_accept), quit = upper(catalogue_text(msg_quit));
    for (;;) {
        const std::string path = sm1f::index_path.str(sm1);
        bool ask_new_name = false;
        if (index_exists(path)) {
            std::vector<std::string> answer_words;
            (void)ask(msg_exists, 334, 1, state_exists_question, answer_words);
            const std::string first = answer_words.empty() ? std::string() : answer_words.front();
            if (!first.empty() && accept.compare(0, first.size(), first) == 0) {
                if (!remove_index(path)) {
                    kvl_syserr(dest_ask, 335, 1, path.c_str());
                    release_output_state();
                }
                continue;  // looked at again, and asked again when it is still there
            }
            ask_new_name = true;
        } else if (!make_index(path, header_record(start_dir, words))) {
            kvl_syserr(dest_ask, 313, 1, path.c_str());
            release_output_state();
            ask_new_name = true;
        } else {
            index_made_here = true;  // a run that fails takes it back
            return;
        }
        if (ask_new_name) {
            std::vector<std::string> answer_words;
            std::string answer = ask(msg_new_name, 336, 2, state_name_question, answer_words);
            if (!quit.empty() && upper(answer).rfind(quit, 0) == 0) end_run(-1);
            sm1f::index_path.set(sm1, answer);
        }
    }
}

}  // namespace qor::dump
