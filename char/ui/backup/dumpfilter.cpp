/*
 * Lets an operator choose which files a backup takes, by time, locks, file system, size, path
 * range or template file. The definition's switches are unpacked into a State, which the menu and
 * its dialogs edit, and Ok on the menu packs it back into the definition. A dialog works on its
 * own copy of the values: its Ok stores them in the menu's State, its Cancel drops them, and one
 * that leaves its filter empty sets the menu choice back to no. The path range is the exception,
 * since its dialog writes to the definition at once.
 */
#include "char/ui/backup/dumpfilter.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"

namespace qor::ui {

namespace filter {

namespace {

namespace bd = defs::bdefrec;

// Switch codes as the definition stores them. kRangeEnd is 0, so zero is a real code here and
// cannot serve as a mark for "no switch".
constexpr int kBefore = 5, kAfter = 1, kReadLock = 89, kWriteLock = 90, kNoLocal = 22, kNoNfs = 23,
              kNoReadOnly = 108, kLargest = 43, kSmallest = 44, kRangeStart = 6, kRangeEnd = 0, kTemplateFile = 111;
// A value of State::kind, not a switch code like the constants above it.
constexpr int kIncremental = 2;

// Gives an empty string both for a switch that is off and for one that is on without a value.
// Callers that must tell the two apart ask getswitch as well, as read does for the size limits.
std::string value_of(const defs::SwitchSet& set, int code) {
    const std::string* v = defs::getswitch(set, code) ? defs::getswitchval(set, code, 0) : nullptr;
    return v ? *v : std::string();
}

// Clears the switch before setting it, so the result depends on the argument alone and not on what
// the definition held before.
void set_flag(defs::SwitchSet& set, int code, bool on) {
    defs::offswitch(set, code);
    if (on) defs::onswitch(set, code);
}

}  // namespace

// The group choices (time, lock, fsys, size, range, name) are not stored in the definition; they
// are derived here from the details. A definition with just the read lock switch on gives
// read_lock 1, write_lock 0 and therefore lock 1, so the menu opens with that row on yes.
State read(const defs::BackupDefinition& def) {
    const defs::SwitchSet& set = def.switches;
    State s;
    const auto* r = def.record.data();
    s.kind = bd::kind.get(r);
    s.base = bd::base.get(r);
    s.own_runs = bd::own_runs.get(r);
    // The order fixes the meaning of the indexes: bounds[0] is the before bound and bounds[1] the
    // after bound. write and the time dialog rely on the same order.
    const int codes[] = {kBefore, kAfter};
    for (std::size_t i = 0; i < s.bounds.size(); ++i) {
        const std::string v = value_of(set, codes[i]);
        // A bound without a stored value gets today's date, so the dialog has something to start
        // from when the operator turns the bound on.
        if (!v.empty()) s.bounds[i] = time_bound(v);
        else s.bounds[i].when = today();
    }
    // An incremental backup shows yes for time even when neither bound is set; write then still
    // stores no time switch, because it also asks for the bound's own flag.
    s.time = s.bounds[0].on || s.bounds[1].on || s.kind == kIncremental;
    s.read_lock = defs::getswitch(set, kReadLock) ? 1 : 0;
    s.write_lock = defs::getswitch(set, kWriteLock) ? 1 : 0;
    s.lock = s.read_lock || s.write_lock;
    s.no_local = defs::getswitch(set, kNoLocal) ? 1 : 0;
    s.no_nfs = defs::getswitch(set, kNoNfs) ? 1 : 0;
    s.no_readonly = defs::getswitch(set, kNoReadOnly) ? 1 : 0;
    s.fsys = s.no_local || s.no_nfs || s.no_readonly;
    s.max_on = defs::getswitch(set, kLargest) ? 1 : 0;
    s.min_on = defs::getswitch(set, kSmallest) ? 1 : 0;
    // The default limit stays when the switch has no value. strtoll gives 0 for text that does not
    // start with a number.
    if (const std::string v = value_of(set, kLargest); !v.empty()) s.max = std::strtoll(v.c_str(), nullptr, 10);
    if (const std::string v = value_of(set, kSmallest); !v.empty()) s.min = std::strtoll(v.c_str(), nullptr, 10);
    s.size = s.max_on || s.min_on;
    s.start_on = defs::getswitch(set, kRangeStart) ? 1 : 0;
    s.end_on = defs::getswitch(set, kRangeEnd) ? 1 : 0;
    s.start = value_of(set, kRangeStart);
    s.end = value_of(set, kRangeEnd);
    s.range = s.start_on || s.end_on;
    s.pattern = value_of(set, kTemplateFile);
    // The template file has no flag of its own: a stored pattern is what turns the filter on. That
    // is why namefilterOk refuses an empty pattern together with yes.
    s.name_on = s.pattern.empty() ? 0 : 1;
    s.name = s.name_on;
    return s;
}

// The reverse of read. A detail reaches the definition when both its group choice and its own flag
// are on, so a no in the menu wins over details still held in the State. The values of the path
// range are not written here, because write_range has stored them when the range dialog closed.
void write(const State& s, defs::BackupDefinition& def) {
    defs::SwitchSet& set = def.switches;
    auto* r = def.record.data();
    bd::kind.set(r, s.kind);
    bd::base.set(r, s.base);
    bd::own_runs.set(r, s.own_runs);
    const int codes[] = {kBefore, kAfter};
    for (std::size_t i = 0; i < s.bounds.size(); ++i) {
        defs::offswitch(set, codes[i]);
        // With time 0 and bounds[0].on 1, both switches end up off: the clearing above has run and
        // nothing is written back.
        if (s.time && s.bounds[i].on)
            defs::changeswitchval(set, codes[i], time_value(s.bounds[i].kind, s.bounds[i].when), 0);
    }
    set_flag(set, kReadLock, s.lock && s.read_lock);
    set_flag(set, kWriteLock, s.lock && s.write_lock);
    set_flag(set, kNoLocal, s.fsys && s.no_local);
    set_flag(set, kNoNfs, s.fsys && s.no_nfs);
    set_flag(set, kNoReadOnly, s.fsys && s.no_readonly);
    defs::offswitch(set, kSmallest);
    defs::offswitch(set, kLargest);
    // The limits are stored as decimal text, the form read parses: min 4096 becomes "4096" and
    // comes back as 4096.
    if (s.size && s.min_on) defs::changeswitchval(set, kSmallest, std::to_string(s.min), 0);
    if (s.size && s.max_on) defs::changeswitchval(set, kLargest, std::to_string(s.max), 0);
    defs::offswitch(set, kTemplateFile);
    if (s.name && s.name_on && !s.pattern.empty()) defs::changeswitchval(set, kTemplateFile, s.pattern, 0);
    // A range the operator turned off in the menu must not stay behind.
    if (!s.range) {
        defs::offswitch(set, kRangeStart);
        defs::offswitch(set, kRangeEnd);
    }
}

// Goes by the flags of the two ends and does not look at s.range. With both flags 0 it simply
// removes the range from the definition.
void write_range(const State& s, defs::BackupDefinition& def) {
    defs::SwitchSet& set = def.switches;
    defs::offswitch(set, kRangeStart);
    defs::offswitch(set, kRangeEnd);
    if (s.start_on) defs::changeswitchval(set, kRangeStart, s.start, 0);
    if (s.end_on) defs::changeswitchval(set, kRangeEnd, s.end, 0);
}

}  // namespace filter

// ---------------------------------------------------------------- the screens

namespace {

namespace sw = defs::code;

constexpr int kYes = 1067, kNo = 1068;
constexpr int kCannotFilter = 636, kNotWithIncremental = 1062, kEmptyField = 487;

// ---- the menu ----

enum Filter { time_filter, lock_filter, fsys_filter, size_filter, range_filter, name_filter, filter_count };

// Created by kvldmpfilter and deleted by the menu's Ok or Cancel. The widgets hold pointers into
// it, so it must live as long as its frame. The editor is borrowed and is not deleted here.
struct FilterMenu {
    DumpEditor* editor = nullptr;
    filter::State s;
    // Set once the range dialog has changed the definition, so that Cancel on the menu knows the
    // editor's screen needs rebuilding.
    bool range_written = false;
    Frame* frame = nullptr;
    std::array<Option*, filter_count> options{};
    char changed = 0;
};

// The list must follow the order of the Filter enumerators, since f is used as its index;
// filter_count is not a valid argument. The result refers to the State itself, so the menu fields
// can be bound to it and back_to_no can write through it.
std::int32_t& choice_of(FilterMenu* m, Filter f) {
    std::int32_t* words[] = {&m->s.time, &m->s.lock, &m->s.fsys, &m->s.size, &m->s.range, &m->s.name};
    return *words[f];
}

// A filter dialog that ended with nothing set: its menu choice is no again.
void back_to_no(FilterMenu* m, Filter f) {
    // The State and the field on the screen are both set; changing just one would let the menu
    // show something other than what write stores.
    choice_of(m, f) = 0;
    kvlChangeOption(m->options[f], 0);
}

// No comes first with value 0 and yes second with value 1, so a row's position and its value
// agree, and the bound word can be used directly as a flag.
std::array<BarItemDesc, 2> yes_no(CallbackProc proc) { return {choice_row(kNo, 0, proc), choice_row(kYes, 1, proc)}; }

// The field works on the caller's word, so bound and changed must outlive the frame. Without proc
// a choice just changes the word and no callback follows.
Option* yes_no_field(Frame* f, int row, int col, std::int32_t* bound, char* changed, void* client,
                     CallbackProc proc = nullptr) {
    const auto rows = yes_no(proc);
    return kvlCreateOption(f, 0, 0, 300, row, col, 0, rows.data(), static_cast<int>(rows.size()), client, bound,
                           changed, true);
}

// Every filter dialog: its menu, frame and the text a check refused.
struct FilterDialog {
    // Borrowed: several dialogs in turn use the same menu, and closing a dialog leaves it alone.
    FilterMenu* menu = nullptr;
    Frame* frame = nullptr;
    char changed = 0;
};

// A template because FilterDialog has no virtual destructor: the object has to be deleted through
// its concrete type.
template <class D>
void close_filter(D* d) {
    (void)kvlDestroyWidget(d->frame);
    // Comes after the frame is gone, because the fields on it point into this object.
    delete d;
}

// Closes a filter dialog; one that ends with nothing set puts its menu
// choice back to no.
template <class D>
void end_filter(D* d, bool nothing_set, Filter f) {
    // The menu pointer is fetched before close_filter frees d. Callers may still compute
    // nothing_set from d, as arguments are evaluated before the call.
    FilterMenu* m = d->menu;
    close_filter(d);
    if (nothing_set) back_to_no(m, f);
}

void show_error(Widget* w, int message) { msgshowerror(w, kvlmessages, message, msgargs); }
void show_error(Widget* w, int message, const std::string& argument) {
    // The argument has to be in place before the message is shown, since the other overload passes
    // msgargs along.
    dialog_arg(0, argument);
    show_error(w, message);
}

// ---- time ----

constexpr int kTimeTitle = 501, kOnHeading = 503, kValueHeading = 502, kBeforeLabel = 510, kAfterLabel = 505,
              kModifiedChoice = 506, kAccessedChoice = 507, kChangedChoice = 508, kTimeHelp = 37;
constexpr std::size_t kFieldChars = 2;

// The first index of each array is the bound, 0 for before and 1 for after. In when, fields 0 to 2
// are the date and 3 to 5 the time of day, each with room for two characters and the terminator.
struct TimeDialog : FilterDialog {
    std::array<std::int32_t, 2> on{}, kind{};
    char when[2][6][kFieldChars + 1] = {};
};

// Where the date fields stand on the screen, by the configured date order:
// the index in DateFields of the first, second and third field.
std::array<int, 3> date_positions() {
    // Only the screen order changes, never the storage order. Setting 2 gives {1, 0, 2}, so the
    // first field on the screen edits DateFields[1] and the second DateFields[0]. Other values
    // than 2 and 3 keep the storage order.
    switch (defs::dateorderind) {
    case 2: return {1, 0, 2};
    case 3: return {2, 0, 1};
    default: return {0, 1, 2};
    }
}

// Collects the fields in storage order, whatever order the screen uses, so check_when and the
// State do not depend on the date setting.
filter::DateFields typed(const TimeDialog* d, int bound) {
    filter::DateFields f;
    for (int i = 0; i < 6; ++i) f[static_cast<std::size_t>(i)] = d->when[bound][i];
    return f;
}

// The date of a bound as it stands on the screen.
std::string shown_date(const TimeDialog* d, int bound) {
    // Puts the date in the order the operator typed it, for the error message. Fields 0 to 2
    // holding 12, 31 and 99 give "12/31/99" by default and "31/12/99" with setting 2.
    std::string text;
    for (int i : date_positions()) text += (text.empty() ? "" : "/") + std::string(d->when[bound][i]);
    return text;
}

void timefilterOk(Widget* w, void* client, void*) {
    auto* d = static_cast<TimeDialog*>(client);
    // Both bounds are checked before either is stored, so a refused date leaves the State
    // untouched and the dialog open for correction. A bound that is off is not checked.
    for (int b = 0; b < 2; ++b) {
        if (!d->on[static_cast<std::size_t>(b)]) continue;
        if (const int error = filter::check_when(typed(d, b)); error != 0) {
            show_error(w, error, shown_date(d, b));
            return;
        }
    }
    FilterMenu* m = d->menu;
    for (int b = 0; b < 2; ++b) {
        filter::TimeBound& bound = m->s.bounds[static_cast<std::size_t>(b)];
        bound.on = d->on[static_cast<std::size_t>(b)];
        bound.kind = d->kind[static_cast<std::size_t>(b)];
        // The date of a bound that is off is kept too, so it reappears when the dialog is opened
        // again; write skips it because its flag is 0.
        bound.when = typed(d, b);
    }
    end_filter(d, !m->s.bounds[0].on && !m->s.bounds[1].on, time_filter);
}

void timefilterCancel(Widget*, void* client, void*) {
    auto* d = static_cast<TimeDialog*>(client);
    // Judged by the menu's State, not by the dialog, because the dialog's edits are being dropped.
    // A bound set earlier therefore keeps the menu on yes after a Cancel.
    end_filter(d, !d->menu->s.bounds[0].on && !d->menu->s.bounds[1].on, time_filter);
}

void timefilterinit(TimeDialog* d) {
    for (int b = 0; b < 2; ++b) {
        const filter::TimeBound& bound = d->menu->s.bounds[static_cast<std::size_t>(b)];
        d->on[static_cast<std::size_t>(b)] = bound.on;
        d->kind[static_cast<std::size_t>(b)] = bound.kind;
        for (int i = 0; i < 6; ++i)
            std::snprintf(d->when[b][i], kFieldChars + 1, "%s", bound.when[static_cast<std::size_t>(i)].c_str());
    }
}

Entry* two_digit_field(FilterDialog* d, int row, int col, char* bound) {
    return kvlCreateEntry(d->frame, 0, 0, 0, row, col, static_cast<int>(kFieldChars), static_cast<int>(kFieldChars), 0,
                          "", bound, bound, &d->changed, true);
}

// The label takes the text as an integer holding its address. The callers pass string literals,
// whose storage lasts for the whole run.
void literal(Frame* f, int row, int col, const char* text) {
    (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(text), -1, 0, 0, 0, row, col, 1, 1, true);
}

// Takes three screen rows from row on: flag and kind of time, then the date, then the time of day.
// The before bound fills rows 2 to 4 and the after bound rows 6 to 8.
void build_bound(TimeDialog* d, int b, int row, int label) {
    constexpr int kOnCol = 18, kValueCol = 26;
    Frame* f = d->frame;
    (void)dialog_caption(f, row, 2, label);
    (void)yes_no_field(f, row, kOnCol, &d->on[static_cast<std::size_t>(b)], &d->changed, d);
    const std::array kinds{choice_row(kModifiedChoice, filter::kModification),
                           choice_row(kAccessedChoice, filter::kAccess),
                           choice_row(kChangedChoice, filter::kStatusChange)};
    (void)kvlCreateOption(f, 0, 0, 300, row, kValueCol, 0, kinds.data(), static_cast<int>(kinds.size()), d,
                          &d->kind[static_cast<std::size_t>(b)], &d->changed, true);
    const auto at = date_positions();
    for (int i = 0; i < 3; ++i) {
        // Two digits and a separator make a step of three: fields at columns 26, 29 and 32,
        // separators at 28 and 31.
        const int col = kValueCol + 3 * i;
        (void)two_digit_field(d, row + 1, col, d->when[b][at[static_cast<std::size_t>(i)]]);
        if (i < 2) literal(f, row + 1, col + 2, "/");
    }
    (void)dialog_caption(f, row + 1, kValueCol + 10, filter::date_order_label());
    for (int i = 0; i < 3; ++i) {
        const int col = kValueCol + 3 * i;
        (void)two_digit_field(d, row + 2, col, d->when[b][3 + i]);
        if (i < 2) literal(f, row + 2, col + 2, ":");
    }
}

void build_time(TimeDialog* d) {
    (void)dialog_caption(d->frame, 1, 18, kOnHeading);
    (void)dialog_caption(d->frame, 1, 26, kValueHeading);
    build_bound(d, 0, 2, kBeforeLabel);
    build_bound(d, 1, 6, kAfterLabel);
    (void)dialog_buttons(d->frame, d, timefilterOk, timefilterCancel, kTimeHelp);
}

void edittimefilter(Widget* w, FilterMenu* m) {
    if (m->s.kind != 0) {
        // An incremental or full backup takes its times from its base run.
        show_error(w, kNotWithIncremental);
        m->s.time = 0;  // the field selects no again
        return;
    }
    auto* d = new TimeDialog;
    d->menu = m;
    // The copy must be filled before open_dialog, since build_time creates the fields on these
    // buffers.
    timefilterinit(d);
    (void)open_dialog(d, {kTimeTitle, 14, 50, 5, 15}, build_time);
}

// ---- locks ----

constexpr int kLockTitle = 538, kHeadingOne = 540, kHeadingTwo = 539, kReadLockLabel = 541, kWriteLockLabel = 542,
              kLockHelp = 38;

struct LockDialog : FilterDialog {
    std::int32_t read = 0, write = 0;
};

void lockfilterOk(Widget*, void* client, void*) {
    auto* d = static_cast<LockDialog*>(client);
    FilterMenu* m = d->menu;
    m->s.read_lock = d->read;
    m->s.write_lock = d->write;
    // Both flags off means the filter has no effect, so the menu row returns to no.
    end_filter(d, !d->read && !d->write, lock_filter);
}

void lockfilterCancel(Widget*, void* client, void*) {
    auto* d = static_cast<LockDialog*>(client);
    end_filter(d, !d->menu->s.read_lock && !d->menu->s.write_lock, lock_filter);
}

// Takes rows 1 and 2, which is why the dialogs that use it start their fields at row 4.
void headings(FilterDialog* d, int first, int second) {
    (void)dialog_caption(d->frame, 1, 2, first);
    (void)dialog_caption(d->frame, 2, 2, second);
}

void build_lock(LockDialog* d) {
    constexpr int kCol = 28;
    headings(d, kHeadingOne, kHeadingTwo);
    (void)dialog_caption(d->frame, 4, 2, kReadLockLabel);
    (void)yes_no_field(d->frame, 4, kCol, &d->read, &d->changed, d);
    (void)dialog_caption(d->frame, 5, 2, kWriteLockLabel);
    (void)yes_no_field(d->frame, 5, kCol, &d->write, &d->changed, d);
    (void)dialog_buttons(d->frame, d, lockfilterOk, lockfilterCancel, kLockHelp);
}

void editlockfilter(FilterMenu* m) {
    auto* d = new LockDialog;
    d->menu = m;
    d->read = m->s.read_lock;
    d->write = m->s.write_lock;
    (void)open_dialog(d, {kLockTitle, 12, 41, 6, 19}, build_lock);
}

// ---- file systems ----

constexpr int kFsysTitle = 543, kNoLocalLabel = 547, kNoNfsLabel = 546, kNoReadOnlyLabel = 548, kFsysHelp = 39;

struct FsysDialog : FilterDialog {
    std::int32_t no_local = 0, no_nfs = 0, no_readonly = 0;
    std::array<Widget*, 4> others{};  // the labels and fields hidden while local ones are left out
};

// Leaving out the local file systems leaves nothing the other two choices
// could narrow.
void fsysfilterReflectNofs(FsysDialog* d) {
    // Hiding does not clear the fields. With no_nfs at 1 when no_local is switched to yes,
    // fsysfilterOk still stores both flags.
    for (Widget* w : d->others) dialog_show(d->frame, w, d->no_local == 0);
}

void fsysfilterNofsCB(Widget*, void* client, void* call) {
    auto* d = static_cast<FsysDialog*>(client);
    // Takes the new choice from the callback's data, so the display does not depend on whether the
    // bound word has been updated by then.
    d->no_local = static_cast<OptionChoiceData*>(call)->value;
    fsysfilterReflectNofs(d);
}

void fsysfilterOk(Widget*, void* client, void*) {
    auto* d = static_cast<FsysDialog*>(client);
    FilterMenu* m = d->menu;
    m->s.no_local = d->no_local;
    m->s.no_nfs = d->no_nfs;
    m->s.no_readonly = d->no_readonly;
    end_filter(d, !d->no_local && !d->no_nfs && !d->no_readonly, fsys_filter);
}

void fsysfilterCancel(Widget*, void* client, void*) {
    auto* d = static_cast<FsysDialog*>(client);
    const filter::State& s = d->menu->s;
    end_filter(d, !s.no_local && !s.no_nfs && !s.no_readonly, fsys_filter);
}

void build_fsys(FsysDialog* d) {
    constexpr int kCol = 30;
    Frame* f = d->frame;
    headings(d, kHeadingOne, kHeadingTwo);
    (void)dialog_caption(f, 4, 2, kNoLocalLabel);
    (void)yes_no_field(f, 4, kCol, &d->no_local, &d->changed, d, fsysfilterNofsCB);
    d->others[0] = dialog_caption(f, 5, 2, kNoNfsLabel);
    d->others[1] = yes_no_field(f, 5, kCol, &d->no_nfs, &d->changed, d);
    d->others[2] = dialog_caption(f, 6, 2, kNoReadOnlyLabel);
    d->others[3] = yes_no_field(f, 6, kCol, &d->no_readonly, &d->changed, d);
    (void)dialog_buttons(f, d, fsysfilterOk, fsysfilterCancel, kFsysHelp);
}

void editfsysfilter(FilterMenu* m) {
    auto* d = new FsysDialog;
    d->menu = m;
    d->no_local = m->s.no_local;
    d->no_nfs = m->s.no_nfs;
    d->no_readonly = m->s.no_readonly;
    // The widgets in others are known once build_fsys has run, so the first show or hide has to
    // follow the opening.
    if (open_dialog(d, {kFsysTitle, 14, 42, 5, 19}, build_fsys)) fsysfilterReflectNofs(d);
}

// ---- sizes ----

constexpr int kSizeTitle = 553, kLargestLabel = 552, kSmallestLabel = 551, kBytesLabel = 549, kSizeHelp = 40;
// Ten digits reach 9999999999, more than 32 bits can hold, so the limits are kept as 64-bit
// numbers.
constexpr std::size_t kSizeChars = 10;

struct SizeDialog : FilterDialog {
    std::int32_t max_on = 0, min_on = 0;
    char max[kSizeChars + 1] = {}, min[kSizeChars + 1] = {};
};

void sizefilterOk(Widget* w, void* client, void*) {
    auto* d = static_cast<SizeDialog*>(client);
    // Parsed into locals first: if the second limit is refused, the first has not reached the
    // State yet.
    std::int64_t max = 0, min = 0;
    const std::pair<const char*, std::int64_t*> typed[] = {{d->max, &max}, {d->min, &min}};
    const std::int32_t on[] = {d->max_on, d->min_on};
    for (int i = 0; i < 2; ++i) {
        if (!on[i]) continue;
        if (const int error = filter::check_size(typed[i].first, *typed[i].second); error != 0) {
            show_error(w, error, typed[i].first);
            return;
        }
    }
    FilterMenu* m = d->menu;
    m->s.max_on = d->max_on;
    m->s.min_on = d->min_on;
    // The number of a limit that is off stays as it was in the State. With max 5000 and the flag
    // turned off, the next opening shows 5000 again, while write leaves the switch out.
    if (d->max_on) m->s.max = max;
    if (d->min_on) m->s.min = min;
    end_filter(d, !d->max_on && !d->min_on, size_filter);
}

void sizefilterCancel(Widget*, void* client, void*) {
    auto* d = static_cast<SizeDialog*>(client);
    end_filter(d, !d->menu->s.max_on && !d->menu->s.min_on, size_filter);
}

void size_row(SizeDialog* d, int row, int label, std::int32_t* on, char* value) {
    constexpr int kOnCol = 14, kValueCol = 21;
    (void)dialog_caption(d->frame, row, 2, label);
    (void)yes_no_field(d->frame, row, kOnCol, on, &d->changed, d);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, row, kValueCol, static_cast<int>(kSizeChars), static_cast<int>(kSizeChars),
                         0, "", value, value, &d->changed, true);
    (void)dialog_caption(d->frame, row, kValueCol + static_cast<int>(kSizeChars) + 1, kBytesLabel);
}

void build_size(SizeDialog* d) {
    headings(d, kOnHeading, kValueHeading);
    size_row(d, 4, kLargestLabel, &d->max_on, d->max);
    size_row(d, 5, kSmallestLabel, &d->min_on, d->min);
    (void)dialog_buttons(d->frame, d, sizefilterOk, sizefilterCancel, kSizeHelp);
}

void editsizefilter(FilterMenu* m) {
    auto* d = new SizeDialog;
    d->menu = m;
    d->max_on = m->s.max_on;
    d->min_on = m->s.min_on;
    std::snprintf(d->max, sizeof d->max, "%lld", static_cast<long long>(m->s.max));
    std::snprintf(d->min, sizeof d->min, "%lld", static_cast<long long>(m->s.min));
    (void)open_dialog(d, {kSizeTitle, 12, 43, 6, 18}, build_size);
}

// ---- the path range ----

constexpr int kRangeTitle = 494, kStartLabel = 603, kStartNote = 605, kEndLabel = 604, kPathLabel = 550,
              kRangeHelp = 44;
// The longest path the fields accept; the buffers add one character for the terminator.
constexpr std::size_t kPathChars = 1023;

struct RangeDialog : FilterDialog {
    std::int32_t start_on = 0, end_on = 0;
    char start[kPathChars + 1] = {}, end[kPathChars + 1] = {};
};

void filterabvbelOk(Widget* w, void* client, void*) {
    auto* d = static_cast<RangeDialog*>(client);
    const char* paths[] = {d->start, d->end};
    const std::int32_t on[] = {d->start_on, d->end_on};
    for (int i = 0; i < 2; ++i) {
        if (!on[i]) continue;
        if (const int error = filter::check_path(paths[i]); error != 0) {
            show_error(w, error, paths[i]);
            return;
        }
    }
    FilterMenu* m = d->menu;
    m->s.start_on = d->start_on;
    m->s.end_on = d->end_on;
    // Unlike the size limits and dates, the path of an end that is off is dropped, so it is empty
    // at the next opening.
    m->s.start = d->start_on ? d->start : "";
    m->s.end = d->end_on ? d->end : "";
    // The State must hold the new values before this call, which copies them into the definition.
    // Cancel on the menu does not take them back; the range leaves the definition through write
    // with the range choice on no, or through this dialog with both ends off.
    filter::write_range(m->s, m->editor->def);
    m->range_written = true;
    end_filter(d, !d->start_on && !d->end_on, range_filter);
}

void filterabvbelCancel(Widget*, void* client, void*) {
    auto* d = static_cast<RangeDialog*>(client);
    end_filter(d, !d->menu->s.start_on && !d->menu->s.end_on, range_filter);
}

void range_row(RangeDialog* d, int row, int label, std::int32_t* on, char* path) {
    // The entry shows 57 - 28 - 3 = 26 columns, 57 being the width of the dialog, while kPathChars
    // limits the length of the text.
    constexpr int kOnCol = 14, kPathCol = 28;
    (void)dialog_caption(d->frame, row, 2, label);
    (void)yes_no_field(d->frame, row, kOnCol, on, &d->changed, d);
    (void)dialog_caption(d->frame, row, kPathCol - 7, kPathLabel);
    (void)kvlCreateEntry(d->frame, 0, 0, 0, row, kPathCol, 57 - kPathCol - 3, static_cast<int>(kPathChars), 1, "",
                         path, path, &d->changed, true);
}

void build_range(RangeDialog* d) {
    headings(d, kOnHeading, kValueHeading);
    range_row(d, 4, kStartLabel, &d->start_on, d->start);
    (void)dialog_caption(d->frame, 5, 4, kStartNote);
    range_row(d, 7, kEndLabel, &d->end_on, d->end);
    (void)dialog_buttons(d->frame, d, filterabvbelOk, filterabvbelCancel, kRangeHelp);
}

void filterabvbel(FilterMenu* m) {
    auto* d = new RangeDialog;
    d->menu = m;
    d->start_on = m->s.start_on;
    d->end_on = m->s.end_on;
    std::snprintf(d->start, sizeof d->start, "%s", m->s.start.c_str());
    std::snprintf(d->end, sizeof d->end, "%s", m->s.end.c_str());
    (void)open_dialog(d, {kRangeTitle, 14, 57, 5, 11}, build_range);
}

// ---- the template file ----

constexpr int kNameTitle = 558, kPatternLabel = 559, kPatternNote = 560, kNameHelp = 41;
constexpr const char* kRefusedInNames = " *()!'<>=:;?{}";

struct NameDialog : FilterDialog {
    std::int32_t on = 0;
    char pattern[kPathChars + 1] = {};
};

void namefilterOk(Widget* w, void* client, void*) {
    auto* d = static_cast<NameDialog*>(client);
    // Keeps the rule that name_on goes with a non-empty pattern. write would skip an empty one and
    // read would take it as no filter, so the operator's yes would be lost.
    if (d->on && d->pattern[0] == '\0') {
        show_error(w, kEmptyField);
        return;
    }
    FilterMenu* m = d->menu;
    m->s.name_on = d->on;
    m->s.pattern = d->on ? d->pattern : "";
    end_filter(d, !d->on, name_filter);
}

void namefilterCancel(Widget*, void* client, void*) {
    auto* d = static_cast<NameDialog*>(client);
    end_filter(d, !d->menu->s.name_on, name_filter);
}

void build_name(NameDialog* d) {
    constexpr int kOnCol = 24;
    Frame* f = d->frame;
    headings(d, kOnHeading, kValueHeading);
    (void)dialog_caption(f, 4, 2, kPatternLabel);
    (void)yes_no_field(f, 4, kOnCol, &d->on, &d->changed, d);
    (void)kvlCreateEntry(f, 0, 0, 0, 5, 4, 71 - 8, static_cast<int>(kPathChars), 3, kRefusedInNames, d->pattern,
                         d->pattern, &d->changed, true);
    (void)dialog_caption(f, 6, 4, kPatternNote);
    (void)dialog_buttons(f, d, namefilterOk, namefilterCancel, kNameHelp);
}

void editnamefilter(Widget* w, FilterMenu* m) {
    // Asked each time the filter is chosen, from the definition being edited. The raw and fifo
    // formats are refused before a dialog is created, so there is nothing to free on this path.
    const int format = defs::getdmpfrmt(m->editor->def);
    if (format == sw::raw || format == sw::fifo) {
        show_error(w, kCannotFilter);
        m->s.name = 0;  // the field selects no again
        return;
    }
    auto* d = new NameDialog;
    d->menu = m;
    d->on = m->s.name_on;
    std::snprintf(d->pattern, sizeof d->pattern, "%s", m->s.pattern.c_str());
    (void)open_dialog(d, {kNameTitle, 13, 71, 5, 4}, build_name);
}

// ---- the menu's choices ----

bool became_yes(void* call) { return static_cast<OptionChoiceData*>(call)->value == 1; }

FilterMenu* menu_of(void* client) { return static_cast<FilterMenu*>(client); }

// This and the five callbacks below act on yes alone. Choosing no opens nothing and leaves the
// details in the State, so choosing yes again brings them back in the dialog; write ignores them
// while the choice is no.
void filterTimeChange(Widget* w, void* client, void* call) {
    if (became_yes(call)) edittimefilter(w, menu_of(client));
}
void filterLockChange(Widget*, void* client, void* call) {
    if (became_yes(call)) editlockfilter(menu_of(client));
}
void filterFsysChange(Widget*, void* client, void* call) {
    if (became_yes(call)) editfsysfilter(menu_of(client));
}
void filterSizeChange(Widget*, void* client, void* call) {
    if (became_yes(call)) editsizefilter(menu_of(client));
}
void filterFileChange(Widget*, void* client, void* call) {
    if (became_yes(call)) filterabvbel(menu_of(client));
}
void filterNameChange(Widget* w, void* client, void* call) {
    if (became_yes(call)) editnamefilter(w, menu_of(client));
}

void kvlfilterCancel(Widget* w, void* client, void*) {
    // Apart from a range already written, the edits live in m->s and disappear with it.
    FilterMenu* m = menu_of(client);
    // The path range is the definition's already: the editor shows it.
    if (m->range_written) kvlBuildDumpChangeScreenCB(w, m->editor, nullptr);
    (void)kvlDestroyWidget(m->frame);
    // Last, as the frame's fields are bound to words inside m.
    delete m;
}

void kvlfilterOk(Widget* w, void* client, void*) {
    FilterMenu* m = menu_of(client);
    // Must come before the editor's screen is rebuilt, or the screen would show the definition
    // without the new filters.
    filter::write(m->s, m->editor->def);
    kvlBuildDumpChangeScreenCB(w, m->editor, nullptr);
    (void)kvlDestroyWidget(m->frame);
    delete m;
}

constexpr int kMenuTitle = 489, kMenuIntro = 490, kMenuNote = 495, kMenuHelp = 36;

void build_menu(FilterMenu* m) {
    constexpr int kCaptionCol = 3, kChoiceCol = 34, kFirstRow = 3;
    struct Row {
        int label;
        Filter filter;
        CallbackProc proc;
    };
    // The order here is the order on the screen. Options are stored by Filter value rather than by
    // position, so rows can be moved without upsetting back_to_no.
    const Row rows[] = {{509, time_filter, filterTimeChange},  {491, lock_filter, filterLockChange},
                        {492, fsys_filter, filterFsysChange},  {493, size_filter, filterSizeChange},
                        {496, range_filter, filterFileChange}, {1096, name_filter, filterNameChange}};
    (void)dialog_caption(m->frame, 1, 2, kMenuIntro);
    int row = kFirstRow;
    for (const Row& r : rows) {
        (void)dialog_caption(m->frame, row, kCaptionCol, r.label);
        m->options[r.filter] =
            yes_no_field(m->frame, row, kChoiceCol, &choice_of(m, r.filter), &m->changed, m, r.proc);
        ++row;
    }
    (void)dialog_caption(m->frame, row + 1, 2, kMenuNote);
    (void)dialog_buttons(m->frame, m, kvlfilterOk, kvlfilterCancel, kMenuHelp);
}

}  // namespace

void kvldmpfilter(Widget*, void* client, void*) {
    auto* m = new FilterMenu;
    // The editor must outlive the menu, since Ok and Cancel go back to it and its definition.
    m->editor = static_cast<DumpEditor*>(client);
    // Read before the menu is built, because its fields start from these choices.
    m->s = filter::read(m->editor->def);
    (void)open_dialog(m, {kMenuTitle, 20, 52, 2, 14}, build_menu);
}

}  // namespace qor::ui
