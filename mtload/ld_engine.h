// mtload/: the restore engine and what it alone uses: the volume reader and
// the block input, format detection and the foreign formats, the dispatch
// and the re-creation of files through the safe path layer, recovery,
// selection, index-guided runs, compare and verify, the status server and
// the load device server.  It may include common/, db/ and engine/, never
// mtdump/ nor the screens.
//
// The restore engine process: run id and run kind, the run's main segment
// and message queue, the workers it starts, and its one way out (end_it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/getit.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "engine/load_sm1.h"
#include "mtload/end_codes.h"
#include "mtload/index_plan.h"
#include "mtload/ld_switches.h"
#include "mtload/select.h"

namespace qor::ld {

// The restore flavour's registry words.
namespace rw = qor::lregw;

inline constexpr int kKeyTries = 1000;


// The words at the end of an engine command line.
struct RunWords {
    std::int32_t mainpid = -1;  // -1: none given
    bool debug_wait = false;    // K4TDEB: print the pid and wait for a line
    bool listindex = false;
    bool verify = false;
};
// Takes the run id word (only the last argument) and then the run-kind word
// (only the new last argument) off argv.
RunWords take_run_words(std::vector<std::string>& argv);

// argv[0] as the switch processing sees it.
std::string run_kind_name(bool remote_half, bool listindex, bool verify);

// Engine-wide state.
struct Engine {
    std::int32_t mainpid = 0;
    std::string progname = "qorltape";
    bool listindex = false, verify = false;
    bool remote_half = false;
    pid_t statid = 0, gsrid = 0, cmpid = 0;
    std::string initialdir;
    // IPC objects this run made, and views of the two segments.
    ipc::Owned main_seg{ipc::Kind::segment}, queue{ipc::Kind::queue}, reader_seg{ipc::Kind::segment},
        sems{ipc::Kind::semaphores};
    // A verify run's compare, disk reader request and disk data segments.
    ipc::Owned cmp_seg{ipc::Kind::segment}, opn_seg{ipc::Kind::segment}, dd_seg{ipc::Kind::segment};
    std::uint8_t* seg = nullptr;
    std::uint8_t* gs_seg = nullptr;  // the reader segment
    SwitchState sw;
    std::vector<std::string> templates;
    bool delayrdevice = false, fake_rdevice = false;
    bool compare_started = false;
    int save_sock = -1;
    int gs_units = 0;  // data units of the reader segment
    // An index-guided run: the index files in reading order, the legs of
    // reading, the device each backup's first volume was found on, and the
    // templates no index matched.
    std::vector<restore::IndexListEntry> indexes;
    std::vector<restore::IndexLeg> legs;
    std::map<int, std::string> leg_devices;
    std::vector<std::string> unfound;
    // The private copy of an index read from the volume, removed at the end.
    std::string volume_index;
};
Engine& engine() noexcept;

// Creates the main segment and the message queue with keys counted up from
// the run id, writes the segment header and the registry, and puts the first
// lock token on the queue.  0, or an errno after reporting.
[[nodiscard]] int initshared();
// The run's semaphore set of 25, all 0; its key through `key`.  0 or -1.
[[nodiscard]] int init_sem(std::int32_t& key);


// Starts one worker {name, run id}; its pid, or 0 when it did not start.
pid_t start_worker(std::string_view name);
// The restore status server and the volume reader of the first pass.
void start_first_pass_workers();
// The volume reader, given the connection of a device on another host; the
// run ends when it does not start.
void start_reader();
// The disk reader and compare process of a verify or compare run, once.
// 0, or the code the run ends with.
int start_compare_workers();

// The final run status, end message and exit status of a run ending with
// `code`.
struct FinalStatus {
    std::int32_t status;
    int message;
    int exit_status;
};
FinalStatus final_status(int code, bool entry_errors, bool verify_like) noexcept;

// The one way out of a restore run.  Returns only for kEndHandedOver.
void end_it(int code);

// The fields of the main segment the operator answer channel reads (the
// run-state hooks are each process's own).
AnswerFlavour restore_answer_fields();

// The whole engine: what main() of qorltape calls.
int qorltape_main(int argc, char** argv);

}  // namespace qor::ld
