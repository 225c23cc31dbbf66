// The execute dialog of the restore screens: run the restore now, at a date
// and time, or (with one chosen backup) as a listing, verify, tape-error,
// end-point or statistics run; the keys of enciphered backups are asked for
// first.  Stored jobs open the job monitor (or the status of the one job),
// special runs the status of their job.
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "char/defs/backupdef.h"
#include "common/cipher.h"
#include "char/defs/privilege.h"
#include "char/defs/restoredef.h"
#include "char/launch/loadrun.h"
#include "char/ui/monitor/jobmon.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"

namespace qor::ui {

namespace {

using defs::loadswitches;
using launch::ChosenBackup;
using launch::RestoreTemplate;

// Asks how the chosen backups are to be restored and starts that run. kvlldDelayed opens the
// dialog around a Delayed, which holds the choice, the date fields and the run. The first OK leads
// to the key dialog if a backup still needs its key, and OK must then be pressed again to start.
// After that the dialog is closed, and the run goes to run_builder for now or a date, or to
// ldDelayedRunLoad, which changes the global restore switches for one special run and puts them
// back. The date helpers at the end convert between a time and the six typed fields.
constexpr int kTitle = 804, kRunLabel = 1049, kNow = 1048, kAtTime = 218, kListing = 219, kVerify = 221,
              kEndPoints = 222, kStatistics = 223, kTapeErrors = 220, kWhenLabel = 805, kOk = 9, kCancel = 13,
              kHelp = 2, kHelpTopic = 62;
constexpr int kBadDate = 404, kBadTime = 511, kPast = 806;
constexpr int kKeyTitle = 1113, kHostLabel = 233, kNameLabel = 250, kIndexLabel = 234, kStartLabel = 252,
              kKeyLabel = 1114, kSkip = 1100, kWrongKey = 1115;
// These share one number range with the special runs: 2 listing, 3 tape errors, 4 verify, 5 end
// points, 6 statistics.
constexpr int kChoiceNow = 1, kChoiceAtTime = 0;
constexpr int kIndex = 87, kDirectory = 90, kErrorFile = 88, kListFile = 89, kPretend = 95, kStatsReport = 97,
              kStatsOnly = 53, kTapeErrorSw = 52, kVerifySw = 47, kEndPointSw = 51;
constexpr std::size_t kKeyChars = 8, kMaxArgument = 59;
constexpr const char* kKeyRefused = " *()!'<>=:;{}";


// The execution the dialog prepares: the restore screens' tables.
struct Execution {
    // Borrowed from the caller of kvlldDelayed, so that vector must outlive the dialog. Keys
    // entered here are written straight into it.
    std::vector<ChosenBackup>* chosen = nullptr;
    std::vector<RestoreTemplate> templates;
};

// Lives from kvlldDelayed to ldDelayedCancel. The widgets are given the addresses of kind, fields
// and changed, so it must not go before its frame.
struct Delayed {
    Execution run;
    Widget* parent = nullptr;
    std::int32_t kind = kChoiceNow;
    DateFields fields;
    Frame* frame = nullptr;
    std::vector<Widget*> date_widgets;
    char changed = 0;
};

// The backups still asking for their key: the first from `from` on.
std::size_t next_unverified(const std::vector<ChosenBackup>& chosen, std::size_t from) {
    for (std::size_t i = from; i < chosen.size(); ++i)
        if (launch::check_encrypt(chosen[i]) == 1) return i;
    // The size stands for "none left"; callers compare with it before indexing.
    return chosen.size();
}

// Once per dialog: the keys of the execution have been asked for.
bool verify_encryptkey = false;

// ---------------------------------------------------------------- job monitor

void show_jobs(Widget* parent, const std::vector<std::int32_t>& jobs) {
    // Two or more jobs open the list, exactly one opens its status, and none opens nothing.
    if (jobs.size() >= 2) kvllistmon(parent, jobs.data(), static_cast<int>(jobs.size()));
    else if (jobs.size() == 1) kvlloadshow(parent, jobs.front(), nullptr);
}

// when is 0 for now or a start time, but a special run with templates passes its kind here, 2 or
// 6.
void run_builder(Widget* parent, const Execution& run, std::int32_t when) {
    const launch::BuiltJobs built = launch::kvlldbldrun(parent, when, *run.chosen, run.templates);
    show_jobs(parent, built.jobs);
}

// ---------------------------------------------------------------- special runs

std::optional<std::string> value_of(int code) {
    // An empty result means switch off or no value; handed back to put, it leaves the switch off.
    // The two functions together save and restore a switch.
    if (!defs::getswitch(loadswitches, code)) return std::nullopt;
    const std::string* v = defs::getswitchval(loadswitches, code, 0);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The switch is turned off before the new value is set as value 0, and stays off when there is
// none.
void put(int code, const std::optional<std::string>& v) {
    defs::offswitch(loadswitches, code);
    if (v) defs::changeswitchval(loadswitches, code, *v, 0);
}

// Expects exactly one chosen backup: run_choices offers the special kinds only then, and
// kvlldDelayed refuses an empty choice, so front() is valid.
void ldDelayedRunLoad(Widget* parent, const Execution& run, int kind) {
    const ChosenBackup& first = run.chosen->front();
    defs::loadinclude.clear();
    defs::loadexclude.clear();
    // Saved before the backup's own index and base directory take their place, and put back after
    // the run.
    const std::optional<std::string> index = value_of(kIndex), directory = value_of(kDirectory);
    put(kIndex, first.index);
    std::string base = first.base.value_or("");
    // "/home/" becomes "/home", while "/" alone has length 1 and is kept. An empty base is turned
    // into "/" below.
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    put(kDirectory, base.empty() ? std::string("/") : base);
    // The run's own list and error files stay on this host.
    std::vector<std::pair<int, std::string>> files;
    for (int code : {kListFile, kErrorFile})
        if (auto v = value_of(code); v && v->find(':') == std::string::npos) {
            // Only values without a colon come here, so one that already has a host part is left
            // as it is. The text as the user set it is kept for the way back.
            files.emplace_back(code, *v);
            put(code, defs::this_host() + ":" + *v);
        }
    // The user may have had this switch on already, so it is turned off at the end only if it was
    // off before.
    const bool had_stats = defs::getswitch(loadswitches, kStatsReport);
    bool built = false;
    defs::onswitch(loadswitches, kPretend);
    switch (kind) {
    case 6:
        defs::onswitch(loadswitches, kStatsReport);
        defs::onswitch(loadswitches, kStatsOnly);
        [[fallthrough]];
    case 2:
        // With templates, listing and statistics go through the job builder, and built keeps the
        // direct run below from starting a second time. Without templates they take the direct run
        // like the other kinds.
        if (!run.templates.empty()) {
            // The templates run with the user's own directory, not with the base of the backup set
            // above.
            put(kDirectory, directory);
            run_builder(parent, run, kind);
            built = true;
        }
        break;
    case 3: defs::onswitch(loadswitches, kTapeErrorSw); break;
    case 4: defs::onswitch(loadswitches, kVerifySw); break;
    case 5: defs::onswitch(loadswitches, kEndPointSw); break;
    default: break;
    }
    // Starts below any job number accepted at the end, so a run that stores none opens no status.
    std::int32_t job = -1;
    if (!built) (void)launch::kvlloadrun(parent, kind, 0, -1, job, first.job_id);
    // The switches may be put back only now, after the run has been started from them, and before
    // the status dialog opens.
    put(kIndex, index);
    put(kDirectory, directory);
    if (!had_stats) defs::offswitch(loadswitches, kStatsReport);
    for (int code : {kPretend, kTapeErrorSw, kVerifySw, kEndPointSw, kStatsOnly}) defs::offswitch(loadswitches, code);
    for (const auto& [code, value] : files) put(code, value);
    if (!built && job > 0) kvlloadshow(parent, job, nullptr);
}

// ---------------------------------------------------------------- key dialog

struct KeyDialog {
    // Borrowed: the execute dialog stays open beneath this one and still owns it.
    Delayed* delayed = nullptr;
    std::size_t current = 0;
    // Eight characters and the terminator; the entry field is limited to the same eight and writes
    // here.
    char key[kKeyChars + 1] = {};
    char changed = 0;
    Frame* frame = nullptr;
    Entry* entry = nullptr;
    // In the order host, name, index, start, which the captions and the texts of label_backup must
    // follow.
    std::array<Label*, 4> values{};
};

// An empty key field with the focus, ready for the next key.
void clear_key(KeyDialog* k) {
    kvlChangeEntry(k->entry, "");
    kvlFrameFocus(k->entry);
}

void label_backup(KeyDialog* k) {
    const ChosenBackup& b = (*k->delayed->run.chosen)[k->current];
    const std::string none = "<none>";
    const std::string texts[] = {b.host, b.name.empty() ? none : b.name, b.index.value_or(none),
                                 kvlstrftime(defs::dateorder.c_str(), b.start)};
    for (std::size_t i = 0; i < k->values.size(); ++i)
        kvlChangeLabel(k->values[i], 2, reinterpret_cast<std::intptr_t>(texts[i].c_str()));
    clear_key(k);
}

// OK, skip and cancel all end here. The flag lets the next OK of the execute dialog pass without
// asking again, even after a cancel; closing does not itself start the run.
void close_keys(KeyDialog* k) {
    verify_encryptkey = true;
    (void)kvlDestroyWidget(k->frame);
    delete k;
}

// May delete k, so a caller must not touch it afterwards.
void move_on(KeyDialog* k, std::size_t next) {
    if (next >= k->delayed->run.chosen->size()) {
        close_keys(k);
        return;
    }
    k->current = next;
    label_backup(k);
}

void EnterKeyOk(Widget* w, void* client, void*) {
    auto* k = static_cast<KeyDialog*>(client);
    ChosenBackup& b = (*k->delayed->run.chosen)[k->current];
    // Drops the four characters of the kind word and its blank: "AES abc" leaves "abc". A text of
    // four characters or fewer leaves nothing to compare.
    const std::string stored = b.encryption.size() > 4 ? b.encryption.substr(4) : std::string();
    if (!cipher::stored_key_fits(stored, k->key)) {
        // The dialog stays on the same backup until a key fits or the user skips or cancels.
        clear_key(k);
        msgshowerror(w, kvlmessages, kWrongKey, nullptr);
        return;
    }
    // The restore job is given the key itself behind its kind word: the
    // stored text only checks it.
    b.encryption = "AES " + std::string(k->key);
    b.key_verified = true;
    move_on(k, next_unverified(*k->delayed->run.chosen, k->current + 1));
}

// Skipped backups keep their unverified key and get no job.
void EnterKeySkip(Widget*, void* client, void*) {
    auto* k = static_cast<KeyDialog*>(client);
    // The search goes on behind the current backup; a skipped one still counts as unverified and
    // would otherwise come up again at once.
    move_on(k, next_unverified(*k->delayed->run.chosen, k->current + 1));
}

// Keys accepted before the cancel stay in their backups.
void EnterKeyCancel(Widget*, void* client, void*) { close_keys(static_cast<KeyDialog*>(client)); }

// entry must be the index of a backup that still needs its key, as found by next_unverified.
void verify_encrypt_key(Widget*, Delayed* d, std::size_t entry) {
    auto* k = new KeyDialog;
    k->delayed = d;
    k->current = entry;
    k->frame = kvlCreateFrame(kKeyTitle, 13, 55, 4, 12, 2);
    if (!k->frame) {
        delete k;
        return;
    }
    const int captions[] = {kHostLabel, kNameLabel, kIndexLabel, kStartLabel};
    for (std::size_t i = 0; i < k->values.size(); ++i) {
        const int row = 1 + static_cast<int>(i);
        (void)kvlCreateLabel(k->frame, 1, captions[i], 0, 0, 0, 300, row, 2, 0, 1, true);
        k->values[i] = kvlCreateLabel(k->frame, 2, reinterpret_cast<std::intptr_t>(""), -1, 0, 0, 0, row, 16, 36, 1, true);
    }
    (void)kvlCreateLabel(k->frame, 1, kKeyLabel, 0, 0, 0, 300, 6, 2, 0, 1, true);
    k->entry = kvlCreateEntry(k->frame, 0, 0, 0, 6, 16, static_cast<int>(kKeyChars), static_cast<int>(kKeyChars), 3,
                              kKeyRefused, "", k->key, &k->changed, true);
    k->entry->mask = '*';  // a key is never shown
    const BarItemDesc items[] = {{kOk, nullptr, k, EnterKeyOk, 1, 0, 0},
                                 {kSkip, nullptr, k, EnterKeySkip, 0, 0, 0},
                                 {kCancel, nullptr, k, EnterKeyCancel, 0, 0, 0}};
    (void)kvlCreateBar(k->frame, items, 3);
    // Comes after the entry field is created, because labelling a backup also clears and focuses
    // that field.
    label_backup(k);
    (void)kvlRealizeWidget(k->frame);
}

// ---------------------------------------------------------------- execute dialog

void ldDelayedCancel(Widget*, void* client, void*) {
    // Also the closing step of OK; d is gone when it returns.
    auto* d = static_cast<Delayed*>(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void ldDelayedOptionVerify(Widget*, void* client, void* call) {
    auto* d = static_cast<Delayed*>(client);
    // The date widgets are wanted for one choice only; any other hides them, the special runs
    // included.
    const bool shown = static_cast<OptionChoiceData*>(call)->value == kChoiceAtTime;
    for (Widget* w : d->date_widgets) {
        if (shown) kvlFrameRealize(d->frame, w);
        else kvlFrameUnrealize(d->frame, w);
    }
}

void ldDelayedOk(Widget* w, void* client, void*) {
    auto* d = static_cast<Delayed*>(client);
    // Only the first OK can lead to the key dialog. It returns without starting anything, since
    // the keys are entered later through callbacks.
    if (!verify_encryptkey) {
        if (const std::size_t i = next_unverified(*d->run.chosen, 0); i < d->run.chosen->size()) {
            verify_encrypt_key(w, d, i);
            return;
        }
    }
    std::int32_t when = 0;
    if (d->kind == kChoiceAtTime) {
        std::string shown;
        if (const int message = check_typed_date(d->fields, when, shown); message != 0) {
            // The date as typed goes into the message, cut to 59 characters; it is filled in for a
            // bad time as well.
            msgsetarg(0, shown.substr(0, kMaxArgument));
            msgshowerror(w, kvlmessages, message, msgargs);
            return;
        }
        // The current second itself is still accepted.
        if (when < static_cast<std::int32_t>(std::time(nullptr))) {
            msgshowerror(w, kvlmessages, kPast, nullptr);
            return;
        }
    }
    // Copied out because closing the dialog deletes d. The copied run still points to the caller's
    // backups, with the keys entered.
    Widget* parent = d->parent;
    const Execution run = d->run;
    const std::int32_t kind = d->kind;
    ldDelayedCancel(w, d, nullptr);
    // Now is choice 1 in the dialog but time 0 for the builder, so the kind cannot be passed on as
    // it is.
    if (kind == kChoiceNow) run_builder(parent, run, 0);
    else if (kind == kChoiceAtTime) run_builder(parent, run, when);
    else ldDelayedRunLoad(parent, run, kind);
}

// The last number of each row is the value that ends up in kind. Special runs need exactly one
// chosen backup, and end points, statistics and tape errors also need it to have an index.
std::vector<BarItemDesc> run_choices(const std::vector<ChosenBackup>& chosen) {
    std::vector<BarItemDesc> rows{{kNow, nullptr, nullptr, ldDelayedOptionVerify, 0, 0, kChoiceNow},
                                  {kAtTime, nullptr, nullptr, ldDelayedOptionVerify, 0, 0, kChoiceAtTime}};
    if (chosen.size() != 1) return rows;
    rows.push_back({kListing, nullptr, nullptr, ldDelayedOptionVerify, 0, 0, 2});
    rows.push_back({kVerify, nullptr, nullptr, ldDelayedOptionVerify, 0, 0, 4});
    if (chosen.front().index) {
        rows.push_back({kEndPoints, nullptr, nullptr, ldDelayedOptionVerify, 0, 0, 5});
        rows.push_back({kStatistics, nullptr, nullptr, ldDelayedOptionVerify, 0, 0, 6});
        rows.push_back({kTapeErrors, nullptr, nullptr, ldDelayedOptionVerify, 0, 0, 3});
    }
    return rows;
}

void build_date_fields(Delayed* d) {
    (void)kvlCreateLabel(d->frame, 1, kWhenLabel, 0, 0, 0, 300, 3, 2, 0, 1, true);
    add_date_entries(d->frame, 4, 2, d->fields, &d->changed, d->date_widgets);
}

}  // namespace

// Keeps the address of chosen but takes over the templates. An empty choice opens no dialog.
void kvlldDelayed(Widget* parent, std::vector<ChosenBackup>& chosen, std::vector<RestoreTemplate> templates) {
    if (chosen.empty()) return;
    auto* d = new Delayed;
    d->parent = parent;
    d->run.chosen = &chosen;
    d->run.templates = std::move(templates);
    d->fields = date_fields_now();
    // Reset for each dialog, so a new execution asks for its keys again.
    verify_encryptkey = false;
    d->frame = kvlCreateFrame(kTitle, 9, 35, 6, 22, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    (void)kvlCreateLabel(d->frame, 1, kRunLabel, 0, 0, 0, 300, 1, 2, 0, 1, true);
    const std::vector<BarItemDesc> rows = run_choices(chosen);
    (void)kvlCreateOption(d->frame, 0, 0, 300, 1, 12, 0, rows.data(), static_cast<int>(rows.size()), d, &d->kind,
                          &d->changed, true);
    build_date_fields(d);
    const BarItemDesc items[] = {{kOk, nullptr, d, ldDelayedOk, 1, 0, 0},
                                 {kCancel, nullptr, d, ldDelayedCancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
    (void)kvlRealizeWidget(d->frame);
    // The starting choice is now, so the date widgets are hidden once the frame has been realized.
    for (Widget* w : d->date_widgets) kvlFrameUnrealize(d->frame, w);
}

// ---------------------------------------------------------------- typed dates

DateFields date_fields_of(std::int32_t time_value) {
    DateFields f;
    const std::time_t t = time_value;
    std::tm tm{};
    (void)localtime_r(&t, &tm);
    // The fields are always stored as year, month, day, hour, minute, second, in local time.
    // tm_year counts from 1900, so 2024 is 124 and gives "24"; tm_mon counts from 0.
    const int values[] = {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (std::size_t i = 0; i < 6; ++i) std::snprintf(f.text[i], sizeof f.text[i], "%02d", values[i]);
    return f;
}

DateFields date_fields_now() { return date_fields_of(now32()); }

// Only the position on screen follows the date order; each entry writes to its fixed field. Six
// entries of two columns and five separators take 17 columns: from column 2, the entries stand at
// 2, 5, 8, 11, 14 and 17. Separators are collected too, so they hide and show with the entries.
void add_date_entries(Frame* f, int row, int col, DateFields& fields, char* changed, std::vector<Widget*>& widgets) {
    const std::array<int, 3> order = date_field_order(defs::dateorderind);
    for (int i = 0; i < 6; ++i) {
        const int field = i < 3 ? order[static_cast<std::size_t>(i)] : i;
        widgets.push_back(kvlCreateEntry(f, 0, 0, 0, row, col, 2, 2, 0, "", fields.text[field], fields.text[field],
                                         changed, true));
        col += 2;
        if (i < 5) {
            const char* sep = i < 2 ? "/" : i == 2 ? " " : ":";
            widgets.push_back(kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(sep), -1, 0, 0, 0, row, col, 1, 1,
                                             true));
            col += 1;
        }
    }
}

// Gives field indexes, 0 for year, 1 month, 2 day. 5 March 2024 reads 05/03/24 for order 2,
// 24/03/05 for order 3 and 03/05/24 for any other.
std::array<int, 3> date_field_order(int order) {
    if (order == 2) return {2, 1, 0};
    if (order == 3) return {0, 1, 2};
    return {1, 2, 0};
}

// Returns 0 or the number of the error message. time_value is set only on success, shown also on
// failure.
int check_typed_date(const DateFields& f, std::int32_t& time_value, std::string& shown) {
    int v[6];
    // Empty text reads as 0: an empty month or day is refused below, an empty hour counts as
    // midnight.
    for (std::size_t i = 0; i < 6; ++i) v[i] = std::atoi(f.text[i]);
    const auto order = date_field_order(defs::dateorderind);
    shown.clear();
    for (std::size_t i = 0; i < 3; ++i) shown += (i ? "/" : "") + std::string(f.text[order[i]]);
    const int year = v[0], month = v[1], day = v[2];
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || year < 0 || year > 99) return kBadDate;
    // The month must have passed its range check before it indexes the table. For February, 24 % 4
    // is 0 and allows 29 days, 23 allows 28, and year 00 counts as a leap year.
    const int days = month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
    if (day < 1 || day > days) return kBadDate;
    if (v[3] < 0 || v[3] > 23 || v[4] < 0 || v[4] > 59 || v[5] < 0 || v[5] > 59) return kBadTime;
    // The same reading as a version key's date: one pivot for both.
    time_value = launch::template_key_time(shown + " " + f.text[3] + ":" + f.text[4] + ":" + f.text[5]);
    return 0;
}

}  // namespace qor::ui
