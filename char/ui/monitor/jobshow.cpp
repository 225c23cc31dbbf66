// The live status of one job: the engine is found through its contact file,
// asked for its status block every 5 seconds, answered through the Respond
// popup and stopped through Abort; without an engine the screen shows what
// the engine last stored in the job record, and an engine that is lost
// leaves its job failed.
#include "char/ui/monitor/jobshow.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <thread>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/ui/admin/admin.h"
#include "char/ui/monitor/monitor_text.h"
#include "char/widgets/helpview.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/numbers.h"
#include "db/client.h"
#include "db/protocol.h"

namespace qor::ui {
namespace {

namespace job = defs::jobrec;
namespace v3 = defs::jobrec::v3;
namespace B = bstat;
namespace schedrec = db::rec::scheduler;

// All of these are message numbers except the two help values, which are topic numbers passed to
// hlphelp through the Help button's client pointer.
constexpr int kBackupTitle = 249, kRestoreTitle = 289, kBackupHelp = 19, kRestoreHelp = 15;
constexpr int kRefreshButton = 700, kOkButton = 699, kRespondButton = 272, kVolumeButton = 273, kAbortButton = 276,
              kHelpButton = 2;
constexpr int kNoDatabase = 497, kNoJob = 613, kNoScheduler = 935, kAskAbortBackup = 447, kAskAbortRestore = 886,
              kNotStopped = 1700;
constexpr int kNoValue = 554;
// Code of the job switch record whose value is shown as the job's directory.
constexpr int kDirectorySwitch = 90;
// Privilege classes checked in open_status: the user needs execute right on the class as well as
// on the job itself.
constexpr int kBackupClass = 3, kRestoreClass = 4;
// A screen that shows a job without a running engine for longer than this
// looks whether the job's run can still be found.
constexpr std::time_t kNoEngineSeconds = 600;
// contact pauses one second between tries, so a failing contact holds the refresh up for at least
// five seconds.
constexpr int kContactTries = 6;

using V3 = std::array<std::uint8_t, v3::kSize>;

// Where each caption and its value stand: {caption, value label, row, column}.
struct Place {
    int caption;
    int value;  // a ValueLabel, or -1 for a caption alone
    int row, col, width;
};
// Columns of the two halves of the 80-column frame. A left caption takes columns 2 to 18 and its
// value starts at 20; a right value starts at 59 and its 19 columns end at 77.
constexpr int kLeft = 2, kLeftValue = 20, kRight = 41, kRightValue = 59;
// The table drives build_screen: each row makes a caption and, unless its value is -1, a value
// label stored under that index. A value without a row keeps a null label.
constexpr Place kPlaces[] = {
    {253, vl_status, 1, kLeft, 19},           {251, vl_run_id, 1, kRight, 19},
    {248, vl_owner, 2, kLeft, 19},            {252, vl_start, 2, kRight, 19},
    {250, vl_name, 3, kLeft, 57},             {259, vl_directory, 4, kLeft, 57},
    {260, vl_file_name, 5, kLeft, 57},        {254, -1, 7, kLeft, 0},
    {255, vl_volume, 8, kLeft, 19},           {261, vl_directories, 8, kRight, 19},
    {256, vl_file, 9, kLeft, 19},             {262, vl_files_accessed, 9, kRight, 19},
    {257, vl_block, 10, kLeft, 19},           {263, vl_files_dumped, 10, kRight, 19},
    {264, vl_bytes_read, 12, kLeft, 19},      {265, vl_bytes_written, 12, kRight, 19},
    {267, vl_file_system, 13, kLeft, 19},     {268, vl_internal, 13, kRight, 19},
    {269, vl_throughput, 14, kLeft, 19},      {266, vl_compression, 14, kRight, 19},
    {270, vl_dead_time, 15, kLeft, 19},       {271, vl_elapsed, 15, kRight, 19},
};

std::uint8_t state_of(const StatusScreen& s) { return s.image[B::run_state]; }

// Ignores a value that has no label, so update code need not know which rows the screen left out.
// Kind 2 passes a text pointer, where kind 1 passes a message number.
void set_value(StatusScreen& s, int which, const std::string& text) {
    if (Label* l = s.values[static_cast<std::size_t>(which)])
        kvlChangeLabel(l, 2, reinterpret_cast<std::intptr_t>(text.c_str()));
}

// Reads the version of the job record that holds state, run id and progress figures. Returns the
// database status, and r is of use only on ICC_OK.
int read_v3(const StatusScreen& s, V3& r) {
    return db::first_record(s.db, job::kType, v3::kVersion, job::kIdIndex, defs::key_of({s.job_id}), false, r);
}

// A switch that is absent, one that can't be read and one with an empty value all come back as an
// empty string.
std::string switch_value(int db, std::int32_t job_id, std::int32_t code) {
    std::array<std::uint8_t, db::rec::jobswitch::kSize> r{};
    if (db::first_record(db, db::rec::jobswitch::kType, db::rec::jobswitch::kVersion, db::rec::jobswitch::kIndex,
                         defs::key_of({job_id, code}), false, r) != db::ICC_OK)
        return {};
    return std::string(db::rec::jobswitch::value.get(r.data()));
}

// The scheduler has one fixed key; the record is read here for the host its runs live on.
int read_scheduler(int db, std::array<std::uint8_t, schedrec::kSize>& r) {
    return db::first_record(db, schedrec::kType, schedrec::kVersion, schedrec::kIndex, defs::key_of({schedrec::kKey}), false, r);
}

// The status image as the engine last stored it in the job record.
void image_from_record(StatusScreen& s, const V3& r) {
    auto& im = s.image;
    // Cleared first, so that fields the job record doesn't carry show as zero or empty and not as
    // the engine's last live figures.
    im.fill(0);
    auto word = [&](int n) { return layout::get_i32(r.data() + 4 * n); };
    auto put = [&](int n, std::int32_t v) { layout::put_i32(im.data() + 4 * n, v); };
    // The record keeps the same figures in another word order: image words 2 to 5 come from record
    // words 4 to 7. The lines below move the rest, and words 70 and 71 change places on the way.
    for (int w = 2; w <= 5; ++w) put(w, word(w + 2));
    put(70, word(9));
    put(71, word(8));
    for (int w = 72; w <= 76; ++w) put(w, word(w - 62));
    put(81, word(15));
    put(82, word(16));
    for (int w = 77; w <= 80; ++w) put(w, word(w - 60));
    B::request_text.set(im.data(), v3::request_text.get(r.data()));
    // The state is one byte in the image; the known states end at 127, so they fit.
    im[B::run_state] = static_cast<std::uint8_t>(v3::state.get(r.data()));
}

// The engine is lost: the job is failed unless its engine ended it, or its
// front end still lives here (it records the end itself).
void engine_lost(StatusScreen& s) {
    // Dropped before anything else, so that the line is given up even when the record can't be
    // read. In that case the image keeps its last contents.
    s.link.drop();
    V3 r{};
    if (read_v3(s, r) != db::ICC_OK) return;
    // The record is read afresh just before this test, so an end the engine has already stored,
    // such as completed or cancelled, isn't overwritten with failed.
    if (!final_state(v3::state.get(r.data())) && !front_end_alive_here(s.place)) {
        v3::state.set(r.data(), kStateFailed);
        const auto key = defs::key_of({s.job_id});
        (void)kvldb_modify_record(s.db, job::kType, v3::kVersion, job::kIdIndex, key.data(), 4, r.data(),
                                  static_cast<int>(r.size()));
    }
    // Built from the local copy that was just changed, so this same refresh already shows the
    // failed state and withdraws Respond and Abort.
    image_from_record(s, r);
}

// Looks for the running engine of the job and fills in the run id, start and directory on the way.
// It returns without a link when the job is queued or ended, when a record can't be read, or when
// no try succeeds; refresh_status then falls back on the job record.
void contact(StatusScreen& s) {
    V3 r{};
    if (read_v3(s, r) != db::ICC_OK) {
        s.link.agent = s.link.queue = kNoLink;
        return;
    }
    const std::int32_t state = v3::state.get(r.data());
    const bool queued = state == kStateQueued || state == kStateQueuedLater;
    // A job's start shows once it has one, whether or not its run is
    // still there to be asked; a queued job's word is when it is to start.
    if (!queued && v3::start_time.get(r.data()) > 0)
        set_value(s, vl_start, kvlstrftime(defs::dateorder.c_str(), v3::start_time.get(r.data())));
    // A backup without a start time has no run to ask yet. A restore goes on even with a start
    // time of 0.
    if (final_state(state) || queued || (!s.restore && v3::start_time.get(r.data()) == 0)) return;
    s.run_id = v3::run_id.get(r.data());
    set_value(s, vl_run_id, std::to_string(s.run_id));
    s.directory = switch_value(s.db, s.job_id, kDirectorySwitch);
    set_value(s, vl_directory, s.directory);
    std::array<std::uint8_t, schedrec::kSize> sched{};
    if (int icc = read_scheduler(s.db, sched); icc != db::ICC_OK) {
        // Said once: the contact is tried again at every refresh.
        if (!s.told_no_scheduler) {
            s.told_no_scheduler = true;
            msgsetarg(0, std::to_string(icc));
            msgshowerror(s.values[vl_run_id], kvlmessages, kNoScheduler, msgargs);
        }
        return;
    }
    // given_up and engine_lost work from this same place, so it is filled in before the first try
    // and stays filled when all tries fail.
    s.place.run_id = s.run_id;
    // A preview runs on this host, not on the scheduler's, so its host is left empty.
    s.place.scheduler_host = s.preview ? std::string() : std::string(schedrec::host.get(sched.data()));
    for (int t = 0; t < kContactTries; ++t) {
        if (t > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        if (s.link.try_contact(s.place)) return;
    }
    s.link.drop();
}

// Writes the labels from the image alone, whether it came from the engine or from the job record,
// so both sources must leave it in host order.
void update_labels(StatusScreen& s) {
    const auto* im = s.image.data();
    const int msg = screen_state_message(state_of(s), s.restore);
    if (msg >= 0) set_value(s, vl_status, screen_text(msg));
    // While the run id is still -1, the label keeps the placeholder text that build_screen gave
    // it.
    if (s.run_id != -1) set_value(s, vl_run_id, std::to_string(s.run_id));
    set_value(s, vl_volume, std::to_string(B::volume.get(im)));
    set_value(s, vl_file, std::to_string(B::tape_file.get(im)));
    set_value(s, vl_block, std::to_string(B::block.get(im)));
    set_value(s, vl_file_name, std::string(B::current_file.get(im)));
    set_value(s, vl_files_accessed, std::to_string(B::looked_at2.get(im)));
    set_value(s, vl_directories, std::to_string(B::directories.get(im)));
    set_value(s, vl_files_dumped, std::to_string(B::looked_at.get(im)));
    // Byte totals arrive as two fields, which hl_to_fp joins into one double; the compression
    // figure below needs this value as well.
    const double read = hl_to_fp(B::read_millions.get(im), B::read_rest.get(im));
    set_value(s, vl_bytes_read, size_with_unit(read));
    set_value(s, vl_bytes_written, size_with_unit(hl_to_fp(B::written_millions.get(im), B::written_rest.get(im))));
    set_value(s, vl_file_system, size_with_unit(B::description_bytes.get(im)));
    set_value(s, vl_internal, size_with_unit(B::framing_bytes.get(im)));
    // The backup screen takes its throughput over the whole elapsed time.
    const std::int32_t dead = s.restore ? B::volume_wait.get(im) : 0, elapsed = B::elapsed.get(im);
    // With 600 seconds elapsed and 120 of them waiting, a restore is divided by 480 seconds, a
    // backup by the full 600.
    set_value(s, vl_throughput, throughput_text(read, elapsed, dead));
    if (!s.restore)
        set_value(s, vl_compression, compression_text(hl_to_fp(B::saved_millions.get(im), B::saved_rest.get(im)), read));
    set_value(s, vl_dead_time, clock_text(dead));
    set_value(s, vl_elapsed, clock_text(elapsed));
}

// Only an engine that runs can take an answer: not one that has not
// started, nor one whose job has ended.
bool respond_offered(const StatusScreen& s) {
    // State 2, for example, gets the button, while 0, 1, 12 and 13 don't. State 14 gets it on a
    // backup screen but not on a restore screen. The state comes from the image, so update that
    // before asking.
    const int st = state_of(s);
    return s.may_respond && st != 0 && st != 1 && st != kStateQueued && st != kStateQueuedLater &&
           !(s.restore && st == kStateWaiting) && !final_state(st);
}

bool abort_offered(const StatusScreen& s) {
    // The run id starts at -1, so there is no Abort until a run is known. Ids of 1 and below are
    // refused because a signal sent to them would not reach one ordinary process: 1 is init, and 0
    // or less addresses groups.
    return s.may_respond && s.run_id > 1 && !final_state(state_of(s));
}

void on_refresh(Widget*, void* client, void*) { refresh_status(client); }
// Declared ahead because buttons() takes its address before the definition.
void on_ok(Widget*, void* client, void*);
void on_respond(Widget* w, void* client, void*) {
    auto& s = *static_cast<StatusScreen*>(client);
    // refresh_status is handed over as the closing step, so the screen asks the engine anew as
    // soon as the popup is gone.
    dumprespond(w, s, refresh_status, &s);
}
void on_volume(Widget* w, void*, void*) { kvlNotImplemented(w, "VOLUME"); }
void on_abort(Widget* w, void* client, void*);

// Built anew at every refresh, since Respond and Abort come and go with the state. That moves the
// buttons behind them: Abort is at index 4 with Respond present and at 3 without it. The items
// point to s, which must outlive the bar.
std::vector<BarItemDesc> buttons(StatusScreen& s) {
    std::vector<BarItemDesc> b;
    b.push_back({kRefreshButton, nullptr, &s, on_refresh, 1, 0, 0});
    b.push_back({kOkButton, nullptr, &s, on_ok, 0, 0, 0});
    if (respond_offered(s)) b.push_back({kRespondButton, nullptr, &s, on_respond, 0, 0, 0});
    b.push_back({kVolumeButton, nullptr, &s, on_volume, 0, 0, 0});
    if (abort_offered(s)) b.push_back({kAbortButton, nullptr, &s, on_abort, 0, 0, 0});
    const int topic = s.restore ? kRestoreHelp : kBackupHelp;
    // The topic number itself travels in the client pointer; it must not be dereferenced.
    b.push_back({kHelpButton, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(topic)), hlphelp, 0, 0, 0});
    return b;
}

// The job's run can no longer be found after the screen has shown it so
// long without an engine; a job that names no run is waiting for one.
bool given_up(const StatusScreen& s, const V3& r) {
    // The limit itself still counts as waiting: 600 seconds after opening the answer is false, at
    // 601 the run is looked up. An ended job is never given up.
    if (std::time(nullptr) - s.opened <= kNoEngineSeconds || final_state(v3::state.get(r.data()))) return false;
    // A copy with the run id from the record, because contact may have returned before it set the
    // one in s.place.
    ContactPlace where = s.place;
    where.run_id = v3::run_id.get(r.data());
    return run_gone(where);
}

// Reads everything again instead of relying on what on_abort saw: the job may have ended or got
// another run while the question stood open. stop_run reports its own failure, so its result is
// dropped, and the screen learns of the end at a later refresh.
void abort_confirmed(Widget*, void* client, void*) {
    auto& s = *static_cast<StatusScreen*>(client);
    std::array<std::uint8_t, schedrec::kSize> sched{};
    V3 r{};
    // The signal goes to this job's own run only, while it runs.
    if (!s.may_respond || read_scheduler(s.db, sched) != db::ICC_OK || read_v3(s, r) != db::ICC_OK ||
        v3::run_id.get(r.data()) != s.run_id || s.run_id <= 1 || final_state(v3::state.get(r.data())))
        return;
    (void)stop_run(s.frame, std::string(schedrec::host.get(sched.data())), s.run_id);
}

// Nothing was changed before the question was asked, so there is nothing to undo.
void abort_cancelled(Widget*, void*, void*) {}

void on_abort(Widget* w, void* client, void*) {
    auto& s = *static_cast<StatusScreen*>(client);
    std::array<std::uint8_t, schedrec::kSize> sched{};
    // Read only to report an unreachable scheduler before the user is asked; abort_confirmed reads
    // the host again when it sends the signal.
    if (int icc = read_scheduler(s.db, sched); icc != db::ICC_OK) {
        msgsetarg(0, std::to_string(icc));
        msgshowerror(w, kvlmessages, kNoScheduler, msgargs);
        return;
    }
    msgsetarg(0, std::to_string(s.run_id));
    msgshowwarning(w, kvlmessages, s.restore ? kAskAbortRestore : kAskAbortBackup, msgargs, abort_confirmed,
                   abort_cancelled, &s, &s);
}

// The frame's destroy callback: the opener's refresh runs once and is
// armed again.
void run_caller_refresh(Widget*, void* client, void*) {
    // The client is the caller member of the StatusScreen, so the screen object must still exist
    // when the frame is destroyed.
    auto& c = *static_cast<BackgroundRefresh*>(client);
    if (!c.proc) return;
    c.proc(c.client);
    kvlAddBackgroundProc(c.proc, c.client, c.period);
}

void on_ok(Widget*, void* client, void*) {
    // The order matters up to the last step: the line and the database go first, then the own
    // refresh, then the frame, then the object.
    auto* s = static_cast<StatusScreen*>(client);
    s->link.drop();
    (void)kvldb_close(s->db);
    // Disarmed before the frame is destroyed: its destroy callback may arm the opener's refresh,
    // and clearing afterwards would take that away again.
    kvlAddBackgroundProc(nullptr, nullptr, 0);
    (void)kvlDestroyWidget(s->frame);
    // Last, because the destroy callback still reads s->caller.
    delete s;
}

void build_screen(StatusScreen& s, const std::uint8_t* v1) {
    s.frame = kvlCreateFrame(s.restore ? kRestoreTitle : kBackupTitle, 23, 80, 1, 0, 2);
    for (const Place& p : kPlaces) {
        // A restore has no compression row. Its label pointer stays null, and set_value passes
        // over it.
        if (p.value == vl_compression && s.restore) continue;
        (void)kvlCreateLabel(s.frame, 1, p.caption, 0, 0, 0, 0, p.row, p.col, p.value < 0 ? 38 : 17, 1, true);
        if (p.value < 0) continue;
        s.values[static_cast<std::size_t>(p.value)] = kvlCreateLabel(
            s.frame, 2, reinterpret_cast<std::intptr_t>(""), 0, 0, 0, 0, p.row,
            p.col == kLeft ? kLeftValue : kRightValue, p.width, 1, true);
    }
    set_value(s, vl_run_id, screen_text(kNoValue));
    set_value(s, vl_owner, std::string(job::owner.get(v1)));
    set_value(s, vl_name, std::string(job::name.get(v1)));
    // The restore screen leaves the start empty until contact finds a start time above 0 in the
    // job record.
    if (!s.restore) set_value(s, vl_start, kvlstrftime(defs::dateorder.c_str(), job::start_time.get(v1)));
    set_value(s, vl_directory, s.directory);
    // The image is still all zero and the run id -1 here, so the first bar has neither Respond nor
    // Abort; the first refresh adds them.
    const auto items = buttons(s);
    s.bar = kvlCreateBar(s.frame, items.data(), static_cast<int>(items.size()));
}

// A screen that does not open gives its opener's refresh back at once.
void resume_caller(const BackgroundRefresh* refresh) {
    if (refresh && refresh->proc) kvlAddBackgroundProc(refresh->proc, refresh->client, refresh->period);
}

void open_status(Widget* parent, std::int32_t job_id, bool restore, const BackgroundRefresh* refresh,
                 const DestroyRecord* on_close) {
    // Owned by the screen from here on: on_ok deletes it, and so does each failing path below.
    auto* s = new StatusScreen;
    s->restore = restore;
    // An id of -42 opens job 42 as a preview on the backup screen. On the restore screen only the
    // sign is dropped.
    s->preview = !restore && job_id < 0;
    s->job_id = job_id < 0 ? -job_id : job_id;
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &s->db); icc != 0) {
        msgsetarg(0, std::to_string(icc));
        msgshowerror(parent, kvlmessages, kNoDatabase, msgargs);
        delete s;
        // The opener's refresh would otherwise be armed again only by the destroy callback of a
        // frame, and no frame exists yet.
        resume_caller(refresh);
        return;
    }
    std::array<std::uint8_t, job::kSize> v1{};
    if (int icc = db::first_record(s->db, job::kType, job::kVersion, job::kIdIndex, defs::key_of({s->job_id}), false,
                                   v1);
        icc != db::ICC_OK) {
        msgsetarg(0, std::to_string(icc));
        msgshowerror(parent, kvlmessages, kNoJob, msgargs);
        (void)kvldb_close(s->db);
        delete s;
        resume_caller(refresh);
        return;
    }
    const auto* r = v1.data();
    // Both checks must pass: execute right on this job by its owner, group and mode, and execute
    // right on the backup or restore class. Without them the screen only shows the job, with no
    // Respond or Abort.
    const int mode = defs::permission_mode(job::perm_owner.get(r), job::perm_group.get(r), job::perm_other.get(r));
    s->may_respond = defs::kvl_have_priv(mode, job::owner.get(r), job::group.get(r), defs::kExecute) &&
                     class_have_priv(defs::glob_admin.data(), restore ? kRestoreClass : kBackupClass, defs::kExecute);
    // getpwnam gives null for a name without an account here; job_owner then keeps its default.
    if (const passwd* pw = ::getpwnam(std::string(job::owner.get(r)).c_str())) s->place.job_owner = pw->pw_uid;
    s->directory = switch_value(s->db, s->job_id, kDirectorySwitch);
    if (refresh) s->caller = *refresh;
    if (on_close) s->on_close = *on_close;
    build_screen(*s, r);
    // The two closings exclude each other: with a refresh procedure the destroy record isn't
    // added. The callback gets the copy in s, so the caller's structure may go out of scope.
    if (refresh && refresh->proc)
        kvlAddCallback(s->frame, cr_destroy, run_caller_refresh, &s->caller);
    else
        add_destroy_record(s->frame, on_close);
    if (kvlRealizeWidget(s->frame) != 0) {
        (void)kvldb_close(s->db);
        (void)kvlDestroyWidget(s->frame);
        delete s;
        return;
    }
    // Set before the first refresh. With its initial 0, given_up would see far more than 600
    // seconds and look for the run at once.
    s->opened = std::time(nullptr);
    refresh_status(s);
}

}  // namespace

bool stop_run(Widget* parent, const std::string& host, std::int32_t run_id) {
    // 0 means the signal was delivered, and two special values stand for trouble with the agent.
    // Any other value is taken as an errno number and worded by strerror.
    const int status = kvlRemoteSig(host, run_id, SIGTERM);
    if (status == 0) return true;
    msgsetarg(0, std::to_string(run_id));
    msgsetarg(1, host);
    msgsetarg(2, status == kNoAgent    ? std::string("no agent answers there")
                 : status == kNoAnswer ? std::string("the agent did not answer")
                                       : std::string(std::strerror(status)));
    msgshowerror(parent, kvlmessages, kNotStopped, msgargs);
    return false;
}

void refresh_status(void* screen) {
    auto& s = *static_cast<StatusScreen*>(screen);
    // Disarmed for the length of the work and armed again as the last step, so no further refresh
    // is due while contact is still trying.
    kvlAddBackgroundProc(nullptr, nullptr, 0);
    if (!s.link.tried()) contact(s);
    // Asked a second time because contact may just have made the link. Only without one is the job
    // record used, and if that can't be read the image stays as it was.
    if (!s.link.tried()) {
        V3 r{};
        if (read_v3(s, r) == db::ICC_OK) {
            if (given_up(s, r)) engine_lost(s);
            else image_from_record(s, r);
        }
    } else if (auto reply = s.link.ask("BINARYSTATUS", B::kSize); reply && reply->size() == B::kSize) {
        // Copied only after the size was found to be exact. The block is then flipped in place to
        // host order, which the field readers expect.
        std::memcpy(s.image.data(), reply->data(), B::kSize);
        kvlFlipBstat(s.image);
        // A block whose zero field isn't 0 is not taken as a status; the engine counts as lost,
        // and the image is replaced from the job record.
        if (B::zero.get(s.image.data()) != 0) engine_lost(s);
    } else {
        // One missing or wrongly sized reply is enough: it isn't asked again here, and engine_lost
        // may mark the job failed.
        engine_lost(s);
    }
    update_labels(s);
    // The highlight stays on the button it was on, which may have moved.
    const int was = s.bar->highlight;
    // The text is copied because kvlChangeBar replaces the items. It identifies the button by its
    // words, since its index may change.
    const std::string on = was >= 0 && was < static_cast<int>(s.bar->items.size()) ? s.bar->items[was].text : "";
    const auto items = buttons(s);
    kvlChangeBar(s.bar, items.data(), static_cast<int>(items.size()));
    if (was >= 0) {
        // The first button, Refresh, takes the highlight when the former one is gone, such as
        // Respond after the job has ended.
        s.bar->highlight = 0;
        for (int i = 0; i < static_cast<int>(s.bar->items.size()); ++i)
            if (s.bar->items[static_cast<std::size_t>(i)].text == on) s.bar->highlight = i;
        kvlDrawBar(s.bar);
    }
    kvlAddBackgroundProc(refresh_status, &s, kRefreshSeconds);
}

void kvldumpshow(Widget* parent, std::int32_t job_id, const BackgroundRefresh* refresh,
                 const DestroyRecord* on_close) {
    open_status(parent, job_id, false, refresh, on_close);
}

void kvlloadshow(Widget* parent, std::int32_t job_id, const BackgroundRefresh* refresh) {
    // A restore screen has no destroy record of its own; only the opener's refresh can follow its
    // closing.
    open_status(parent, job_id, true, refresh, nullptr);
}

}  // namespace qor::ui
