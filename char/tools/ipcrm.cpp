/*
 * Removes the message queue, semaphore set and shared memory segments that a run left behind,
 * working from the keys in its registry file. ipcrm_main takes run ids from its arguments, or from
 * file names in /tmp when there are none, and calls release_run for each. release_run reads the
 * registry, leaves a living run alone, asks unless told to be quiet, and picks the restore or dump
 * path by the registry's size. Both paths try the segments first, because a recognised segment is
 * what lets the semaphores and the queue go without an ownership test.
 */
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "char/tools/tools.h"
#include "common/frontend.h"
#include "common/layout.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "common/safefile.h"
#include "common/semlock.h"
#include "engine/load_sm1.h"

namespace qor::tools {
namespace {

// The size alone tells a restore registry from a dump registry, so these two values must stay
// different.
constexpr std::size_t kRestoreRegistryBytes = 4 * kRestoreRegistryWords;  // 64
constexpr std::size_t kDumpRegistryBytes = 4 * kDumpRegistryWords;        // 928
// Larger than either registry, so that a longer file shows up as a wrong size instead of being cut
// to a fitting one.
constexpr std::size_t kRoom = 4096;
// Bounds the walk over the stream entries when no -1 ends them.
constexpr int kMaxStreams = 32;
constexpr std::string_view kDumpMagic = "KVLDSM";
constexpr std::string_view kLoadMagic{load_sm1::magic.data(), load_sm1::magic_width};

std::string hex(std::int32_t v) {
    char b[16];
    // The cast prints a negative key as its bit pattern: -1 becomes ffffffff.
    std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
    return b;
}

// The registry as words, or its size when that is not a registry's.
struct Registry {
    // Stays empty unless the file was read without error and has one of the two sizes, so code
    // that indexes it must test for that first.
    std::vector<std::int32_t> words;
    std::size_t size = 0;
    int err = 0;
    uid_t owner = 0;  // the user whose run made it
};

Registry read_registry(std::int32_t run_id) {
    Registry r;
    const std::string path = registry_path(run_id);
    int fd = open_trusted(path.c_str(), O_RDONLY, getuid());
    if (fd < 0) {
        r.err = errno;
        return r;
    }
    struct stat st {};
    // Taken from the open descriptor, so it is the owner of the file whose words are read; the
    // ownership tests below compare against it.
    if (fstat(fd, &st) == 0) r.owner = st.st_uid;
    std::array<std::uint8_t, kRoom> buf{};
    ssize_t n = 0, got;
    // A read may deliver less than was asked for, so the loop goes on until the end of the file or
    // a full buffer; an interrupted read is repeated.
    while (n < static_cast<ssize_t>(buf.size()) &&
           (got = ::read(fd, buf.data() + n, buf.size() - static_cast<std::size_t>(n))) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            r.err = errno;
            break;
        }
        n += got;
    }
    ::close(fd);
    r.size = static_cast<std::size_t>(n);
    if (r.err == 0 && (r.size == kRestoreRegistryBytes || r.size == kDumpRegistryBytes))
        for (std::size_t i = 0; i + 4 <= r.size; i += 4) r.words.push_back(layout::get_i32(buf.data() + i));
    return r;
}

bool confirmed(std::istream& in, std::ostream& out) {
    out << "Do you wish to continue(y/n)?" << std::flush;
    std::string line;
    // End of input counts as a no, so a run without a terminal or an answer removes nothing.
    if (!std::getline(in, line)) line.clear();
    // Only the first character counts: "yes" is accepted, " y" with a leading blank is not.
    if (!line.empty() && (line[0] == 'y' || line[0] == 'Y')) return true;
    out << "Skipped\n";
    return false;
}

// A queue or set whose run no segment of it recognised is removed only when
// it belongs to the user whose run wrote the registry.
bool owned_by(const std::optional<ipc::Owners>& o, uid_t owner) { return o && o->uid == owner && o->cuid == owner; }

void remove_queue(std::int32_t key, bool validated, uid_t owner) {
    int id = fe::find_run_queue(key);
    if (id < 0) return;
    // A key alone does not prove that the queue belongs to this run. Without a recognised segment,
    // both its owner and its creator must be the registry's owner.
    if (!validated && !owned_by(ipc::queue_owners(id), owner)) return;
    (void)ipc::remove_queue(id);
}

// Follows the same rule as remove_queue; the count goes into the search, so it has to match the
// set the run made.
void remove_sems(std::int32_t key, int count, bool validated, uid_t owner) {
    int id = fe::find_run_sems(key, count);
    if (id < 0) return;
    if (!validated && !owned_by(ipc::semaphore_owners(id), owner)) return;
    (void)ipc::remove_semaphores(id);
}

// Removes the segment named by key and size when it is the run's.
bool remove_segment(std::int32_t key, std::int32_t size, std::string_view magic, std::int32_t run_id) {
    // Key, size, magic and run id all go into the search; only a segment found that way is removed
    // and counts as recognising the run.
    fe::RunSegment s = fe::find_run_segment(key, size, magic, run_id);
    if (!s.found()) return false;
    fe::remove_run_segment(s);
    return true;
}

void release_load(const Registry& reg, std::int32_t run_id) {
    const auto& w = reg.words;
    namespace r = lregw;
    bool validated = false;
    // The call stands to the left of the ||, so each of the five segments is tried; the other way
    // round, the first success would leave the later ones in place.
    for (auto [key, size] : {std::pair{r::sm1_key, r::sm1_size}, {r::sm2_key, r::sm2_size}, {r::cmp_key, r::cmp_size},
                             {r::opn_key, r::opn_size}, {r::dd_key, r::dd_size}})
        validated = remove_segment(w[key], w[size], kLoadMagic, run_id) || validated;
    remove_sems(w[r::sem_key], ld::kRestoreSemaphores, validated, reg.owner);
    remove_queue(w[r::queue_key], validated, reg.owner);
}

// Counts the streams up to the first sm2 key of -1: keys 5, 9 and -1 give 2, and entries behind
// the gap are not looked at.
int dump_streams(const std::vector<std::int32_t>& w) {
    int s = 0;
    while (s < kMaxStreams && w[regw::sm2_key(s)] != -1) ++s;
    return s;
}

void release_dump(const Registry& reg, std::int32_t run_id) {
    const auto& w = reg.words;
    bool validated = remove_segment(w[regw::sm1_key], w[regw::sm1_size], kDumpMagic, run_id);
    validated = remove_segment(w[regw::sm3_key], w[regw::sm3_size], kDumpMagic, run_id) || validated;
    const int streams = dump_streams(w);
    for (int s = 0; s < streams; ++s) {
        // As in release_load, the call comes before the ||, so that one success does not keep the
        // remaining segments from being removed.
        validated = remove_segment(w[regw::sm2_key(s)], w[regw::sm2_data_size(s)], kDumpMagic, run_id) || validated;
        validated = remove_segment(w[regw::sm4_key(s)], w[regw::sm4_size(s)], kDumpMagic, run_id) || validated;
    }
    // The size of the set depends on the number of streams; a registry without any stream entry is
    // treated like one with a single stream.
    remove_sems(w[regw::sem_key], dsem::set_size(streams > 1, std::max(streams, 1)), validated, reg.owner);
    remove_queue(w[regw::queue_key], validated, reg.owner);
}

}  // namespace

Release release_run(std::int32_t run_id, bool quiet, std::istream& in, std::ostream& out) {
    const std::string path = registry_path(run_id);
    Registry reg = read_registry(run_id);
    // A read error is told apart from a wrong size here, since the words are empty in both cases.
    if (reg.err != 0) {
        out << "Unable to open file " << path << ", error is " << reg.err << "\n";
        return Release::unreadable;
    }
    if (reg.words.empty()) {
        out << "file " << path << " is invalid size\n";
        return Release::bad_size;
    }
    // Its objects are still in use while the run's front end or engine lives.
    if (runs_install_program(static_cast<pid_t>(run_id))) {
        out << "The run " << run_id << " is still running: left alone.\n";
        return Release::alive;
    }
    const auto& w = reg.words;
    const bool load = reg.size == kRestoreRegistryBytes;
    if (!quiet) {
        if (load) {
            namespace r = lregw;
            out << "Releasing load for pid " << run_id << ".  Ids are\n"
                << "Message Queue key is " << hex(w[r::queue_key]) << "\n"
                << "Semaphore key is " << hex(w[r::sem_key]) << "\n"
                << "Shared memories keys are " << hex(w[r::sm1_key]) << ", " << hex(w[r::sm2_key]) << ", "
                << hex(w[r::cmp_key]) << ", " << hex(w[r::opn_key]) << ", " << hex(w[r::dd_key]) << "\n";
        } else {
            out << "Releasing system resource used by QORBACKUP(pid " << run_id << ").\n";
        }
        // The question comes after the run, and for a restore its keys, have been shown. A no
        // leaves everything in place.
        if (!confirmed(in, out)) return Release::skipped;
    }
    if (load) release_load(reg, run_id);
    else release_dump(reg, run_id);
    // Reached only after a release; the returns above leave the run's files alone, so a later call
    // can try again.
    fe::remove_run_tmp_files(run_id);
    return Release::released;
}

int ipcrm_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out) {
    bool quiet = false;
    std::size_t i = 1;
    // Options end at the first word without a leading dash. Unknown ones are ignored, so a leading
    // "-5" is taken as an option and not as a bad run id.
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i)
        if (args[i] == "-quiet" || args[i] == "-QUIET") quiet = true;
    std::vector<std::int32_t> runs;
    bool bad_word = false;
    if (i < args.size()) {
        for (; i < args.size(); ++i) {
            const auto id = decimal_word(args[i]);
            // A bad word does not stop the others: it is reported, the valid ids are still
            // released, and the status becomes 2.
            if (!id || *id <= 0) {
                out << args[i] << " is not a run id.\n";
                bad_word = true;
                continue;
            }
            runs.push_back(*id);
        }
    } else {
        DIR* d = opendir("/tmp");
        if (!d) {
            out << "Unable to open the /tmp directory\n";
            return 1;
        }
        // The ids are gathered before anything is released, because a release removes temporary
        // files and the directory should not change while it is being read.
        while (dirent* e = readdir(d)) {
            std::string_view name = e->d_name;
            // A file named qors4711 stands for run 4711; a name whose rest is not a positive
            // number is passed over.
            if (name.size() > 4 && name.substr(0, 4) == "qors")
                if (const auto id = decimal_word(name.substr(4)); id && *id > 0) runs.push_back(*id);
        }
        closedir(d);
    }
    // A run that could not be released (its registry unreadable or not a
    // registry, or the run still alive) is not a success.
    int status = bad_word ? 2 : 0;
    for (std::int32_t id : runs) {
        Release r = release_run(id, quiet, in, out);
        // A run the user chose to skip is no failure. The status stays 2 once set, and the
        // remaining runs are still handled.
        if (r != Release::released && r != Release::skipped) status = 2;
    }
    return status;
}

}  // namespace qor::tools
