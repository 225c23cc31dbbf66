// The backup definition editor: the definition's main settings as labels,
// every other switch that is on as a grouped summary, and the menus that
// lead to the dialogs changing it, to saving it and to running it.  The
// editor holds its own database connection, and with it the definition's
// record lock, until it closes.
#include <array>
#include <cstdlib>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/launch/dumprun.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/shared/dialogs.h"
#include "char/ui/backup/dumpfilter.h"
#include "char/ui/backup/dumptemp.h"
#include "char/ui/monitor/jobmon.h"
#include "char/ui/backup/outfile.h"
#include "char/ui/backup/quikdmp.h"
#include "char/ui/backup/volmount.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/users.h"
#include "db/client.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::ui {

namespace {

namespace bd = defs::bdefrec;
namespace sw = defs::code;

// kvlbuilddump checks the rights, reads the definition over a new connection into a heap-allocated
// DumpEditor and builds the screen around it. The menu rows carry that editor as client data, so
// the dialogs change its definition in place and then run kvlBuildDumpChangeScreenCB, which
// redraws labels and summary and marks the definition changed. Quit asks first when that mark is
// set. A run goes through kvlBuildDumpRunDump, which alters a few switches for the launcher and
// puts them back afterwards.
constexpr int kTitle = 58, kSummaryTitle = 38, kStartLabel = 187, kHostLabel = 185, kFormatLabel = 42,
              kKindLabel = 727, kDeviceLabel = 25, kIndexLabel = 234, kNone = 554;
constexpr int kFileMenu = 133, kSave = 51, kSaveAs = 747, kPrint = 136, kQuit = 1, kOptionsMenu = 137,
              kQuick = 756, kDirHost = 41, kDestination = 78, kOutputType = 1030, kFilters = 73, kTemplates = 68,
              kFileControl = 74, kProtection = 1087, kInteraction = 77, kIndexDialog = 70, kReports = 69,
              kRunMenu = 79, kExecute = 47, kPreview = 48, kMountRun = 1253, kHelp = 2, kHelpTopic = 24;
constexpr int kNoDatabase = 497, kReadFailed = 1017, kLookOnly = 768, kNoRun = 898, kLeaveUnsaved = 188;
constexpr int kBaseLine = 731, kNeverRun = 732, kOwnLine = 733, kIncludeLine = 172, kExcludeLine = 173;
// Indexed by the record's kind, so the order has to follow the values 0, 1 and 2.
constexpr int kKindTexts[] = {728, 729, 730};
constexpr int kIncremental = 2, kValueCol = 19, kFirstRow = 3, kSummaryRow = 9, kWidth = 80;
constexpr std::size_t kMethodChars = 4;
// Switch codes, apart from the message numbers above: 78 is the pretend switch here, while
// kDestination uses the same number for the text of a menu row.
constexpr int kPremount = 75, kTimeAfter = 1, kTimeBefore = 5, kPretend = 78;


std::string text_of(int message) { return widget_text(message, nullptr, nullptr); }

std::string last_run_text(int db, std::int32_t number) {
    std::int32_t base = 0;
    const std::string t = kvlstrftime(defs::dateorder.c_str(), defs::kvllastdump(db, number, &base));
    return t.empty() ? text_of(kNeverRun) : t;
}

// msgargs is shared by the message calls, so it is filled right before the message is fetched. The
// callers' arguments are finished strings by then, and the lookups that made them cannot disturb
// the slots.
std::string message_with(int message, std::initializer_list<std::string> args) {
    int i = 0;
    for (const std::string& a : args) msgsetarg(i++, a);
    return msgretrievechar(kvlmessages, message, nullptr, nullptr, msgargs);
}

// A text of 20 characters gets (80 - 20) / 2 = 30 blanks in front. The size is tested first
// because the subtraction is unsigned and would wrap for a text longer than 80.
std::string centred(const std::string& text) {
    const std::size_t pad = text.size() < static_cast<std::size_t>(kWidth) ? (kWidth - text.size()) / 2 : 0;
    return std::string(pad, ' ') + text;
}

// Any status but ICC_OK gives false, a read error as much as a missing record; the callers then
// show the raw id or leave the line out.
template <std::size_t N>
bool read_by_id(int db, int type, int version, int index, std::int32_t id, std::array<std::uint8_t, N>& rec) {
    return defs::first_record(db, type, version, index, defs::key_of({id}), false, rec) == db::ICC_OK;
}

// One value of a switch as the summary shows it.
std::string value_text(const defs::BackupDefinition& def, int code, const std::string& value) {
    const int db = def.connection;
    // A value with a leading '*' carries its text itself, so "*abc" shows as "abc" without a
    // lookup. Any other value is taken as a device id, and if that record cannot be read the
    // stored text is shown.
    if (code == kPremount) {
        if (!value.empty() && value[0] == '*') return value.substr(1);
        namespace dev = db::rec::device;
        std::array<std::uint8_t, dev::kSize> rec{};
        if (read_by_id(db, dev::kType, dev::kVersion, dev::kIdIndex, std::atoi(value.c_str()), rec))
            return dev::name.str(rec.data());
        return value;
    }
    if (code == sw::volume_pool) {
        namespace pool = db::rec::pool;
        std::array<std::uint8_t, pool::kSize> rec{};
        if (read_by_id(db, pool::kType, pool::kVersion, pool::kIdIndex, std::atoi(value.c_str()), rec))
            return pool::name.str(rec.data());
        return value;
    }
    // The value is a word, a blank and a time in seconds. Of "x 86400" the "x " stays and 86400 is
    // formatted by dateorder; without a blank the value is shown as stored.
    if (code == kTimeAfter || code == kTimeBefore) {
        const auto blank = value.find(' ');
        if (blank == std::string::npos) return value;
        return value.substr(0, blank) + " " +
               kvlstrftime(defs::dateorder.c_str(), std::atoi(value.c_str() + blank + 1));
    }
    // The key that follows the method is never shown.
    if (code == sw::encrypt) return value.substr(0, kMethodChars);
    return value;
}

// Adds at most two lines, and none unless the kind is incremental. The first needs a readable base
// record, the second an own_runs above 0.
void base_lines(const defs::BackupDefinition& def, std::vector<std::string>& lines) {
    const auto* r = def.record.data();
    if (bd::kind.get(r) != kIncremental) return;
    std::array<std::uint8_t, bd::v2::kSize> base{};
    if (read_by_id(def.connection, bd::kType, bd::kShortVersion, bd::kNumberIndex, bd::base.get(r), base))
        lines.push_back(message_with(kBaseLine, {bd::v2::name.str(base.data()),
                                                 last_run_text(def.connection, bd::base.get(r))}));
    if (bd::own_runs.get(r) > 0)
        lines.push_back(message_with(kOwnLine, {last_run_text(def.connection, def.number())}));
}

void relabel(DumpEditor* e) {
    const defs::SwitchSet& s = e->def.switches;
    // The switch is asked before its value, so a value still held by a switch that is off shows as
    // none, like an empty one.
    auto value = [&](int code) {
        const std::string* v = defs::getswitch(s, code) ? defs::getswitchval(s, code, 0) : nullptr;
        return v && !v->empty() ? *v : text_of(kNone);
    };
    const auto* r = e->def.record.data();
    std::string device = bd::device_name.str(r);
    const std::string device_host = bd::device_host.str(r);
    // The host goes in front when the id is negative and the device lies elsewhere: host "nodeb"
    // and device "/dev/x" give "nodeb:/dev/x". With an id of 0 or more the name stands alone.
    if (bd::device_id.get(r) < 0 && !device_host.empty() && device_host != defs::this_host())
        device = device_host + ":" + device;
    if (device.empty()) device = text_of(kNone);
    const std::int32_t kind = bd::kind.get(r);
    // Text i goes into label i, so this order must match the captions in build_screen. A kind
    // outside 0 to 2 shows as none, which keeps the array access in range.
    const std::string texts[] = {value(sw::start_directory),
                                 value(sw::run_host),
                                 text_of(defs::getdumpformatlabel(e->def)),
                                 text_of(kind >= 0 && kind <= 2 ? kKindTexts[kind] : kNone),
                                 device,
                                 value(sw::index_file)};
    for (std::size_t i = 0; i < e->values.size(); ++i)
        kvlChangeLabel(e->values[i], 2, reinterpret_cast<std::intptr_t>(texts[i].c_str()));
}

// Overwrites `entries` without freeing what was there, so on a redraw the old entries must be
// released first, as kvlBuildDumpOptionsChangeCB does. One entry is allocated even for an empty
// summary.
void fill_summary(DumpEditor* e) {
    const auto lines = kvlBuildDumpBuildOptions(e->def);
    e->count = static_cast<int>(lines.size());
    e->entries = kvlNewListStruc(e->count > 0 ? e->count : 1);
    for (int i = 0; i < e->count; ++i)
        kvlListAddEntry(e->entries, i, i, 0, 2, 1,
                        {{reinterpret_cast<std::intptr_t>(lines[static_cast<std::size_t>(i)].c_str()), lp_column}});
}

void kvlBuildDumpOptionsChangeCB(DumpEditor* e) {
    kvlFreeListStruc(e->summary);
    fill_summary(e);
    kvlListChangeDisplay(e->summary, e->count, -1, nullptr, e->entries, nullptr, nullptr, -1);
}

DumpEditor* editor_of(void* client) { return static_cast<DumpEditor*>(client); }

// The order matters: the destroy callbacks run while the editor and its connection still exist,
// the entries need the direct call because the list widget went with the frame, and the editor
// holding both handles is deleted last.
void kvlBuildDumpExitVerifyCB(Widget*, void* client, void*) {
    DumpEditor* e = editor_of(client);
    (void)kvlDestroyWidget(e->frame);  // runs the list's rebuild
    kvlFreeListStrucDirect(e->entries, e->count);
    (void)kvldb_close(e->def.connection);
    delete e;
}

void kvlBuildDumpExitCB(Widget* w, void* client, void*) {
    DumpEditor* e = editor_of(client);
    if (!e->def.changed) {
        kvlBuildDumpExitVerifyCB(w, e, nullptr);
        return;
    }
    msgshowwarning(w, kvlmessages, kLeaveUnsaved, msgargs, kvlBuildDumpExitVerifyCB, nullptr, e, nullptr);
}

// may_execute only decides whether the Run menu is built. The right is asked again at each run,
// because the stored rights can change while the editor is open.
bool may_run(Widget* w, DumpEditor* e) {
    if (may_on_definition(e->def.connection, e->def.number(), defs::kExecute)) return true;
    refuse_user(w);
    return false;
}

void run_checked(Widget* w, DumpEditor* e, int mode) {
    if (may_run(w, e)) kvlBuildDumpRunDump(w, mode, e->def, nullptr);
}

// Execute after choosing the drives and pool volumes of the run.
void kvlBuildDumpMountDump(Widget* w, void* client, void*) {
    DumpEditor* e = editor_of(client);
    if (may_run(w, e)) kvlaskvolmnt(w, e->def, nullptr);
}

void kvlBuildDumpExecDump(Widget* w, void* client, void*) { run_checked(w, editor_of(client), launch::kQueueJob); }
void kvlBuildDumpPrevDump(Widget* w, void* client, void*) { run_checked(w, editor_of(client), launch::kPreviewNow); }

void kvlBuildDumpReports(Widget* w, void* client, void*) {
    DumpEditor* e = editor_of(client);
    kvlldrptopt(w, &e->def, kvlBuildDumpChangeScreenCB, e);
}

// Level 0 starts a menu and the level 1 rows after it belong to it. Full rights give 22 rows;
// without write and execute rights four remain: the File heading, Print, Quit and Help.
std::vector<TopBarRow> menu_rows(DumpEditor* e) {
    std::vector<TopBarRow> rows{{kFileMenu, 0, nullptr, nullptr}};
    if (e->may_write) {
        rows.push_back({kSave, 1, e, kvldumpsaveOldName});
        rows.push_back({kSaveAs, 1, e, kvldumpsaveNewName});
    }
    rows.push_back({kPrint, 1, e, kvldumpprint});
    rows.push_back({kQuit, 1, e, kvlBuildDumpExitCB});
    if (e->may_write) {
        const TopBarRow options[] = {{kOptionsMenu, 0, nullptr, nullptr},
                                     {kQuick, 1, e, kvlquikdmpeditor},
                                     {kDirHost, 1, e, kvlchangedir},
                                     {kDestination, 1, e, kvloutfile},
                                     {kOutputType, 1, e, kvlbkuptype},
                                     {kFilters, 1, e, kvldmpfilter},
                                     {kTemplates, 1, e, kvldumptemp},
                                     {kFileControl, 1, e, kvlfilectl},
                                     {kProtection, 1, e, kvlprotect},
                                     {kInteraction, 1, e, kvlinteract},
                                     {kIndexDialog, 1, e, kvldumpindex},
                                     {kReports, 1, e, kvlBuildDumpReports}};
        rows.insert(rows.end(), std::begin(options), std::end(options));
    }
    if (e->may_execute) {
        rows.push_back({kRunMenu, 0, nullptr, nullptr});
        rows.push_back({kExecute, 1, e, kvlBuildDumpExecDump});
        rows.push_back({kPreview, 1, e, kvlBuildDumpPrevDump});
        rows.push_back({kMountRun, 1, e, kvlBuildDumpMountDump});
    }
    rows.push_back({kHelp, 0, help_topic_client(kHelpTopic), hlphelp});
    return rows;
}

void build_screen(DumpEditor* e) {
    Frame* f = e->frame;
    const auto rows = menu_rows(e);
    (void)kvlCreateTopBar(f, rows.data(), static_cast<int>(rows.size()));
    const int captions[] = {kStartLabel, kHostLabel, kFormatLabel, kKindLabel, kDeviceLabel, kIndexLabel};
    for (int i = 0; i < static_cast<int>(std::size(captions)); ++i) {
        (void)kvlCreateLabel(f, 1, captions[i], 0, 0, 0, 300, kFirstRow + i, 1, 0, 1, true);
        e->values.push_back(kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(""), -1, 0, 0, 0, kFirstRow + i,
                                           kValueCol, kWidth - kValueCol - 1, 1, true));
    }
    // relabel needs the value labels pushed above, and the list below is created from the entries
    // and count that fill_summary sets.
    relabel(e);
    fill_summary(e);
    const std::string title = text_of(kSummaryTitle);
    const int column[] = {1};  // inside the list's left border
    e->summary = kvlCreateList(f, 0, 0, 200, 200, kSummaryRow, 0, 0, 0, e->count, 1, column, e->entries,
                               title.c_str(), 0, 0, true);
}

}  // namespace

std::vector<std::string> kvlBuildDumpBuildOptions(const defs::BackupDefinition& def) {
    std::vector<std::string> lines;
    base_lines(def, lines);
    if (def.include) lines.push_back(text_of(kIncludeLine) + " " + *def.include);
    if (def.exclude) lines.push_back(text_of(kExcludeLine) + " " + *def.exclude);
    const defs::SwitchSet& s = def.switches;
    // Once a pool line is written, a cartridge switch in a later slot is left out. This depends on
    // slot order: a cartridge ahead of the pool is still listed.
    bool pool_shown = false;
    int group = -1;
    for (int i = 0; i < s.used; ++i) {
        const defs::SwitchSlot& slot = s.slots[static_cast<std::size_t>(i)];
        if (!slot.on || slot.group == -1) continue;
        if (slot.code == sw::cartridge && pool_shown) continue;
        // The group number is also the message number of its heading. A heading is written at each
        // change, so slots of groups 5, 5, 9 give two; a group keeps to one heading when its slots
        // are adjacent.
        if (slot.group != group) {
            lines.push_back(centred(text_of(slot.group)));
            group = slot.group;
        }
        std::string line = text_of(slot.label);
        // Bounded by the count and by the vector's size, with unset values passed over: label "L"
        // with "a", unset, "b" gives "L, a, b".
        for (int v = 0; v < slot.count && v < static_cast<int>(slot.values.size()); ++v)
            if (const auto& value = slot.values[static_cast<std::size_t>(v)])
                line += ", " + value_text(def, slot.code, *value);
        lines.push_back(line);
        if (slot.code == sw::volume_pool) pool_shown = true;
    }
    return lines;
}

void kvlBuildDumpRunDump(Widget* w, int mode, defs::BackupDefinition& def, const DestroyRecord* on_close,
                         std::int32_t job) {
    defs::SwitchSet& s = def.switches;
    if (mode == launch::kPreviewNow) defs::onswitch(s, kPretend);
    // The list and error files of a run elsewhere stay on this host.
    std::vector<std::pair<int, std::string>> saved;
    for (int code : {sw::list_file, sw::error_file}) {
        const std::string* v = defs::getswitch(s, code) ? defs::getswitchval(s, code, 0) : nullptr;
        // A value without a colon names no host, so on host "nodea" the file "/tmp/l" becomes
        // "nodea:/tmp/l" for the launch. The plain value is copied first so that it can be put
        // back.
        if (v && v->find(':') == std::string::npos) {
            saved.emplace_back(code, *v);
            defs::changeswitchval(s, code, defs::this_host() + ":" + *v, 0);
        }
    }
    const int started = launch::kvldumprun(w, mode, def, job);
    // The switches are reset before the result is looked at, so after a failed launch too the
    // definition does not keep values meant for the run alone.
    defs::offswitch(s, kPretend);
    for (const auto& [code, value] : saved) defs::changeswitchval(s, code, value, 0);
    // A preview is shown under the negated job id: job 12 is passed as -12, a queued one as 12.
    // After a failed launch no screen opens and `on_close` is not used.
    if (started >= 0) kvldumpshow(w, mode == launch::kPreviewNow ? -job : job, nullptr, on_close);
}

void kvlBuildDumpChangeScreenCB(Widget*, void* client, void*) {
    DumpEditor* e = editor_of(client);
    relabel(e);
    kvlBuildDumpOptionsChangeCB(e);
    e->def.changed = true;
}

void kvlbuilddump(Widget* parent, std::int32_t number, DumpList* list) {
    if (!may_use_class(kBackupDefClass, defs::kRead)) {
        refuse_user(parent);
        return;
    }
    dumporload = kBackupSide;
    auto* e = new DumpEditor;
    e->list = list;
    // When opening fails there is no connection to close, so the editor is just deleted; the later
    // refusals go through close_refused.
    if (int icc = kvldb_open_database(defs::database_path().c_str(), &e->def.connection); icc != db::ICC_OK) {
        show_status(parent, kNoDatabase, icc);
        delete e;
        return;
    }
    e->def.set_number(number);
    auto close_refused = [&] {
        (void)kvldb_close(e->def.connection);
        delete e;
    };
    if (number > 0 && !defs::backup_have_priv(e->def.connection, number, defs::kRead)) {
        refuse_user(parent);
        close_refused();
        return;
    }
    // A definition that could not be read is not opened: saving what the
    // screen would show would replace the stored one with defaults.
    if (int icc = defs::kvlinitdump(1, e->def); icc >= db::ICC_NOTFOUND) {
        show_status(parent, kReadFailed, icc);
        close_refused();
        return;
    }
    e->may_read = true;
    e->may_write = may_on_definition(e->def.connection, number, defs::kWrite);
    e->may_execute = may_on_definition(e->def.connection, number, defs::kExecute);
    e->frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 1);
    if (!e->frame) {
        close_refused();
        return;
    }
    // The destroy record belongs to the list, so the list must outlive this frame.
    if (list) add_destroy_record(e->frame, &list->refresh);
    build_screen(e);
    (void)kvlRealizeWidget(e->frame);
    msgsetarg(0, username);
    if (!e->may_execute) msgshowmessage(e->frame, kvlmessages, kNoRun, msgargs);
    if (!e->may_write) msgshowmessage(e->frame, kvlmessages, kLookOnly, msgargs);
}

}  // namespace qor::ui
