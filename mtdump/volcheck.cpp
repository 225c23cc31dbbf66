// The check of a volume before it is written.
#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/device.h"
#include "common/kvlout.h"
#include "common/runctl.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "engine/tapefile.h"
#include "mtdump/volchange.h"
#include "engine/volrules.h"
#include "engine/jobdel.h"
#include "db/client.h"
#include "common/numbers.h"
#include "common/tapefmt.h"
#include "db/protocol.h"
#include "mtdump/dumpdb.h"
#include "mtdump/volstart.h"
#include "mtdump/remdev.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace qor;
using namespace qor::volstart;
namespace v = qor::sm1f;
namespace bs = qor::bufseg;

namespace {

// Upper limit on how much of the first block is examined, and the smallest read buffer chk_volume
// allocates.
constexpr std::size_t kExamined = 32768;

// Puts -1 in four words of the stored header, so values from the previous volume do not pass for
// this one's. check_own copies the real header over them when the volume is in the own format.
void mark_header_unread() {
    std::uint8_t* h = sm1 + sm1f::mounted_volume_header;
    for (int w : {0, 1, 2, 6}) layout::put_i32(h + 4 * w, -1);
}

std::string expiry_text(std::int32_t t) {
    std::string fmt = v::date_format.str(sm1);
    if (fmt.empty()) fmt = "%m/%d/%y  %X";
    return kvlstrftime(fmt.c_str(), t);
}

// What the check settled about the volume list.
struct ListChoice {
    // -1 means that no entry has been settled; choose_entry then picks or registers one.
    int entry = -1;          // the volume list entry the volume is
    bool appending = false;  // written after the data it holds
    int next_file = 0;       // the tape file an appending dump starts in
};

namespace rec = qor::db::rec;

std::string run_pool() { return v::volume_pool.str(sm1); }
// Reads the pool record held in memory, so that record must already be the run's pool when a
// volume is looked up by this id.
std::int32_t run_pool_id() { return rec::pool::pool_id.get(dump::kvlpoolrec.data()); }

// The word of a list entry is 0 while the entry is unused, -1 once it was refused, and otherwise
// its place in the order of use, starting at 1.
layout::Field<std::int32_t> seq_word(int e) { return v::volume_seq_words.field(static_cast<std::size_t>(e), v::I32{0}); }

std::string entry_name(int e) {
    return std::string(layout::Text{v::volume_ids.at(static_cast<std::size_t>(e)), v::volume_ids.stride}.get(sm1));
}

// The list entry with this name that the run has not used yet.
int unused_entry(std::string_view name) {
    const int n = std::clamp(v::volume_id_count.get(sm1), 0, static_cast<int>(v::volume_ids.count));
    // With duplicate names the first entry still unused wins, and one that was used or refused is
    // passed over.
    for (int e = 0; e < n; ++e)
        if (seq_word(e).get(sm1) == 0 && entry_name(e) == name) return e;
    return -1;
}

int add_entry(std::string_view name) {
    const int n = v::volume_id_count.get(sm1);
    // A full table gives -1 and changes nothing. Otherwise the count is raised last, once the name
    // and the sequence word are in place.
    if (n < 0 || n >= static_cast<int>(v::volume_ids.count)) return -1;
    layout::Text{v::volume_ids.at(static_cast<std::size_t>(n)), v::volume_ids.stride}.set(sm1, name);
    seq_word(n).set(sm1, 0);
    v::volume_id_count.set(sm1, n + 1);
    return n;
}

// Reason 0-4 why the named volume of the run's pool may not be written
// (4: held by another job or missing); the record read is left in `r`.
int refusal(std::string_view name, dump::VolTests t, std::array<std::uint8_t, rec::vol::kSize>& r, int& icc) {
    // The locks are released straight after the read because the decision rests on the copy in
    // `r`. `icc` goes back to the caller, which has to tell a missing record from other errors.
    icc = dump::read_pool_volume(dump::kvldbfd, name, run_pool_id(), true, r);
    (void)kvldb_unlock_all(dump::kvldbfd);
    if (icc != 0) return 4;
    const std::int32_t mark = rec::vol::job_mark.get(r.data());
    // A mark left by this same job does not count against the volume; another job's positive mark
    // does.
    if (mark > 0 && mark != dump::run_job_id()) return 4;
    return dump::kvlCanWriteVol(t, r.data());
}

void show_refusal(int reason, int location, std::string_view name) {
    // The messages for reasons 1 to 4 are numbered consecutively from `used`, so reason 3 shows
    // `used` + 2. Reason 0 must not come here.
    kvl_msg(dest::question, location, 1, msgs::used + reason - 1, {name, run_pool()});
}

// A volume of the run's pool named on the tape: the listed entry, or one
// added for it once its record allows writing.
int take_pool_volume(std::string_view name, dump::VolTests t, int location_new, int location_listed, ListChoice& c) {
    std::array<std::uint8_t, rec::vol::kSize> r{};
    int icc = 0;
    int e = unused_entry(name);
    const int reason = refusal(name, t, r, icc);
    // -1 means the volume is neither listed nor in the database, and nothing has been reported. A
    // refusal that was reported returns fmt_native, and 0 means the entry is settled.
    if (e < 0 && icc == db::ICC_NOTFOUND) return -1;
    if (reason != 0) {
        show_refusal(reason, e < 0 ? location_new : location_listed, name);
        // Marking a refused entry -1 keeps nextvolume_id from asking the operator for it again,
        // since that looks for entries whose word is 0.
        if (e >= 0) seq_word(e).set(sm1, -1);
        return fmt_native;
    }
    if (e < 0) e = add_entry(name);
    c.entry = e;
    c.next_file = rec::vol::next_file.get(r.data());
    return 0;
}

// A volume of another pool (or any pool's, outside a volume list) whose
// record is still there belongs to that pool.
bool registered_elsewhere(const std::string& pool, const std::string& name) {
    const bool list = v::volume_list_flag.get(sm1) == 1;
    // Three cases are not looked up: a volume of the run's own pool under a volume list, a scratch
    // run, and a closed database. Past them, both the pool and the volume must have a record for
    // the answer to be true.
    if ((list && pool == run_pool()) || v::scratch.get(sm1) != 0 || !dump::database_open()) return false;
    std::array<std::uint8_t, rec::pool::kSize> p{};
    std::array<std::uint8_t, rec::vol::kSize> r{};
    return dump::kvlGetPoolRec(dump::kvldbfd, pool, false, p) == 0 &&
           dump::read_pool_volume(dump::kvldbfd, name, rec::pool::pool_id.get(p.data()), false, r) == 0;
}

// An expired volume of a pool: one of another pool (or outside a list)
// whose record still exists there is not taken; one of the run's pool
// becomes its entry when its record allows writing.
int check_expired_pool_volume(const std::string& pool, const std::string& name, ListChoice& c) {
    const bool list = v::volume_list_flag.get(sm1) == 1;
    const bool labelling = v::labelling.get(sm1) != 0;
    const bool appending = bs::drive.get(this_process->sm2) == 0 && v::append.get(sm1) != 0;
    if ((!list || pool != run_pool()) && v::scratch.get(sm1) == 0) {
        if (!dump::database_open()) {
            kvl_msg(dest::question, 433, 1, msgs::no_database, {name, pool});
            return fmt_native;
        }
        // A labelling run has its volume at entry 0. Without labelling the entry stays -1, and
        // choose_entry registers the volume under the run's pool.
        if (labelling) c.entry = 0;
        return 0;
    }
    if (!list || pool != run_pool()) return 0;
    const int e = unused_entry(name);
    // A listed volume is taken without a database read here; choose_entry reads its record later
    // and ends the run if that fails.
    if (e >= 0) {
        c.entry = e;
        return 0;
    }
    std::array<std::uint8_t, rec::vol::kSize> r{};
    const int icc = dump::read_pool_volume(dump::kvldbfd, name, run_pool_id(), true, r);
    (void)kvldb_unlock_all(dump::kvldbfd);
    if (labelling) {
        // For a label the test is reversed: finding a record means the name is already in use in
        // the pool, and that refuses the volume.
        if (icc == 0) {
            kvl_msg(dest::question, 339, 1, msgs::db_error, {name, pool});
            return fmt_native;
        }
        c.entry = 0;
        return 0;
    }
    // A volume without a record is still accepted. Its entry stays -1, which makes choose_entry
    // register it.
    if (icc == db::ICC_NOTFOUND) return 0;
    if (icc != 0) {
        kvl_msg(dest::question, 423, 1, msgs::db_error, {name, pool});
        return fmt_native;
    }
    dump::VolTests t;
    // An appending dump continues on a volume that already holds data, so the `used` test is
    // dropped for the first volume. The `uses` test is dropped whenever the run appends on drive
    // 0.
    if (appending && bs::volume_seq.get(this_process->sm2) == 0) t.used = false;
    t.uses = !appending;
    const std::int32_t mark = rec::vol::job_mark.get(r.data());
    int reason = mark > 0 && mark != dump::run_job_id() ? 4 : dump::kvlCanWriteVol(t, r.data());
    if (reason != 0) {
        show_refusal(reason, 432, name);
        return fmt_native;
    }
    c.entry = add_entry(name);
    return 0;
}

// Decides over an own-format volume; the code is 0 (writable) or 4.
int check_own(std::span<const std::uint8_t> head, bool can_append, ListChoice& c) {
    // The header is stored before any decision, so the segment describes the mounted volume even
    // when it is refused. The size limit keeps a long block from running past the header area.
    std::memcpy(sm1 + sm1f::mounted_volume_header, head.data(), std::min(head.size(), sm1f::kMountedHeaderSize));
    const bool scratch = v::scratch.get(sm1) != 0;
    const bool list = v::volume_list_flag.get(sm1) == 1;
    const bool labelling = v::labelling.get(sm1) != 0;
    const bool first_volume = bs::volume_seq.get(this_process->sm2) == 0;
    const std::int32_t version = sod::version.get(head.data());
    const std::string pool(sod::pool.get(head.data()));
    const std::string name(sod::volume.get(head.data()));
    const bool db_open = dump::database_open();
    std::int32_t exp = kvlGetVolExp(head);
    // Scratch counts every volume as expired. Without it a negative expiry time is not expired,
    // whatever kvlIsVolExp would say of it.
    bool expired = scratch || (exp >= 0 && kvlIsVolExp(exp) == 1);
    int code = fmt_native;
    if (!expired) {
        kvl_msg(dest::question, 43, 1, msgs::not_expired,
                {std::to_string(sod::retention_days.get(head.data())), expiry_text(exp)});
        // A volume that has not expired can still be continued, but not overwritten: it must be
        // the first volume of an appending run, come from the run's own pool under a volume list,
        // and not be up for labelling. If take_pool_volume declines, the refusal code stands.
        if (version >= 2 && list && can_append && pool == run_pool() && first_volume && !labelling && db_open) {
            dump::VolTests t;
            t.used = false;
            t.uses = false;
            if (take_pool_volume(name, t, 431, 438, c) == 0) {
                code = 0;
                c.appending = true;
            }
        }
    } else if (version >= 2 && !pool.empty()) {
        if (!db_open) {
            kvl_msg(dest::question, 440, 1, msgs::clean_failed, {name, pool, std::to_string(db::ICC_NOINIT)});
        } else if (registered_elsewhere(pool, name)) {
            // Refused before its jobs are forgotten: a volume that is not
            // written keeps its records.
            kvl_msg(dest::question, 424, 1, msgs::other_pool_registered, {name, pool});
        } else {
            std::array<std::uint8_t, rec::pool::kSize> p{};
            std::array<std::uint8_t, rec::vol::kSize> r{};
            // Stays 0 when the pool or the volume has no record, as there is nothing to clean then
            // and the volume is accepted. An error from the cleaning refuses it.
            int icc = 0;
            if (dump::kvlGetPoolRec(dump::kvldbfd, pool, false, p) == 0 &&
                dump::read_pool_volume(dump::kvldbfd, name, rec::pool::pool_id.get(p.data()), false, r) == 0)
                icc = dump::kvlClnVolInDb(rec::vol::volume_id.get(r.data()), dump::kvldbfd, scratch ? 1 : 0);
            if (icc == 0) {
                kvl_msg(dest::question, 441, 1, msgs::expired, {name, pool});
                code = 0;
            } else {
                kvl_msg(dest::question, 440, 1, msgs::clean_failed, {name, pool, std::to_string(icc)});
            }
        }
    } else {
        // Volumes without a pool, or with a header version below 2, are accepted on expiry alone
        // and need no database.
        kvl_msg(dest::question, 441, 1, msgs::expired, {name, pool});
        code = 0;
    }
    // An appended volume skips this step, since take_pool_volume has already settled its entry.
    if (expired && code == 0 && version >= 2 && !pool.empty()) code = check_expired_pool_volume(pool, name, c);
    if (!(list && code == 0)) kvl_text(dest::question, 425, 1, "");
    return code;
}

// The volume list entry the accepted volume is, its record read and the
// run's counters set from it; true when the tape was placed at its file.
bool choose_entry(int fd, const ListChoice& c) {
    const bool labelling = v::labelling.get(sm1) != 0;
    int e = c.entry;
    // With no entry settled, a label takes entry 0. If nextvolume_id has just registered a new
    // volume, that is the last entry; otherwise one is registered now and becomes the last.
    // Registering again while needtolabelvolume is set would add a second volume.
    if (e < 0) {
        if (labelling) {
            e = 0;
        } else if (dump::needtolabelvolume) {
            e = v::volume_id_count.get(sm1) - 1;
        } else {
            dump::kvlmupvolid();
            e = v::volume_id_count.get(sm1) - 1;
        }
    }
    dump::needtolabelvolume = false;
    const std::string name = e >= 0 ? entry_name(e) : std::string();
    // A negative entry is turned into "not found", which ends the run below, so the later uses of
    // `e` as an index have a valid entry.
    const int icc = e >= 0 ? dump::read_run_volume(name) : db::ICC_NOTFOUND;
    (void)kvldb_unlock_all(dump::kvldbfd);
    if (icc != 0) {
        kvl_msg(dest::question | kEndsRun, 437, 1, 285, {name, std::to_string(icc)});
        end_run(icc);
    }
    const auto* r = dump::kvlvolrec.data();
    v::current_volume.set(sm1, e);
    bs::volume_index.set(this_process->sm2, e);
    int highest = 0;
    for (int k = 0; k < std::clamp(v::volume_id_count.get(sm1), 0, 32); ++k) highest = std::max(highest, seq_word(k).get(sm1));
    // The new entry comes after the highest place so far: words 1, 2, -1 and 0 give 3. Refused
    // entries do not count, because the search starts from 0.
    seq_word(e).set(sm1, highest + 1);
    // Appending and labelling do not count as a new use: a count of 4 stays 4, where an
    // overwriting dump makes it 5.
    v::volume_use_number.set(sm1, rec::vol::use_count.get(r) + (c.appending || labelling ? 0 : 1));
    const double capacity = hl_to_fp(rec::vol::remaining_millions.get(r), rec::vol::remaining_rest.get(r));
    v::capacity.set(sm1, capacity);
    bs::capacity.set(this_process->sm2, capacity);
    const int file = rec::vol::next_file.get(r);
    bs::tape_file.set(this_process->sm2, file);
    bool placed = false;
    // Just a tape on this host is moved here. The result tells chk_volume not to rewind, which
    // would undo the positioning.
    if (v::remote_device.get(sm1) != 1 && v::tape_device.get(sm1) == 1) {
        if (dump::tapefilepos(fd, file, dump::device_settings()) < 0) {
            kvl_msg(dest::question, 427, 1, msgs::positioning_failed, {});
            end_run(-1);
        }
        placed = true;
    }
    char a0[48];
    std::snprintf(a0, sizeof a0, "%d -- %d", bs::drive.get(this_process->sm2),
                  bs::volume_seq.get(this_process->sm2) + 1);
    kvl_msg(dest::question, 428, 2, msgs::chosen, {a0, name, run_pool()});
    return placed;
}

}  // namespace

// Reads the first block, decides whether the volume may be written, stores the code in the segment
// and, under a volume list, settles the entry. For a drive on another host the server supplies the
// block and is told the verdict. The caller gets 0 or kRefused.
void chk_volume(int fd, int& result) {
    result = 0;
    mark_header_unread();
    const int drive = bs::drive.get(this_process->sm2);
    const bool can_append = drive == 0 && v::append.get(sm1) != 0;
    const bool labelling = v::labelling.get(sm1) != 0;
    const bool list = v::volume_list_flag.get(sm1) == 1;

    const bool remote = dump::remote_drive();
    // The buffer holds at least 32768 bytes even for a smaller tape block: 10240 gives 32768,
    // while 65536 stays 65536.
    int bsz = std::max(v::tape_block.get(sm1), static_cast<int>(kExamined));
    std::vector<std::uint8_t> block(static_cast<std::size_t>(bsz));
    ssize_t got = 0;
    if (remote) {
        // The server reads the block and sends it.
        if (!dump::remote_volume_block(block)) {
            kvl_text(dest::question | kEndsRun, 434, 1, "bad remote device read");
            end_run(errno ? errno : EPIPE);
        }
        // The length is taken before the resize, which pads the buffer with zeros that must not
        // count as data read.
        got = static_cast<ssize_t>(block.size());
        if (block.size() < static_cast<std::size_t>(bsz)) block.resize(static_cast<std::size_t>(bsz));
    } else {
        got = dev::dev_read(fd, block.data(), block.size());
    }
    int code = 0;
    ListChoice choice;
    auto head = std::span<const std::uint8_t>(block.data(), got > 0 ? std::min(static_cast<std::size_t>(got), kExamined) : 0);
    // This test comes ahead of the scratch and expiry rules, as either of them could otherwise
    // free a volume the run has just filled.
    if (got > 0 && classify(head, now32()).code == fmt_native && written_in_this_run(head, v::start_time.get(sm1))) {
        // Whatever its retention says, a volume of this run is never free.
        kvl_msg(dest::question, 442, 1, msgs::this_run, {});
        code = fmt_native;
    } else if (got > 0) {
        code = det_type(head);
        if (code == fmt_native) {
            code = check_own(head, can_append, choice);
        } else if (code != fmt_unknown) {
            // Scratch frees a recognised foreign format; fmt_unknown keeps its code even then.
            if (v::scratch.get(sm1) != 0) code = 0;
        }
    }
    v::mounted_result.set(sm1, code);

    bool placed = false;
    if (list && code == 0) {
        placed = choose_entry(fd, choice);
    } else {
        v::volume_use_number.set(sm1, 0);
    }
    if (code == 0 && got > 0) remember_volume(head);
    // A label names the run's first volume even when the check refused
    // what the volume holds.
    if (labelling && bs::volume_index.get(this_process->sm2) < 0) bs::volume_index.set(this_process->sm2, 0);
    // The verdict goes out after choose_entry, so the drive's tape file is already set when the
    // server is told.
    if (remote && !dump::remote_volume_verdict(code, list)) {
        kvl_msg(dest::question | kEndsRun, 429, 1, msgs::positioning_failed, {});
        end_run(-1);
    }
    // When labelling, `result` stays 0 even for a refused volume; the code itself is found in
    // mounted_result.
    if (!labelling) {
        if (code == 0) {
            sm1f::request_text.set(sm1, "");
            // Reading the block moved the tape, so it goes back to the start unless choose_entry
            // has already placed it at its file.
            if (!placed && !remote && v::tape_device.get(sm1) == 1) (void)dump::kvlrewind(fd, v::device_type.get(sm1));
        } else {
            kvl_msg(dest::question, 430, 1, v::job_record.get(sm1) != 0 ? msgs::refused_job : msgs::refused, {});
            result = kRefused;
        }
    }
    kvl_text(dest::release_console, 1, 0, "");
}
