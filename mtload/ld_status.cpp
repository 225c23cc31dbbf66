/*
 * Turns the counters and positions in a restore run's shared segment into status text, a binary
 * status block, a job record and end-of-run report lines. The engine side feeds the segment
 * through record_progress, the unit table calls and ldchgstat, which also rewrites the job record
 * when the run has one. The status server is a separate process: qorlstatus_main attaches to the
 * same segment and answers from it through callbacks. What both sides share is therefore the
 * segment itself, while the counts per depth stay in the memory of the process that runs the pass.
 */
#include "mtload/ld_status.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/catalog.h"
#include "common/dates.h"
#include "common/kvlout.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "common/runobjects.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "common/statsrv.h"
#include "common/stream.h"
#include "db/client.h"
#include "db/protocol.h"
#include "mtload/ld_engine.h"
#include "engine/load_sm1.h"
#include "mtload/reader_seg.h"

namespace qor::ld {
namespace {

namespace L = qor::load_sm1;
namespace B = qor::bstat;
namespace st = qor::stream;
using I32 = layout::Field<std::int32_t>;

// upduntstat locks this semaphore and qorlstatus_main hands the same number to the server loop, so
// both processes guard the unit table with one lock.
constexpr int kUnitSemaphore = 9;
constexpr unsigned kReportFlags = dest::report;
// Final states: ldchgstat refuses to replace either of them.
constexpr std::int32_t kStateCancelled = 124, kStateFailed = 126;

// The job record (job_rec, type 30, version 1) fields the run status fills.
namespace job {
inline constexpr int kType = 30, kVersion = 1, kIndex = 31;
inline constexpr std::size_t kSize = 1826;
inline constexpr I32 run_pid{28}, start_time{32}, state{36}, expires{120};
inline constexpr layout::Text prompt{1282, 512};
inline constexpr std::int32_t kKeepSeconds = 2592000;  // 30 days
}  // namespace job

std::int32_t get(const std::uint8_t* seg, const I32& f) { return f.get(seg); }

// Gives 0 while no start time is stored, and also when the clock stands before the start, so
// callers never see a negative time.
std::int32_t elapsed_since_start(const std::uint8_t* seg, std::time_t now) {
    const std::int32_t start = L::start_time.get(seg);
    return start > 0 && now >= start ? static_cast<std::int32_t>(now - start) : 0;
}

// Pads on the left to line up report columns; a number wider than the column is printed whole.
std::string right(std::int32_t v, int width) {
    char b[24];
    std::snprintf(b, sizeof b, "%*d", width, static_cast<int>(v));
    return b;
}

std::string dec(std::int32_t v) {
    char b[16] = {};
    itoa(v, b);
    return b;
}

stats::ReportLine line(int number, int location, int newlines, std::vector<std::string> args = {},
                       unsigned flags = kReportFlags) {
    return stats::ReportLine{1, number, flags, location, newlines, std::move(args)};
}

// Leading "./" and "/" are stripped first, so "./a/b/c" and "/a/b/c" both give 2 and a bare "a"
// gives 0.
std::size_t depth_of(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    while (path.starts_with("/")) path.remove_prefix(1);
    return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

void report_db(int code, const char* step) {
    kvl_msg(dest::question, 335, 2, 278, {std::to_string(code), step});
}

// Reads the run's job record, overlays the status fields and writes it back. Failures are only
// reported: the status already stored in the segment stands, and the caller is not told.
void update_job_record(std::uint8_t* seg) {
    const std::int32_t jobno = L::menuresponse.get(seg);
    int sock = -1;
    int icc = kvldb_open_database(kvlDirPath("db").c_str(), &sock);
    if (icc != 0 || sock < 0) {
        report_db(icc, "ldchgstat:db open");
        return;
    }
    std::uint8_t key[4];
    layout::put_i32(key, jobno);
    auto cond = db::index_condition(static_cast<std::uint16_t>(job::kIndex), db::CBytes(key, sizeof key));
    std::uint8_t rec[job::kSize] = {};
    int count = 0;
    KvlLoop* loop = nullptr;
    icc = kvldb_search_record(sock, job::kType, job::kVersion, cond.data(), static_cast<int>(cond.size()), 1, &count,
                              &loop);
    // A search that succeeds without a match is turned into ICC_NOTFOUND here, so the record is
    // neither read nor written back.
    if (icc == db::ICC_OK) icc = count > 0 ? kvldb_get_next_record(loop, rec) : db::ICC_NOTFOUND;
    (void)kvldb_close_loop(loop);
    if (icc != db::ICC_OK) {
        report_db(icc, "ldchgstat:ld rec read");
    } else {
        std::uint8_t block[B::kSize];
        make_status_block(seg, std::time(nullptr), B::Block(block, B::kSize));
        fill_job_record(rec, seg, block);
        // The first four bytes of the record serve as its key. They are still the ones that were
        // read, because fill_job_record writes nothing below offset 28.
        icc = kvldb_modify_record(sock, job::kType, job::kVersion, job::kIndex, rec, 4, rec, static_cast<int>(job::kSize));
        if (icc != db::ICC_OK) report_db(icc, "ldchgstat:ld rec modify");
    }
    (void)kvldb_unlock_all(sock);
    (void)kvldb_close(sock);
}

}  // namespace

// One set of counts for the whole process, zero at the start and kept between calls, since
// record_progress works with differences from the previous call.
DepthCounts& pass_depths() noexcept {
    static DepthCounts d;
    return d;
}

void record_progress(std::uint8_t* seg, const restore::PassProgress& p, DepthCounts& d) {
    // Each record is counted with 8 bytes on top of its own length, so a length of 100 adds 108; a
    // negative length counts as 0.
    const std::int32_t framed = 8 + std::max<std::int32_t>(p.record_length, 0);
    switch (p.record_type) {
    // A status record opens a new entry and is also part of its description, hence the fall
    // through to the byte count.
    case st::rec_status:
        L::entries.set(seg, L::entries.get(seg) + 1);
        [[fallthrough]];
    case st::rec_name:
    case st::rec_link:
    case st::rec_special:
        L::entry_bytes.set(seg, L::entry_bytes.get(seg) + framed);
        break;
    case st::rec_start_of_dump:
    case st::rec_start_of_block:
    case st::rec_data_header:
    case st::rec_end_of_block:
    case st::rec_end_of_dump:
        L::other_bytes.set(seg, L::other_bytes.get(seg) + framed);
        break;
    // Other record types add to neither byte sum, but the position and the counters below are
    // still updated.
    default:
        break;
    }
    L::position_path.set(seg, p.current);
    if (!p.counters) return;
    const restore::RestoreCounters& c = *p.counters;
    L::count_restored.set(seg, static_cast<std::int32_t>(c.entries));
    L::bytes_restored.set(seg, static_cast<double>(c.bytes_restored));
    // The last slot collects everything deeper: with 64 slots, a path at depth 70 is counted at
    // index 63.
    const std::size_t depth = std::min<std::size_t>(depth_of(p.current), d.countd.size() - 1);
    // The pass hands over running totals, so only the growth since the last call belongs to this
    // path's depth. With seen_files at 5 and a total of 6, one file is added. The seen values must
    // be brought up to date afterwards, or the same file would be counted again with the next
    // record.
    if (c.directories > d.seen_dirs) d.countd[depth] += static_cast<std::int32_t>(c.directories - d.seen_dirs);
    if (c.files > d.seen_files) d.countf[depth] += static_cast<std::int32_t>(c.files - d.seen_files);
    d.seen_dirs = c.directories;
    d.seen_files = c.files;
    // Already a total, so it is assigned and not added.
    d.nzfiles = static_cast<std::int32_t>(c.empty_files);
}

// Builds the operator's status text line by line from numbered messages; the order of the add
// calls is the order on the screen. It only reads the segment, so it can be called at any moment
// of the run.
std::string status_text(const std::uint8_t* seg, std::time_t now) {
    statsrv::TextLines out;
    out.add(52, {statsrv::ctime_text(now)});
    const std::int32_t volume_index = L::position_volume.get(seg);
    const std::int32_t tape_file = L::position_block.get(seg);
    if (L::device_is_tape.get(seg) == 1)
        out.add(53, {std::to_string(volume_index + 1), std::to_string(L::position_file.get(seg)), std::to_string(tape_file)});
    else
        out.add(54, {std::to_string(tape_file)});
    out.add(182, {L::directory.get(seg)});
    out.add(55, {L::position_path.get(seg)});
    out.add(183, {std::to_string(L::entries.get(seg))});
    out.add(56, {std::to_string(L::count_restored.get(seg))});
    const bool pretend = L::pretend.get(seg) == 1;
    // A pretend run shows 0 bytes written, whatever the restored count says, and the rate below
    // then rests on the bytes read alone.
    const double read = L::bytes_read.get(seg), written = pretend ? 0 : L::bytes_restored.get(seg);
    out.add(57, {dtoa(read)});
    out.add(58, {dtoa(written)});
    const std::int32_t elapsed = elapsed_since_start(seg, now);
    const std::int32_t wait = std::max(L::mount_wait.get(seg), 0);
    // Time spent waiting for volumes is not time the run could work in.
    const std::int32_t active = std::max(elapsed - wait, 1);
    // Whole bytes per second, shown per minute. With 70 seconds elapsed, 60 of them waiting, and
    // 1500 bytes read and written, the rate is 150 and the line shows 9000. Below one byte per
    // second the line is left out. The minimum of 1 on the active time prevents a division by
    // zero.
    const double rate = std::floor((read + written) / active);
    if (rate > 0) out.add(59, {dtoa(rate * 60)});
    // hms takes hundredths of a second. The product is formed in 64 bits and capped, since
    // 30000000 seconds would already exceed 32 bits.
    auto hundredths = [](std::int32_t s) { return static_cast<std::int32_t>(std::min<std::int64_t>(s * 100LL, 2147483647)); };
    out.add(184, {hms(hundredths(wait))});
    out.add(60, {hms(hundredths(elapsed))}, 3);
    out.add(185, {});
    // The volume index counts from 0 and is -1 before the first volume, when no current volume is
    // listed. The number is capped at 999 to fit three columns.
    if (volume_index + 1 > 0)
        out.add(186, {statsrv::col3(std::min(volume_index + 1, 999)), get(seg, L::run_status) == kStateMount ? "MOUNT     " : "ACTIVE    ",
                      L::device_path.get(seg)});
    const std::int32_t count = std::clamp(L::unit_count.get(seg), 0, static_cast<std::int32_t>(L::unit_max));
    // Lists the units after the current one. With index 0 and three units, these are rows 2 and 3;
    // with index -1 the loop still starts at unit 1.
    for (std::int32_t i = std::max(volume_index + 1, 1); i < count; ++i)
        out.add(186, {statsrv::col3(std::min(i + 1, 999)), "PREMOUNTED",
                      L::unit_device_name(layout::CBytes(seg, L::run_size), static_cast<std::size_t>(i))});
    return out.text();
}

// Fills the binary counterpart of status_text. The block is cleared first because some fields are
// set only under a condition: the tape position for tape devices and the written bytes for runs
// that are not pretending. Those fields must read 0 otherwise.
void make_status_block(const std::uint8_t* seg, std::time_t now, B::Block block) {
    std::uint8_t* b = block.data();
    std::memset(b, 0, block.size());
    b[B::run_state] = static_cast<std::uint8_t>(L::run_status.get(seg) & 0xff);
    const std::int32_t volume_index = L::position_volume.get(seg);
    if (L::device_is_tape.get(seg) == 1) {
        B::volume.set(b, volume_index + 1);
        B::tape_file.set(b, L::position_file.get(seg));
    }
    B::block.set(b, L::position_block.get(seg));
    std::string_view file = L::position_path.get(seg);
    // Drops the first character when a slash follows it, so "./usr/a" is sent as "/usr/a".
    if (file.size() > 1 && file[1] == '/') file.remove_prefix(1);
    B::current_file.set(b, file);
    B::looked_at2.set(b, L::entries.get(seg));
    B::directories.set(b, L::count_never_advanced.get(seg));
    B::looked_at.set(b, L::count_restored.get(seg));
    std::int32_t h = 0, l = 0;
    // The segment holds byte counts as doubles, while the block carries each as two 32-bit words.
    fp_to_hl(L::bytes_read.get(seg), h, l);
    B::read_millions.set(b, h);
    B::read_rest.set(b, l);
    if (L::pretend.get(seg) != 1) {
        fp_to_hl(L::bytes_restored.get(seg), h, l);
        B::written_millions.set(b, h);
        B::written_rest.set(b, l);
    }
    B::description_bytes.set(b, L::entry_bytes.get(seg));
    B::framing_bytes.set(b, L::other_bytes.get(seg));
    B::volume_wait.set(b, L::mount_wait.get(seg));
    B::elapsed.set(b, elapsed_since_start(seg, now));
    const std::int32_t count = std::clamp(L::unit_count.get(seg), 0, static_cast<std::int32_t>(L::unit_max));
    B::drives.set(b, count);
    for (std::int32_t i = 0; i < count; ++i) {
        // Units before the current volume are done and those after it are premounted. With three
        // units and index 1 the states are done, active, premounted; with index -1 all are
        // premounted.
        const std::int32_t state = i < volume_index ? B::kDriveDone : i == volume_index ? B::kDriveActive : B::kDrivePremounted;
        B::drive_states.field(static_cast<std::size_t>(i), I32{0}).set(b, state);
    }
    B::request_text.set(b, L::prompt.get(seg));
}

// Overlays the status on a record that already holds its other fields, which stay untouched. The
// block has to be made from the same segment just before, or the copied words and the ones set
// here would describe different moments.
void fill_job_record(std::uint8_t* rec, const std::uint8_t* seg, const std::uint8_t* block) {
    job::run_pid.set(rec, L::run_pid.get(seg));
    job::start_time.set(rec, L::start_time.get(seg));
    job::state.set(rec, L::run_status.get(seg));
    // {job record offset, status block offset}; a status block offset of 0
    // stands for a word the restore leaves 0.
    struct Copy {
        std::size_t to, from;
    };
    constexpr Copy copies[] = {{40, 8},    {44, 12},   {48, 16},   {52, 20},   {56, 284},  {60, 280},
                               {64, 288},  {68, 292},  {72, 296},  {76, 300},  {80, 304},  {84, 324},
                               {88, 328},  {92, 308},  {96, 312},  {100, 316}, {104, 320}};
    // Copied as raw four-byte words, so the values keep the byte order they have in the block.
    for (const Copy& c : copies) std::memcpy(rec + c.to, block + c.from, 4);
    job::expires.set(rec, L::start_time.get(seg) + job::kKeepSeconds);
    job::prompt.set(rec, L::prompt.get(seg));
}

void ldchgstat(std::uint8_t* seg, std::int32_t status) {
    if (!seg) return;
    const std::int32_t stored = L::run_status.get(seg);
    if (stored == status || stored == kStateCancelled || stored == kStateFailed) return;
    // Stored before the job record is touched, because update_job_record takes the status from the
    // segment and not from an argument.
    L::run_status.set(seg, status);
    if (L::menuresponse.get(seg) < 1) return;
    update_job_record(seg);
}

void intunitstat(std::uint8_t* seg) {
    L::unit_state_at(0).set(seg, L::unit_active);
    L::set_unit_device_name(layout::Bytes(seg, L::run_size), 0, L::device_path.get(seg));
    L::active_unit.set(seg, 0);
}

void upduntstat(std::uint8_t* seg, std::int32_t unit, std::string_view name) {
    if (unit <= 0 || unit >= static_cast<std::int32_t>(L::unit_max)) return;
    // The update goes ahead even when the semaphore cannot be taken; the flag then prevents
    // releasing a lock that is not held.
    const bool locked = lockit(kUnitSemaphore) == 0;
    const auto u = static_cast<std::size_t>(unit);
    L::unit_number_at(u).set(seg, unit);
    L::set_unit_device_name(layout::Bytes(seg, L::run_size), u, name);
    // Completing the old entry comes before activating the new one, so a call naming the unit that
    // is already active leaves it active.
    const std::int32_t active = L::active_unit.get(seg);
    if (active >= 0 && active < static_cast<std::int32_t>(L::unit_max))
        L::unit_state_at(static_cast<std::size_t>(active)).set(seg, L::unit_completed);
    L::unit_state_at(u).set(seg, L::unit_active);
    L::unit_count.set(seg, L::unit_count.get(seg) + 1);
    if (locked) unlockit(kUnitSemaphore);
}

void reset_stats(std::uint8_t* seg, int mode, std::int32_t savetape) {
    for (const I32* f : {&L::count_never_advanced, &L::count_restored, &L::entries, &L::mount_wait})
        f->set(seg, 0);
    // Clears by offset and stops just short of other_bytes. A field moved into this stretch of the
    // segment, or into the 16 bytes from mount_wait below, would be cleared along with it.
    std::memset(seg + L::bytes_read.off, 0, L::other_bytes.off - L::bytes_read.off);  // 25412 to 25447
    std::memset(seg + L::mount_wait.off, 0, 16);                                      // 25492 to 25507
    if (mode == 1) L::device_is_tape.set(seg, savetape);
}

// Returns the report as a list in printing order and leaves the output to the caller; the list is
// empty unless statistics were asked for.
std::vector<stats::ReportLine> dostat_lines(const std::uint8_t* seg, const DepthCounts& d) {
    std::vector<stats::ReportLine> out;
    if (L::report_statistics.get(seg) != 1) return out;
    out.push_back(line(22, 49, 2));
    out.push_back(line(23, 50, 2,
                       {dec(L::count_never_advanced.get(seg)), dec(L::entries.get(seg)), dec(L::count_restored.get(seg))}));
    out.push_back(line(174, 282, 2));
    // Depths are shown from 1, so index 0 becomes row 1. The table ends at the first depth with
    // neither directories nor files.
    for (std::size_t k = 0; k < d.countd.size(); ++k) {
        if (d.countd[k] == 0 && d.countf[k] == 0) break;
        out.push_back(line(175, 283, 1,
                           {right(static_cast<std::int32_t>(k + 1), 2), right(d.countd[k], 6), right(d.countf[k], 6)}));
    }
    out.push_back(stats::ReportLine{3, 0, kReportFlags, 283, 1, {""}});
    out.push_back(line(177, 281, 1, {dec(d.nzfiles)}));
    out.push_back(line(24, 51, 2,
                       {stats::dtos(L::bytes_read.get(seg)), stats::itos(L::entry_bytes.get(seg)),
                        stats::dtos(L::bytes_restored.get(seg)), stats::itos(L::other_bytes.get(seg))}));
    const std::int32_t wait = std::max(L::mount_wait.get(seg), 0);
    out.push_back(line(184, 284, 2, {hms(static_cast<std::int32_t>(std::min<std::int64_t>(wait * 100LL, 2147483647)))}));
    return out;
}

// Reports how often the engine and the reader had to wait, as a share of their takes. The heading
// appears even without the second segment.
std::vector<stats::ReportLine> dstat_lines(const std::uint8_t* seg, const std::uint8_t* sm2seg) {
    std::vector<stats::ReportLine> out;
    if (L::extra_stats.get(seg) != 1) return out;
    out.push_back(line(25, 56, 1, {}, dest::interactive_report));
    if (!sm2seg) return out;
    auto share = [](std::int32_t part, std::int32_t whole) {
        char b[64];
        // Starting with 100.0 keeps the arithmetic in floating point: 5 waits in 200 takes give
        // "2.500000". The callers make sure that the number of takes is above 0.
        std::snprintf(b, sizeof b, "%f", 100.0 * part / whole);
        return std::string(b);
    };
    const std::int32_t et = sm2::engine_takes.get(sm2seg), ew = sm2::engine_waits.get(sm2seg);
    if (et > 0) out.push_back(line(26, 57, 1, {dec(ew), dec(et), share(ew, et)}, dest::interactive_report));
    const std::int32_t rt = sm2::reader_takes.get(sm2seg), rwt = sm2::reader_waits.get(sm2seg);
    if (rt > 0) out.push_back(line(27, 58, 1, {dec(rwt), dec(rt), share(rwt, rt)}, dest::interactive_report));
    return out;
}

namespace {

// Set by attach_run and read by the server callbacks and quit_run, which take no segment argument
// of their own.
std::uint8_t* server_seg = nullptr;

void quit_run() {
    // Both signals are ignored first, so that a further one cannot interrupt the shutdown halfway.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    if (server_seg) {
        // Cancelled is stored before the engine is signalled. As it is final, a later ldchgstat
        // call from the engine's shutdown cannot replace it.
        ldchgstat(server_seg, kStateCancelled);
        const pid_t engine = L::engine_pid.get(server_seg);
        if (engine != 0) (void)signal_run_process(engine, SIGTERM);
    }
    // A plain exit: the engine reaps it as a worker that ended, not one
    // that was killed.
    std::fflush(nullptr);
    std::_Exit(0);
}

// Finds the run's segment, semaphores and message queue by the keys in sharedids, which rdshared
// has to load first. It returns false, after a report, as soon as one of them is missing.
bool attach_run() {
    (void)rdshared(0);
    ipc::Attached main = ipc::attach_key(this_process->sharedids[rw::sm1_key],
                                         static_cast<std::size_t>(this_process->sharedids[rw::sm1_size]));
    if (!main.addr) {
        kvl_syserr(dest::notice, ipc::attach_at::main_segment, 1, "shmget");
        return false;
    }
    server_seg = main.addr;
    kvl_set_segment(server_seg);
    const int sid = ipc::find_semaphores(this_process->sharedids[rw::sem_key], kRestoreSemaphores);
    const int q = ipc::find_queue(this_process->sharedids[rw::queue_key]);
    if (sid < 0 || q < 0) {
        kvl_syserr(dest::notice, sid < 0 ? ipc::attach_at::semaphores : ipc::attach_at::queue, 1,
                   sid < 0 ? "find semaphore" : "msgget");
        return false;
    }
    this_process->sem_id = sid;
    this_process->msgid = q;
    return true;
}

}  // namespace

// Returns 2 when the server cannot start and 1 when the run cannot be attached. Everything after
// attach_run relies on server_seg being set.
int qorlstatus_main(int argc, char** argv) {
    if (statsrv::start_server(argc, argv, false) < 0) return 2;
    set_output_flavour(restore_output_flavour());
    if (!attach_run()) return 1;
    statsrv::debug_wait(L::debug_status.get(server_seg) == 1);
    statsrv::Flavour f;
    f.dump_side = false;
    f.seg = server_seg;
    f.unit_count = L::unit_count;
    f.units = L::units;
    f.unit_semaphore = kUnitSemaphore;
    f.count_units = true;
    f.answer_awaited = L::prompt_waiting;
    f.date_format = L::dateformat_text;
    // The callbacks take the time at each call, so every answer is computed from the segment as it
    // stands then.
    f.status_text = [] { return status_text(server_seg, std::time(nullptr)); };
    f.status_block = [](B::Block b) { make_status_block(server_seg, std::time(nullptr), b); };
    f.quit = quit_run;
    f.unit_name = [](std::size_t i, std::string_view name) {
        L::set_unit_device_name(layout::Bytes(server_seg, L::run_size), i, name);
    };
    statsrv::serve(f);
}

}  // namespace qor::ld
