/*
 * Reads and writes job records and their switch records by job id, owns a database connection, and
 * starts commands of the install directory. Started commands can also be collected as they end:
 * their process ids go into a fixed table that both ordinary code and the SIGCHLD handler change.
 * Collection has to be turned on before a command is started, or that command is never entered in
 * the table.
 */
#include "char/launch/jobs.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "common/paths.h"
#include "common/proc.h"
#include "db/protocol.h"

namespace qor::launch {

namespace js = db::rec::jobswitch;

int read_job(int connection, std::int32_t job_id, bool lock, JobRecord& rec) {
    return defs::first_record(connection, job::kType, job::kVersion, job::kIdIndex, defs::key_of({job_id}), lock, rec);
}

// The key comes from the record itself, so the id must be unchanged since the record was read or
// written.
int modify_job(int connection, JobRecord& rec) {
    const auto key = defs::key_of({job::job_id.get(rec.data())});
    return kvldb_modify_record(connection, job::kType, job::kVersion, job::kIdIndex, key.data(),
                               static_cast<int>(key.size()), rec.data(), static_cast<int>(rec.size()));
}

int write_job(int connection, JobRecord& rec) {
    return kvldb_write_record(connection, job::kType, job::kVersion, rec.data(), static_cast<int>(rec.size()));
}

int write_job_switch(int connection, std::int32_t job_id, std::int32_t code, const std::string& text) {
    std::array<std::uint8_t, js::kSize> r{};
    js::value_index.set(r.data(), 0);
    js::code.set(r.data(), code);
    js::job_id.set(r.data(), job_id);
    js::value.set(r.data(), text);
    return kvldb_write_record(connection, js::kType, js::kVersion, r.data(), static_cast<int>(r.size()));
}

// Any status other than success counts as no switch, and the text is then left alone, which lets a
// caller keep a default in it.
bool read_job_switch(int connection, std::int32_t job_id, std::int32_t code, std::string& text) {
    std::array<std::uint8_t, js::kSize> r{};
    if (defs::first_record(connection, js::kType, js::kVersion, js::kIndex, defs::key_of({job_id, code}), false, r) !=
        db::ICC_OK)
        return false;
    text = js::value.str(r.data());
    return true;
}

int Connection::open() {
    // Closing first lets an object be opened again without leaking its descriptor; after a failed
    // open it stays at -1.
    close();
    int fd = -1;
    const int icc = kvldb_open_database(defs::database_path().c_str(), &fd);
    if (icc == db::ICC_OK) fd_ = fd;
    return icc;
}

void Connection::close() {
    if (fd_ >= 0) (void)kvldb_close(fd_);
    fd_ = -1;
}

namespace {

// Commands started while reaping is on (0: a free slot).  A command that
// finds no slot is reaped by the next pass over the table after one frees.
constexpr std::size_t kCommandSlots = 256;
volatile std::sig_atomic_t started_commands[kCommandSlots];
bool reaping_commands = false;

// Runs inside the signal handler too, so it keeps to waitpid and the table, and restores errno for
// the code it interrupted. It scans every slot because one SIGCHLD can stand for several ended
// children.
void reap_ended_commands() noexcept {
    const int saved = errno;
    for (auto& slot : started_commands) {
        const pid_t p = static_cast<pid_t>(slot);
        if (p <= 0) continue;
        const pid_t r = ::waitpid(p, nullptr, WNOHANG);
        // A result of 0 means the command is still running and keeps its slot. ECHILD means there
        // is no such child left to wait for, so the slot is freed too.
        if (r == p || (r < 0 && errno == ECHILD)) slot = 0;
    }
    errno = saved;
}

void on_child_ended(int) { reap_ended_commands(); }

// SIGCHLD is blocked during the slot search so that the handler cannot change the table in the
// middle of it.
void note_command(pid_t pid) noexcept {
    sigset_t child, old;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &child, &old);
    for (auto& slot : started_commands)
        if (slot == 0) {
            slot = pid;
            break;
        }
    (void)sigprocmask(SIG_SETMASK, &old, nullptr);
    // It may have ended before it was noted.
    reap_ended_commands();
}

}  // namespace

void reap_commands_as_they_end() {
    struct sigaction old{};
    // An existing handler, or an ignored signal, is left in place, and commands are then not
    // noted.
    if (sigaction(SIGCHLD, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return;
    struct sigaction sa{};
    sa.sa_handler = on_child_ended;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) == 0) reaping_commands = true;
}

int start_command(const std::string& program, std::vector<char*> argv, bool detached, pid_t& pid) {
    if (kvlDir[0] == '\0') get_path(kvlDir);
    const std::string path = std::string(kvlDir) + "/" + program;
    int input = -1;
    // Without detached, input stays -1 and no null device is opened.
    if (detached && (input = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) return errno;
    const int rc = kvlproc_alone(path.c_str(), argv.data(), input, pid);
    if (input >= 0) ::close(input);
    // Noted only after a successful start, when pid names a real child.
    if (rc == 0 && reaping_commands) note_command(pid);
    return rc;
}

}  // namespace qor::launch
