// The volume labelling screen.  The labeller is a child of this program: its
// main segment is attached (for writing: the screen clears the prompt it
// has answered) and its queue takes the screen's continue answer.  A volume
// record written here is removed again whenever the labelling does not end
// well, so a failed labelling leaves no volume behind.
#include "char/ui/admin/labelling.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/texts.h"
#include "char/launch/cmdline.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runobjects.h"
#include "common/runqueue.h"
#include "db/protocol.h"
#include "engine/stacker.h"

namespace qor::ui {

namespace vol = db::rec::vol;
namespace pool = db::rec::pool;
namespace dev = db::rec::device;

namespace {

// Numbers of the catalogue messages that the labels on the frame show. status_text, the title and
// the error lines pass them on, so the screen's wording is not in this code.
constexpr int kTitle = 678, kDeviceLine = 677, kStarting = 679, kIdle = 278, kActive = 279, kAwaiting = 282,
              kCompleted = 283, kWithErrors = 1117, kSlotLine = 1000, kLeaveInventory = 1011, kSlotFailed = 1032;
constexpr int kNoDatabase = 497, kNoDevice = 498, kNotWritten = 499, kNoContact = 680, kNotSent = 682,
              kUnsuccessful = 684, kPoolUnreadable = 658, kKnownVolume = 681;
constexpr int kOk = 9, kCancel = 13, kHelp = 2, kRefresh = 700, kAbort = 276, kContinue = 324, kQuitAbort = 1;
constexpr int kHelpWaiting = 49, kHelpRunning = 50, kHelpDone = 51, kHelpAnswer = 52;
constexpr int kContinueWord = 101;
// The contact is tried once a second and the run state is read every two seconds. kTermWait is in
// seconds too, and the screen stands still while kvltermproc waits that long.
constexpr int kPollSeconds = 2, kContactTries = 66, kDeleteTries = 30, kTermWait = 90;
// The prompt labels take rows 3 to 9 of the 13-row frame, so a larger count also needs a taller
// frame.
constexpr int kPromptLines = 7;

// The labeller's main segment as the screen reads it.
namespace seg {
// Byte offsets into a segment that another program lays out. They must match the labeller's own
// layout, since nothing here checks more than the segment's size.
inline constexpr layout::Field<std::int32_t> run_state{45384};
inline constexpr layout::Text prompt{45388, 512};
inline constexpr layout::Field<std::int32_t> header_word{45936};
inline constexpr layout::Text pool{45956, 32}, volume{45988, 32};
inline constexpr layout::Field<std::int32_t> carries_label{46084};
// The end of the last field read. try_contact refuses a smaller segment, so none of the reads
// above can run past the attached memory.
inline constexpr std::size_t kReadSize = carries_label.end();
}  // namespace seg

// Run states of the labeller.
enum : std::int32_t {
    // Order matters here: states 4 to 6 are tested as a range, and fail takes a state from
    // st_cancelled (124) up as a labeller that has finished by itself.
    st_idle = 0, st_active = 1, st_mount = 2, st_mount2 = 3, st_question = 4, st_question_last = 6,
    st_answer = 10, st_answer2 = 11, st_cancelled = 124, st_skipped = 125, st_failed = 126, st_done = 127
};


}  // namespace

// The state of one open screen. kvlvollabel allocates it, each callback gets it as its client
// pointer, and close_screen deletes it. After a call that can end in close_screen, such as fail,
// abort_with or next_slot, the pointer must not be used again.
struct Labelling {
    std::shared_ptr<LabelBatch> batch;
    Widget* opener = nullptr;
    int db = -1;
    std::array<std::uint8_t, dev::kSize> device{};
    Frame* frame = nullptr;
    Label *title = nullptr, *status = nullptr, *counter = nullptr;
    std::array<Label*, kPromptLines> prompt{};
    List* errors = nullptr;
    std::vector<std::string> error_lines;
    ListEntry* entries = nullptr;
    pid_t pid = -1;
    ipc::Owned segment{ipc::Kind::segment};
    // Below 0 means the labeller has not been reached yet, and poll_labeller then tries the
    // contact before it looks at the run state.
    int queue = -1;
    int contact_tries = 0;
    std::int32_t volume_id = -1;  // the record written for the volume being labelled
    int slot_index = -1;          // inventory: the slot being labelled
    int labelled = 0;
    bool leaving = false;  // inventory: the first Cancel was pressed
    bool polling = false;
};

namespace {

void poll_labeller(void* client);
// Refresh does the same look as the timer. poll_labeller drops the pending look first, so pressing
// the button does not pile up a second one.
void kvlvollabelstatusRe(Widget*, void* client, void*) { poll_labeller(client); }

bool is_changer(const std::uint8_t* d) { return dev::changer_kind.get(d) != dev::kNoChanger; }

void set_bar(Labelling* c, std::initializer_list<BarItemDesc> items) {
    kvlChangeBar(c->frame->bar, items.begin(), static_cast<int>(items.size()));
}

void status_text(Labelling* c, int message) {
    kvlFrameRealize(c->frame, c->status);
    kvlChangeLabel(c->status, 1, message);
}

void hide_prompt(Labelling* c) {
    for (Label* l : c->prompt) kvlFrameUnrealize(c->frame, l);
}

void show_prompt(Labelling* c) {
    // Without an attached segment the text is empty and the labels are shown blank.
    const std::string text = c->segment.addr() ? seg::prompt.str(c->segment.addr()) : std::string();
    std::size_t from = 0;
    for (Label* l : c->prompt) {
        // Cuts the prompt at its newlines, one piece per label. "a\nb" gives "a", then "b" with
        // `from` set to the text's size, and the other five labels become empty. Lines after the
        // seventh are not shown.
        const std::size_t nl = text.find('\n', from);
        const std::string line = from < text.size() ? text.substr(from, nl == std::string::npos ? nl : nl - from) : "";
        from = nl == std::string::npos ? text.size() : nl + 1;
        kvlChangeLabel(l, 2, reinterpret_cast<std::intptr_t>(line.c_str()));
        kvlFrameRealize(c->frame, l);
    }
}

void stop_polling(Labelling* c) {
    // The flag limits this to a procedure that poll_every has set, so a screen that is not polling
    // leaves the program's background procedure alone.
    if (c->polling) kvlAddBackgroundProc(nullptr, nullptr, 0);
    c->polling = false;
}

void poll_every(Labelling* c, int seconds) {
    c->polling = true;
    kvlAddBackgroundProc(poll_labeller, c, seconds);
}

// Collects each ended child of the program, not just the labeller. A later waitpid for one of
// those pids then returns -1, which labeller_gone and kvltermproc have to cope with.
void reap_children() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The new volume's record goes, tried until it is gone (at most 30 times).
void delete_new_volume(Labelling* c) {
    // No record is pending: either none was written or labelled_one has let it stay.
    if (c->volume_id < 1) return;
    const auto key = defs::key_of({c->volume_id});
    for (int i = 0; i < kDeleteTries; ++i) {
        const int icc = kvldb_delete_record(c->db, vol::kType, vol::kVersion, vol::kIdIndex, key.data(),
                                            static_cast<int>(key.size()));
        // A record that is already absent counts as deleted; other statuses are tried again at
        // once, without a pause.
        if (icc == db::ICC_OK || icc == db::ICC_NOTFOUND) break;
    }
    // Forgetting the id makes a second call harmless, for instance an abort that follows a failed
    // slot.
    c->volume_id = -1;
}

void log_label_line(const std::string& text) {
    // The line is put together first and written with one call on a descriptor opened for
    // appending, so that lines from several processes do not mix.
    const std::string line =
        kvlstrftime("%m/%d/%y  %X", static_cast<std::int32_t>(std::time(nullptr))) + ": " + text + "\n";
    const int fd = ::open(kvlDirPath("log/label.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Logging is best effort: when the file cannot be opened the line is dropped and labelling
    // goes on.
    if (fd < 0) return;
    (void)::write(fd, line.data(), line.size());
    ::close(fd);
}

void close_screen(Labelling* c) {
    // Must come first: a look still pending would call poll_labeller with the deleted state.
    stop_polling(c);
    // Just an inventory batch has an error list; for a single volume the pointer is null.
    if (c->errors) kvlFreeListStruc(c->errors);
    c->entries = nullptr;
    (void)kvlDestroyWidget(c->frame);
    (void)c->segment.release();
    if (c->db >= 0) (void)kvldb_close(c->db);
    // A copy of the shared pointer keeps the batch alive past the delete, because its `closed`
    // function runs last, when widgets, segment and connection are gone.
    const std::shared_ptr<LabelBatch> batch = c->batch;
    delete c;
    reap_children();
    if (batch->closed) batch->closed();
}

void kvlvollabelcancel(Widget*, void* client, void*) {
    auto* c = static_cast<Labelling*>(client);
    stop_polling(c);
    // A single volume closes at the first press. For an inventory batch the OK set below calls
    // this function again, and with `leaving` set that second press closes the screen.
    if (c->batch->inventory && !c->leaving) {
        // The first Cancel of an inventory batch says what is left and
        // waits for a second one.
        c->leaving = true;
        kvlChangeLabel(c->title, 1, kLeaveInventory);
        kvlFrameUnrealize(c->frame, c->status);
        set_bar(c, {{kOk, nullptr, c, kvlvollabelcancel, 1, 0, 0}});
        return;
    }
    close_screen(c);
}

void kvlvollabelabort(Widget*, void* client, void*) {
    auto* c = static_cast<Labelling*>(client);
    stop_polling(c);
    // The test keeps pid -1 (no labeller, or a failed fork) away from kill, which would take it as
    // every process it may signal, and 0 as the own process group.
    if (c->pid > 1) (void)::kill(c->pid, SIGTERM);
    // Has to run before close_screen, which closes the connection the delete needs.
    delete_new_volume(c);
    c->leaving = true;
    close_screen(c);
}

// Abort with an error box over the screen's opener.
void abort_with(Labelling* c, int message, std::initializer_list<std::string> args) {
    // Chosen before the abort, because kvlvollabelabort deletes `c`. The box comes up after the
    // screen has gone and so needs a parent that outlives it.
    Widget* parent = c->batch->name_entry ? c->batch->name_entry : c->opener;
    int i = 0;
    for (const auto& a : args) msgsetarg(i++, a.substr(0, 59));
    kvlvollabelabort(c->frame, c, nullptr);
    msgshowerror(parent, kvlmessages, message, msgargs);
}

void add_error_line(Labelling* c, int message, const std::string& arg) {
    msgsetarg(0, arg);
    // The entries are given pointers into these strings, and a growing vector can move them. That
    // is why the whole list is built again for each new line instead of adding one entry.
    c->error_lines.push_back(msgretrievemessage(kvlmessages, message, nullptr, msgargs));
    kvlFreeListStruc(c->errors);
    c->entries = kvlNewListStruc(static_cast<int>(c->error_lines.size()));
    for (std::size_t i = 0; i < c->error_lines.size(); ++i)
        kvlListAddEntry(c->entries, static_cast<int>(i), 0, 0, 2, 1,
                        {{reinterpret_cast<std::intptr_t>(c->error_lines[i].c_str()), lp_column}});
    kvlListChangeDisplay(c->errors, static_cast<int>(c->error_lines.size()), -1, nullptr, c->entries, nullptr,
                         nullptr, -1);
}

// Inventory mode: the labeller is ended, the record removed and the next
// slot taken.
void next_slot(Labelling* c) {
    (void)c->segment.release();
    // Cleared so that the next volume looks for its own labeller and does not send to the queue of
    // the one that ended.
    c->queue = -1;
    c->pid = -1;
    reap_children();
    // Starts the next marked slot, or closes the screen and deletes `c` when none is left, so
    // callers return straight after next_slot.
    kvlvollabelok(c->frame, c, nullptr);
}

void fail(Labelling* c, int message, std::initializer_list<std::string> args = {}) {
    stop_polling(c);
    // A single volume ends here with a box and a closed screen. An inventory batch notes the slot
    // in its error list and carries on with the next one.
    if (!c->batch->inventory) {
        abort_with(c, message, args);
        return;
    }
    add_error_line(c, kSlotFailed, std::to_string(c->slot_index + 1));
    // Read now, since next_slot gives the segment up. With no segment the state counts as failed,
    // which keeps the log line below from being written for a labeller that was never reached.
    const std::int32_t state = c->segment.addr() ? seg::run_state.get(c->segment.addr()) : st_failed;
    // The low bits of 15 ask kvltermproc to wait for the end, up to 90 seconds. The labeller is
    // stopped before its volume record is deleted.
    if (kvltermproc(c->pid, 15, kTermWait) != 0 && state < st_cancelled)
        log_label_line("Unable to terminate labelling process " + std::to_string(c->pid) + ".");
    delete_new_volume(c);
    next_slot(c);
}

void kvlvollabelcontinue(Widget*, void* client, void*) {
    auto* c = static_cast<Labelling*>(client);
    // The answer is this program's pid, a blank and the catalogue's word for continue, closed by a
    // NUL byte that is sent along.
    const std::string text = std::to_string(::getpid()) + " " + msgretrievemessage(defs::kvlswitch, kContinueWord, nullptr, nullptr);
    std::string body = text;
    body.push_back('\0');
    // Sent without waiting, so a full queue cannot block the screen; any result other than `sent`
    // aborts the labelling.
    if (send_nowait_to(c->queue, kOperatorAnswerType, body) != NoWaitSend::sent) {
        abort_with(c, kNotSent, {std::to_string(errno)});
        return;
    }
    status_text(c, kIdle);
    set_bar(c, {{kRefresh, nullptr, c, kvlvollabelstatusRe, 1, 0, 0},
                {kAbort, nullptr, c, kvlvollabelabort, 0, 0, 0},
                {kHelp, nullptr, help_topic_client(kHelpRunning), hlphelp, 0, 0, 0}});
    // Empties the answered prompt in the labeller's own memory, so that a later show_prompt does
    // not bring up the old question.
    if (c->segment.addr()) seg::prompt.set(c->segment.addr(), "");
    hide_prompt(c);
    poll_every(c, kPollSeconds);
}

// The operator decides: the prompt with Continue and Abort.
void ask_operator(Labelling* c) {
    // Nobody is asked during an inventory batch: a slot that needs an operator counts as failed.
    if (c->batch->inventory) {
        fail(c, kUnsuccessful);
        return;
    }
    // Looking stops while the operator decides, otherwise the next look would meet the same state
    // and ask again. kvlvollabelcontinue starts it anew.
    stop_polling(c);
    status_text(c, kAwaiting);
    show_prompt(c);
    set_bar(c, {{kContinue, nullptr, c, kvlvollabelcontinue, 1, 0, 0},
                {kQuitAbort, nullptr, c, kvlvollabelabort, 0, 0, 0},
                {kHelp, nullptr, help_topic_client(kHelpAnswer), hlphelp, 0, 0, 0}});
}

void answer_question(Labelling* c) {
    status_text(c, kCompleted);
    hide_prompt(c);
    const std::uint8_t* s = c->segment.addr();
    // The texts are copied out of the segment, so the decision and the failure box do not depend
    // on it staying attached.
    MountedLabel m{seg::carries_label.get(s), seg::header_word.get(s), seg::pool.str(s), seg::volume.str(s)};
    int icc = 0;
    // A question the database settles is answered or refused here without the operator. The fail
    // cases may delete `c`, hence the direct returns.
    switch (decide_label_question(c->db, m, vol::name.str(c->batch->volume.data()), c->batch->pool_id, icc)) {
    case LabelDecision::go_on:
        kvlvollabelcontinue(c->frame, c, nullptr);
        return;
    case LabelDecision::ask_operator:
        ask_operator(c);
        return;
    case LabelDecision::fail_known:
        fail(c, kKnownVolume, {m.pool, m.volume});
        return;
    case LabelDecision::fail_pool_unreadable:
        fail(c, kPoolUnreadable, {std::to_string(icc)});
        return;
    }
}

// Both a full success and st_skipped come here. Either way the volume counts as labelled and keeps
// its record; just the status text differs.
void labelled_one(Labelling* c, std::int32_t state) {
    stop_polling(c);
    ++c->labelled;
    c->volume_id = -1;  // the record stays: the volume is labelled
    status_text(c, state == st_done ? kCompleted : kWithErrors);
    const std::string count = std::to_string(c->labelled);
    kvlChangeLabel(c->counter, 2, reinterpret_cast<std::intptr_t>(count.c_str()));
    hide_prompt(c);
    set_bar(c, {{kOk, nullptr, c, kvlvollabelcancel, 1, 0, 0},
                {kHelp, nullptr, help_topic_client(kHelpDone), hlphelp, 0, 0, 0}});
    if (c->batch->inventory) {
        next_slot(c);
        return;
    }
    if (c->batch->labelled) {
        // The opener is offered the following slot: 7 becomes 8, while 0, a volume without a slot,
        // stays 0.
        const int slot = vol::slot.get(c->batch->volume.data());
        c->batch->labelled(kvlGetNextVolid(c->frame, c->db, c->batch->pool_id), slot > 0 ? slot + 1 : 0);
    }
}

// Acts on the labeller's run state; true when the screen looks again later
// (the other states hand over to the operator, a box or the next volume).
bool act_on_state(Labelling* c) {
    const std::int32_t state = seg::run_state.get(c->segment.addr());
    // Each slot has its own labeller, so the title is set again with the slot counted from 1:
    // index 4 reads as slot 5.
    if (c->batch->inventory && (state == st_idle || state == st_active)) {
        msgsetarg(0, std::to_string(c->slot_index + 1));
        kvlChangeLabel(c->title, 1, kSlotLine);
    }
    if (state == st_idle || state == st_active) {
        status_text(c, state == st_idle ? kIdle : kActive);
        hide_prompt(c);
    } else if (state == st_mount || state == st_mount2 || state == st_failed || state == st_cancelled) {
        fail(c, kUnsuccessful);
    } else if (state == st_answer || state == st_answer2) {
        ask_operator(c);
    } else if (state >= st_question && state <= st_question_last) {
        answer_question(c);
    } else if (state == st_done || state == st_skipped) {
        labelled_one(c, state);
    } else {
        // A state not listed above changes nothing on the screen and is looked at again later.
        return true;
    }
    // Uses the local copy on purpose: the calls above may have closed the screen and deleted `c`.
    return state == st_idle || state == st_active;
}

// Whether the labeller has ended already (then it is reaped).
bool labeller_gone(Labelling* c) {
    // Covers a failed fork (-1) and a labeller already reaped by an earlier look.
    if (c->pid <= 0) return true;
    // The result is 0 while the child runs and -1 when it was reaped elsewhere. Both count as not
    // gone, and the limit on contact tries then ends the search.
    if (::waitpid(c->pid, nullptr, WNOHANG) != c->pid) return false;
    c->pid = -1;
    return true;
}

// One look for the labeller's contact file, id file, segment and queue.
bool try_contact(Labelling* c) {
    const auto contact = read_contact(c->pid, ::getuid());
    if (!contact) return false;
    const auto head = read_registry_head(contact->run_id, ::getuid());
    if (!head) return false;
    // A try can attach the segment and still find no queue; the next try keeps the segment and
    // looks for the queue alone.
    if (!c->segment.held()) {
        // A negative size becomes 0 and fails the next test; cast directly, -1 would turn into a
        // huge size and pass it.
        const std::size_t size = static_cast<std::size_t>(std::max((*head)[regw::sm1_size], 0));
        if (size < seg::kReadSize) return false;
        const ipc::Attached a = ipc::attach_key((*head)[regw::sm1_key], size);
        if (!a.addr) return false;
        c->segment.attached(a.id, a.addr);
    }
    c->queue = ipc::find_queue((*head)[regw::queue_key]);
    return c->queue >= 0;
}

void poll_labeller(void* client) {
    auto* c = static_cast<Labelling*>(client);
    // Each look cancels the timer and sets it again only if another look is wanted, so a box or an
    // operator's question is not disturbed by polling.
    stop_polling(c);
    if (c->queue < 0 && !try_contact(c)) {
        // Still looking for the labeller: once a second, 66 times at most,
        // and no longer once it has ended.
        if (++c->contact_tries < kContactTries && !labeller_gone(c)) {
            // The counter goes up before the test, so looks 1 to 65 set a new one and the 66th
            // gives up.
            poll_every(c, 1);
            return;
        }
        // With the segment attached but no queue found, the run state can still be read, so it
        // decides what happens instead of a no-contact failure.
        if (!c->segment.held()) {
            fail(c, kNoContact);
            return;
        }
    }
    kvlFrameRealize(c->frame, c->status);
    // `c` is touched again only after true; after false it may already be deleted.
    if (act_on_state(c)) poll_every(c, kPollSeconds);
}

// The labeller's words for the volume, ended by the device path.
launch::ArgVector labeller_words(Labelling* c, const std::uint8_t* p) {
    using launch::Arg;
    launch::ArgVector v;
    launch::kvladdcmdarg(Arg::word, v, "qorscratch");
    launch::kvladdcmdarg(Arg::flag, v, "menuresponse");
    launch::kvladdcmdarg(Arg::flag, v, "quiet");
    launch::kvladdcmdarg(Arg::flag, v, "background");
    launch::kvladdcmdarg(Arg::text, v, "volid", pool::name.str(p) + ":" + vol::name.str(c->batch->volume.data()));
    // A pool with 0 days gets no expire word at all.
    if (const std::int32_t days = pool::count_field.get(p); days != 0)
        launch::kvladdcmdarg(Arg::number, v, "expire", days);
    // The device switches are worked out from a backup definition, so a fresh one is filled with
    // just the connection and the device id.
    defs::BackupDefinition def;
    (void)defs::kvlinitdump(0, def);
    def.connection = c->db;
    defs::bdefrec::device_id.set(def.record.data(), c->batch->device_id);
    launch::kvldumpAddDeviceSwitches(def, defs::this_host(), v, c->frame);
    launch::kvladdcmdarg(Arg::word, v, dev::path.str(c->device.data()));
    launch::kvladdcmdarg(Arg::end, v);
    return v;
}

pid_t start_labeller(launch::ArgVector& v) {
    const std::string program = kvlDirPath("qorscratch");
    // Path and argument array are built before the fork, leaving the child nothing but plain
    // system calls until execv. The pointers lead into `v`, which the caller keeps.
    std::vector<char*> argv = v.argv();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Open takes the lowest free descriptor, so after closing 0, 1 and 2 the three opens put
    // /dev/null on exactly these, and the labeller does not touch the program's terminal.
    for (int fd = 0; fd < 3; ++fd) ::close(fd);
    for (int fd = 0; fd < 3; ++fd) (void)::open("/dev/null", O_RDWR);
    ::execv(program.c_str(), argv.data());
    ::_exit(errno);
}

// The record of the volume to label: from the typed texts, or the next
// marked slot of an inventory batch.  False when there is nothing left.
bool prepare_volume(Labelling* c) {
    auto* r = c->batch->volume.data();
    if (!c->batch->inventory) {
        std::int32_t high = 0, low = 0;
        // The typed megabytes become bytes before they are split over two fields: 2.5 gives
        // 2,500,000. Text that is no number gives 0.
        fp_to_hl(std::atof(c->batch->capacity.c_str()) * 1000000.0, high, low);
        vol::capacity_millions.set(r, high);
        vol::capacity_rest.set(r, low);
        // A new volume starts with its whole capacity remaining.
        vol::remaining_millions.set(r, high);
        vol::remaining_rest.set(r, low);
        vol::use_count.set(r, std::atoi(c->batch->uses.c_str()));
        vol::max_uses.set(r, std::atoi(c->batch->max_uses.c_str()));
        vol::slot.set(r, std::atoi(c->batch->slot.c_str()));
        // Stays empty unless the changer reports a code below, so a code left in the image by an
        // earlier volume is not written again.
        vol::bar_code.set(r, "");
        if (dev::changer_model.get(c->device.data()) == dev::kQueryableModel) {
            // One buffer serves as request and answer: the slot goes in at byte 4, and a non-zero
            // byte 9 in the reply means that eight characters of bar code follow from byte 10.
            std::array<std::uint8_t, 40> req{};
            req[0] = 's';
            layout::put_i32(req.data() + 4, vol::slot.get(r));
            const std::string path = dev::changer_path.str(c->device.data());
            if (dump::mcd(path, 4, req) == 0 && req[9] != 0)
                vol::bar_code.set(r, std::string(reinterpret_cast<const char*>(req.data() + 10), 8).c_str());
        }
        return true;
    }
    // The search goes on after the last slot taken; slot_index starts at -1, so it begins at 0.
    // With indexes 0 and 3 marked, the calls give slots 1 and 4 and then false.
    int i = c->slot_index + 1;
    while (i < kLabelSlots && c->batch->marked[static_cast<std::size_t>(i)] == 0) ++i;
    if (i >= kLabelSlots) return false;
    c->slot_index = i;
    vol::slot.set(r, i + 1);
    vol::bar_code.set(r, c->batch->bar_codes[static_cast<std::size_t>(i)].substr(0, 8));
    vol::name.set(r, kvlGetNextVolid(c->frame, c->db, c->batch->pool_id));
    return true;
}

bool write_volume(Labelling* c) {
    auto* r = c->batch->volume.data();
    // The image is used for one volume after another, so the id of the previous one is wiped
    // before the write. The id read back below is the one delete_new_volume will use.
    vol::volume_id.set(r, -1);
    if (int icc = kvldb_write_record(c->db, vol::kType, vol::kVersion, r, static_cast<int>(vol::kSize));
        icc != db::ICC_OK) {
        abort_with(c, kNotWritten, {std::to_string(icc)});
        return false;
    }
    c->volume_id = vol::volume_id.get(r);
    // A new connection: the record's lock goes with the old one.
    (void)kvldb_close(c->db);
    // Marks the connection as closed, so that close_screen does not close it a second time if the
    // open fails.
    c->db = -1;
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &c->db); icc != db::ICC_OK) {
        c->db = -1;
        abort_with(c, kNoDatabase, {std::to_string(icc)});
        return false;
    }
    return true;
}

}  // namespace

// Starts one volume, from the OK button, from kvlvollabel or from next_slot. The order is fixed:
// the record is prepared and written before the labeller starts, as the labeller is given the
// volume's name.
void kvlvollabelok(Widget*, void* client, void*) {
    auto* c = static_cast<Labelling*>(client);
    status_text(c, kStarting);
    c->pid = -1;
    c->queue = -1;
    // Each volume has a labeller of its own, so the count of contact tries starts over with the
    // pid and the queue.
    c->contact_tries = 0;
    set_bar(c, {{kRefresh, nullptr, c, kvlvollabelstatusRe, 1, 0, 0},
                {kAbort, nullptr, c, kvlvollabelabort, 0, 0, 0},
                {kHelp, nullptr, help_topic_client(kHelpRunning), hlphelp, 0, 0, 0}});
    if (int icc = defs::first_record(c->db, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({c->batch->device_id}),
                                     false, c->device);
        icc != db::ICC_OK) {
        Widget* parent = c->opener;
        c->leaving = true;
        close_screen(c);
        msgsetarg(0, std::to_string(c->batch->device_id));
        msgsetarg(1, std::to_string(icc));
        msgshowerror(parent, kvlmessages, kNoDevice, msgargs);
        return;
    }
    // For an inventory batch this is the normal end: no marked slot is left, and the screen closes
    // without a box.
    if (!prepare_volume(c)) {
        c->leaving = true;
        close_screen(c);
        return;
    }
    if (!write_volume(c)) return;
    std::array<std::uint8_t, pool::kSize> p{};
    if (int icc = defs::first_record(c->db, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({c->batch->pool_id}),
                                     false, p);
        icc != db::ICC_OK) {
        abort_with(c, kNoDevice, {std::to_string(c->batch->device_id), std::to_string(icc)});
        return;
    }
    launch::ArgVector words = labeller_words(c, p.data());
    c->pid = start_labeller(words);
    // A fork that failed is a labeller never reached: the contact gives up.
    poll_labeller(c);
}

int kvlvollabel(Widget* parent, std::shared_ptr<LabelBatch> batch, Labelling** out) {
    auto* c = new Labelling;
    c->batch = std::move(batch);
    c->opener = parent;
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &c->db); icc != db::ICC_OK) {
        delete c;
        show_status(parent, kNoDatabase, icc);
        return icc;
    }
    if (int icc = defs::first_record(c->db, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({c->batch->device_id}),
                                     false, c->device);
        icc != db::ICC_OK) {
        (void)kvldb_close(c->db);
        // The message arguments are set before the delete because they are read through `c`.
        msgsetarg(0, std::to_string(c->batch->device_id));
        msgsetarg(1, std::to_string(icc));
        delete c;
        msgshowerror(parent, kvlmessages, kNoDevice, msgargs);
        return icc;
    }
    c->frame = kvlCreateFrame(kTitle, 13, 80, 5, 0, 2);
    msgsetarg(0, dev::name.str(c->device.data()).substr(0, 59));
    c->title = kvlCreateLabel(c->frame, 1, kDeviceLine, 0, 0, 0, 200, 1, 2, -2, 1, true);
    c->status = kvlCreateLabel(c->frame, 2, reinterpret_cast<std::intptr_t>(""), -1, 0, 0, 0, 2, 2, 40, 1, false);
    c->counter = kvlCreateLabel(c->frame, 2, reinterpret_cast<std::intptr_t>("0"), -1, 0, 0, 0, 2, 60, 10, 1, true);
    for (int i = 0; i < kPromptLines; ++i)
        c->prompt[static_cast<std::size_t>(i)] =
            kvlCreateLabel(c->frame, 2, reinterpret_cast<std::intptr_t>(""), -1, 0, 0, 200, 3 + i, 2, -2, 1, false);
    // The errors of a batch collect in this list, empty at first, while a single volume reports
    // its failure in a box.
    if (c->batch->inventory) {
        c->entries = kvlNewListStruc(0);
        c->errors = kvlCreateList(c->frame, 0, 0, 200, 0, 3, 1, -1, 6, 0, 1, nullptr, c->entries, nullptr, 0, 0, true);
    }
    const BarItemDesc items[] = {{kOk, nullptr, c, kvlvollabelok, 1, 0, 0},
                                 {kCancel, nullptr, c, kvlvollabelcancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kHelpWaiting), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(c->frame, items, 3);
    (void)kvlRealizeWidget(c->frame);
    if (out) *out = c;
    if (!c->batch->inventory && is_changer(c->device.data())) kvlvollabelok(c->frame, c, nullptr);
    return 0;
}

int kvltermproc(pid_t pid, int flags, int seconds) {
    // Process 1 and the values 0 and below, which kill takes as groups or all processes, are
    // turned away before a signal is sent.
    if (pid < 2) {
        errno = ECHILD;
        return 3;
    }
    if (::kill(pid, SIGTERM) != 0) return 1;
    if ((flags & 0xf) == 0) return 0;
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid) return 0;
        // There is no such child any more, for example because reap_children collected it first,
        // so waiting longer is pointless.
        if (r < 0) return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 2;
}

LabelDecision decide_label_question(int db, const MountedLabel& m, const std::string& new_name, std::int32_t pool_id,
                                    int& icc) {
    icc = 0;
    // The mounted volume holds no label that could be lost, so the labeller may go on without a
    // question to anyone.
    if (m.carries_label == 0) return LabelDecision::go_on;
    if (m.header_word < 2) return LabelDecision::ask_operator;
    std::array<std::uint8_t, pool::kSize> p{};
    // The new record is already in the database under this name, so looking the name up could find
    // that very record. Only the caller's pool is checked for being readable, and the operator
    // decides.
    if (m.volume == new_name) {
        icc = defs::first_record(db, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({pool_id}), false, p);
        return icc == db::ICC_OK ? LabelDecision::ask_operator : LabelDecision::fail_pool_unreadable;
    }
    if (m.pool.empty()) return LabelDecision::ask_operator;
    std::vector<std::uint8_t> name_key(m.pool.begin(), m.pool.end());
    name_key.push_back(0);
    // A pool that is not found, or a read that fails, does not prove the volume foreign, so the
    // operator is asked.
    if (defs::first_record(db, pool::kType, pool::kVersion, pool::kNameIndex, name_key, false, p) != db::ICC_OK)
        return LabelDecision::ask_operator;
    // The key is the name, filled with zero bytes to its full width and cut there if longer,
    // followed by the pool's id. The zero filling matters because the name has a fixed width in
    // the key.
    std::vector<std::uint8_t> key(vol::kNameKeySize, 0);
    std::copy_n(m.volume.begin(), std::min(m.volume.size(), vol::kNameWidth), key.begin());
    layout::put_i32(&key[vol::kNameWidth], pool::pool_id.get(p.data()));
    std::array<std::uint8_t, vol::kSize> v{};
    // The mounted volume has a record of its own under its pool, so labelling over it is refused
    // without asking.
    if (defs::first_record(db, vol::kType, vol::kVersion, vol::kNameIndex, key, false, v) == db::ICC_OK)
        return LabelDecision::fail_known;
    return LabelDecision::ask_operator;
}

}  // namespace qor::ui
