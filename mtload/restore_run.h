// The restore data road inside the run's processes: format detection as the
// volume reader and the remote load device server record it, and the
// engine's pass over the input.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "engine/templates.h"
#include "mtload/index_plan.h"
#include "mtload/recreate.h"
#include "mtload/reader_seg.h"
#include "mtload/verify_seg.h"

namespace qor::restore {

class VerifyChannel;
class ByteSource;
class VolumeListing;

// The semaphores of the run's buffer queues (the reader segment's and the
// verify's) are tokens, 1 free (semlock.h): set up so when the run's set is
// made, and again when a stopped reader's may be left held.
inline constexpr int queue_semaphores[] = {sm2::sem_free,      sm2::sem_full,     vseg::cmp::sem_free,
                                           vseg::cmp::sem_full, vseg::dd::sem_free, vseg::dd::sem_data,
                                           vseg::opn::sem_free, vseg::opn::sem_request};
[[nodiscard]] bool free_queue_tokens(std::span<const int> sems = queue_semaphores);
// A run semaphore taken, tried or given back the way it is kept: a queue's
// as a token, any other as a lock (semlock.h).  The same results.
[[nodiscard]] int take_run_lock_within(int sem, int milliseconds);
void give_run_lock(int sem);

// The run's semaphores and message queue as the buffer exchange uses them.
class RunSync : public sm2::Sync {
public:
    void lock(int sem) override;
    void unlock(int sem) override;
    void sleep(long type) override;
    void wake(long type) override;
};

// Looks at the first block of the input, records and shows what kind of
// volume it is, adopts it as the input format when none was given and
// wakes the engine.  `length` becomes -1 for a label block to skip.
void det_type(std::uint8_t* sm1, std::span<const std::uint8_t> block, std::int32_t& length);

// The engine's pass over the input once the reader knows its format.
// Returns the run's end code (0 done, -1 failed, or an errno).
// `key` is the -encrypt key text (kept out of the segment), empty without one.
// `selection` holds the run's templates, null when none was given: every
// name is restored.
// `verify` is the compare's channel of a verify run, null otherwise.
// The counters of the run's main segment are added to, so that the legs of
// an index-guided run sum up.
struct PassStart {
    // Records read before the input (an index-guided start in the middle of
    // the stream).
    std::string prefix;
    // Templates that matched nothing are named at the end of the pass.
    bool report_unmatched = true;
    // The last pass of the run: a verify's compare is finished after it.
    bool last = true;
    // The directories the run's passes made (see RestoreSettings).
    std::set<std::string>* made_dirs = nullptr;
    // When set, the pass reads this native stream instead of the reader
    // segment (an index file the engine reads itself).
    ByteSource* source = nullptr;
    // An index listing shows the index's header text at each start of dump.
    bool show_index_header = false;
    // Gets a row for every directory the pass reads (-uilishmid).
    VolumeListing* ui_listing = nullptr;
    // A leg of an index-guided run: after the names the prefix replays,
    // the volume must hold these entries, as the index `index_name` has
    // them; at the first that differs the index is damaged and the leg ends.
    std::size_t replayed = 0;
    const std::vector<IndexedEntry>* indexed = nullptr;
    std::string index_name;
    // See RestoreSettings: hard links left for a later pass, and names
    // restored under others.
    std::vector<PendingLink>* pending_links = nullptr;
    const std::map<std::string, std::string>* placed = nullptr;
};
[[nodiscard]] int restore_pass(std::uint8_t* sm1, std::uint8_t* sm2, const std::string& key,
                               dump::Templates* selection = nullptr, const PassStart& start = {},
                               VerifyChannel* verify = nullptr);

// Include templates that matched nothing are named (message 40).
void report_unmatched(const dump::Templates& t);
// The same for template texts.
void report_unmatched(const std::vector<std::string>& texts);

}  // namespace qor::restore
