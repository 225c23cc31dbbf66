// The quick backup editor: the most used settings of a backup definition on
// one page (destination, format, source, kind, start directory, templates,
// list and error files, reports, index file and premount list).  From the
// definition editor (mode 1) its OK writes the page into the editor's
// definition; from the definition list (mode 2) it is the whole editor, with
// Save, Save as and Execute.  Every write is checked first, and the page
// stays open with its edits when a check or a save fails.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/launch/dumprun.h"
#include "char/ui/admin/admin_lists.h"
#include "char/ui/backup/backupdefs.h"
#include "char/ui/backup/outfile.h"
#include "char/ui/backup/quikdmp.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/paths.h"
#include "common/users.h"
#include "db/client.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

namespace bd = defs::bdefrec;
namespace sw = defs::code;
namespace dev = db::rec::device;

constexpr int kTitle = 756, kPoolLabel = 660, kFormatLabel = 42, kPremountLabel = 1129, kDeviceLabel = 25,
              kFileLabel = 462, kRawLabel = 618, kFifoLabel = 617, kKindLabel = 727, kOwnRunsLabel = 763,
              kBaseLabel = 762, kAppendLabel = 1082, kIdentifierLabel = 460, kDirectoryLabel = 187,
              kIncludeLabel = 172, kExcludeLabel = 173, kListLabel = 307, kErrorLabel = 308, kStatisticsLabel = 312,
              kPositionLabel = 313, kReportLabel = 314, kIndexLabel = 453, kIndexPathLabel = 454;
constexpr int kYes = 34, kNo = 35, kCartridge = 938, kExpress = 939, kIndexOnVolume = 1073, kIndexInFile = 1074,
              kIndexBoth = 1089;
// The position is the kind's value in the record: text 730 belongs to kind 2, which is
// kIncremental.
constexpr int kKindTexts[] = {728, 729, 730};
constexpr int kOk = 9, kCancel = 13, kDone = 1, kSave = 51, kSaveAs = 747, kExecute = 764, kPremountButton = 158,
              kHelp = 2, kEditorTopic = 57, kListTopic = 58;
constexpr int kNoDevice = 614, kDoesNotFit = 1066, kNoBase = 739, kNoFile = 474, kNoRaw = 635,
              kNoFifo = 634, kNoDirectory = 475, kNotAbsolute = 609, kNoIndexPath = 456, kLeaveUnsaved = 188,
              kLookOnly = 768, kNoDatabase = 497, kReadFailed = 1017;
constexpr int kParallel = 211, kSparse = 124, kIndexOnTape = 205, kIndexFileWanted = 206, kDeleteKeep = 203,
              kDeleteAny = 204, kAppend = 200, kTemplatesLeftOut = 111, kReportStatistics = 81,
              kReportPosition = 48, kReportNames = 76;
constexpr int kIncremental = 2;
constexpr std::size_t kPathChars = 1023, kTemplateChars = 999, kIdentifierChars = 9, kCartChars = 4,
                      kNumberChars = 16, kMaxArgument = 59;
// A colon is accepted in all three sets because these fields may carry a host before the path.
constexpr const char* kFileRefused = " *()!'<>=;{}";
constexpr const char* kIdentifierRefused = " *()!'<>=;?{}";
// The angle brackets are accepted here, unlike in the other two sets, because the proposed index
// path contains <date><time>.
constexpr const char* kListRefused = " *()!'=;?{}";
// Two columns of fields; a right-hand choice never runs past the frame.
constexpr int kRows = 24, kCols = 80, kLeftField = 20, kRightLabel = 40, kRightField = 59;
// Both widths come to 19: 80 - 59 - 2 on the right and 40 - 20 - 1 on the left. A left choice thus
// covers columns 20 to 38 and stops before the right-hand caption at 40.
constexpr int kRightWidth = kCols - kRightField - 2, kLeftWidth = kRightLabel - kLeftField - 1;

// These formats read a single source instead of a directory tree chosen by templates, so the kind,
// templates, index and most report settings are hidden and not stored for them.
bool raw_or_fifo(int format) { return format == sw::raw || format == sw::fifo; }

// The state behind one open page. Widgets are created with pointers to its fields and callbacks
// receive its address, so it lives on the heap until close_page frees it.
struct Quick {
    DumpEditor* editor = nullptr;  // mode 1 the editor's; mode 2 the page's own
    int mode = 1;
    int db = -1;
    bool may_write = false, may_execute = false;
    // Options are bound to 32-bit integers, hence yes or no is held as 0 or 1. The index value is
    // 0 for none, 1 for the volume, 2 for volume and file and 3 for a file alone.
    std::int32_t pool = -1, retention = 0, parallel = 0, device = kVolumeLine, express = 0, format = sw::native,
                 kind = 0, base = -1, own_runs = 0, statistics = 0, position = 0, report = 0, index = 0, append = 0;
    // Facts about the device in `device`; the two must change together, since the visibility tests
    // and the writes combine them.
    DeviceFacts facts;
    // These two have no field on the page. They are read from the switches and written back, so
    // that OK does not lose them.
    bool delete_read = false, delete_keep = false;
    char file[kPathChars + 1] = {}, source[kPathChars + 1] = {}, directory[kPathChars + 1] = {},
         include[kTemplateChars + 1] = {}, exclude[kTemplateChars + 1] = {}, list[kPathChars + 1] = {},
         error[kPathChars + 1] = {}, index_path[kPathChars + 1] = {}, identifier[kIdentifierChars + 1] = {},
         cart[kNumberChars] = {}, sub[kNumberChars] = {};
    char changed = 0;
    PremountList premount;
    Frame* frame = nullptr;
    Option *pool_option = nullptr, *device_option = nullptr, *format_option = nullptr, *index_option = nullptr,
           *premount_option = nullptr;
    std::vector<std::string> device_names, pool_names;
    // Loaded once at opening. An empty list means that the incremental kind is refused and its row
    // of fields is not built.
    MenuChoices bases;
    // Widgets shown by a condition, each with its caption.
    std::vector<std::pair<std::function<bool(const Quick&)>, std::vector<Widget*>>> conditional;
    Entry* cart_entry = nullptr;
};

Quick* page_of(void* client) { return static_cast<Quick*>(client); }

bool has_device(const Quick& q) { return q.device >= 1; }
bool floppy(const Quick& q) { return q.facts.type == dev::kFloppy; }
// Used for showing the cartridge fields and for storing them, so a slot that cannot be seen is not
// written.
bool changer_shown(const Quick& q) { return q.pool == -1 && has_device(q) && q.facts.changer; }

// Asks each stored condition about the page as it is now, so callbacks set their values first and
// call this last. Some widgets share a row, such as the raw and fifo captions, and their
// conditions must exclude each other.
void apply_visibility(Quick* q) {
    for (const auto& [shown, widgets] : q->conditional)
        for (Widget* w : widgets) {
            if (!w) continue;
            if (shown(*q)) kvlFrameRealize(q->frame, w);
            else kvlFrameUnrealize(q->frame, w);
        }
}

void rebuild_devices(Quick* q, bool restricted, std::int32_t type);

// ---- field callbacks ----

void kvlquikdmpVpoolVerify(Widget* w, void* client, void* call) {
    Quick* q = page_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value == c->previous_value) return;
    if (c->value == -1) {
        q->pool = -1;
        q->retention = 0;
        rebuild_devices(q, false, -1);
        apply_visibility(q);
        return;
    }
    // The device does not change here, so these facts describe the same device as q->facts. They
    // supply the type for the new device list and are then dropped.
    DeviceFacts f;
    if (!pool_fits(w, q->db, c->value, q->device, q->format, f, q->retention)) {
        q->pool = c->previous_value;
        return;
    }
    q->pool = c->value;
    rebuild_devices(q, true, f.type);
    apply_visibility(q);
}

void kvlquikdmpFormatVerify(Widget* w, void* client, void* call) {
    Quick* q = page_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value == c->previous_value) return;
    // A pool refuses the archive formats and format10. The format returns to native here, not to
    // the previous choice.
    if (q->pool != -1 && (is_archive_format(c->value) || c->value == sw::format10)) {
        msgshowerror(w, kvlmessages, kDoesNotFit, msgargs);
        q->format = sw::native;
    }
    // Only a refused choice is assigned in this callback, so this test relies on the bound field
    // already holding the new format. Any format but native clears the index and the
    // several-drives choice, raw and fifo included.
    if (q->format != sw::native) {
        q->index = 0;
        q->parallel = 0;
        kvlChangeOption(q->index_option, 0);
        kvlChangeOption(q->premount_option, 0);
    }
    apply_visibility(q);
}

void kvlquikdmpDevVerify(Widget* w, void* client, void* call) {
    Quick* q = page_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value == c->previous_value) return;
    // The premount list is checked against the new device before its record is read; a refusal
    // puts the old device back.
    if (!kvloutfilepmVerify(w, c->value, q->db, q->premount)) {
        q->device = c->previous_value;
        return;
    }
    DeviceFacts f;
    if (const int icc = read_device_facts(q->db, c->value, f); icc != db::ICC_OK) {
        show_status(w, kNoDevice, icc);
        // An unreadable device is not accepted, so q->facts keeps describing the device that stays
        // selected.
        q->device = c->previous_value;
        return;
    }
    // Stored after both tests have passed and before the redraw, which needs the new type and
    // changer flag.
    q->facts = f;
    apply_visibility(q);
}

void rebuild_devices(Quick* q, bool restricted, std::int32_t type) {
    const auto rows = destination_devices(q->db, q->device_names, q, kvlquikdmpDevVerify, restricted, type);
    // The current device is passed along so that the option keeps its selection among the new
    // rows.
    kvlOptionModifyChoices(q->device_option, rows.data(), static_cast<int>(rows.size()), q->device);
}

void kvlquikStkEntryRealUnreal(Widget*, void* client, void* call) {
    Quick* q = page_of(client);
    // Express hides the slot entry, so the entry is set to 1 first. The null test matters because
    // the option is created before the entry.
    if (static_cast<OptionChoiceData*>(call)->value == 1 && q->cart_entry) kvlChangeEntry(q->cart_entry, "1");
    apply_visibility(q);
}

void kvlquikdmptypeverify(Widget* w, void* client, void* call) {
    Quick* q = page_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    // An incremental backup needs a base definition. With none to choose from, the previous kind
    // comes back and the page does not ask for a base it cannot offer.
    if (c->value == kIncremental && q->bases.rows.empty()) {
        msgshowerror(w, kvlmessages, kNoBase, msgargs);
        q->kind = c->previous_value;
    }
    apply_visibility(q);
}

void kvlquikIndexUpdate(Widget*, void* client, void*) { apply_visibility(page_of(client)); }

void kvlquikPremount(Widget* w, void* client, void*) {
    Quick* q = page_of(client);
    // The premount list is no bound field, so the page would not notice edits to it; the function
    // passed here marks the page as changed. A typed file is passed as -1.
    kvlpremount(w, q->db, q->premount, has_device(*q) ? q->device : -1, [q] { q->changed = 1; });
}

void premount_choice(Widget* w, void* client, void* call) {
    // Yes leads straight into the list. No leaves the list as it is, and it is still written with
    // the definition.
    if (static_cast<OptionChoiceData*>(call)->value == 1) kvlquikPremount(w, client, nullptr);
}

// ---- checks and the write into the definition ----

// A host-qualified text: not empty, and something after its first ':'.
bool named(const char* text) {
    // Thus "/x" and "hosta:/x" pass, while an empty text and "hosta:" fail.
    const char* colon = std::strchr(text, ':');
    return text[0] != '\0' && (!colon || colon[1] != '\0');
}

int fail(Widget* w, int message) {
    msgshowerror(w, kvlmessages, message, msgargs);
    // Returning the number lets a check show its message and end kvlquikAllOk in one statement.
    return message;
}

// 0, or the message of the first failed check (shown).
int kvlquikAllOk(Widget* w, const Quick* q) {
    DeviceRecord d{};
    if (has_device(*q))
        if (const int icc = read_device_record(q->db, q->device, d); icc != db::ICC_OK) {
            show_status(w, kNoDevice, icc);
            return kNoDevice;
        }
    if (q->device == kVolumeLine && !named(q->file)) return fail(w, kNoFile);
    if (q->format == sw::raw && !named(q->source)) return fail(w, kNoRaw);
    if (q->format == sw::fifo && !named(q->source)) return fail(w, kNoFifo);
    if (q->directory[0] == '\0') return fail(w, kNoDirectory);
    const char* colon = std::strchr(q->directory, ':');
    // The test looks behind the host: "hosta:/home" and "/home" pass, "home" and "hosta:home" do
    // not. "hosta:" fails as well, since the terminator is not a slash.
    if ((colon ? colon[1] : q->directory[0]) != '/') return fail(w, kNotAbsolute);
    // Choices 2 and 3 write an index file and so need its path. Raw and fifo are skipped because
    // write_reports stores no index for them.
    if (!raw_or_fifo(q->format) && (q->index == 2 || q->index == 3) && q->index_path[0] == '\0')
        return fail(w, kNoIndexPath);
    return 0;
}

void set_or_off(defs::SwitchSet& s, int code, const char* text) {
    // Turning the switch off first makes an emptied field remove the old value from the
    // definition.
    defs::offswitch(s, code);
    if (text[0] != '\0') defs::changeswitchval(s, code, text, 0);
}

void write_destination(Quick* q, defs::BackupDefinition& def, const DeviceRecord& d) {
    auto* r = def.record.data();
    bd::device_id.set(r, q->device);
    if (has_device(*q)) {
        bd::device_name.set(r, dev::name.str(d.data()));
    } else if (const char* colon = std::strchr(q->file, ':')) {
        bd::device_host.set(r, std::string(q->file, static_cast<std::size_t>(colon - q->file)));
        bd::device_name.set(r, colon + 1);
    } else {
        // A path without a host belongs to this machine, and its name is stored explicitly.
        bd::device_host.set(r, defs::this_host());
        bd::device_name.set(r, q->file);
    }
    const bool plain = raw_or_fifo(q->format);
    // The kind fields are hidden for raw and fifo and may hold values from an earlier format, so
    // zeros are stored in their place.
    bd::kind.set(r, plain ? 0 : q->kind);
    bd::base.set(r, plain ? 0 : q->base);
    bd::own_runs.set(r, plain ? 0 : q->own_runs);
    kvloutfilepmSave(q->frame, def, q->premount);
}

void write_texts(Quick* q, defs::BackupDefinition& def) {
    defs::SwitchSet& s = def.switches;
    if (raw_or_fifo(q->format)) {
        defs::offswitch(s, kTemplatesLeftOut);
        // For raw and fifo the include text holds the source's name; kvlquikdmpinit uses the
        // format to decide which field the text goes into. Templates from another format must not
        // survive beside it.
        def.include = std::string(q->source);
        def.exclude.reset();
    } else {
        // An empty include field is stored as "#", so the definition has an include text in either
        // case.
        def.include = q->include[0] ? std::string(q->include) : std::string("#");
        if (q->exclude[0]) def.exclude = std::string(q->exclude);
        else def.exclude.reset();
    }
}

void write_output(Quick* q, defs::BackupDefinition& def) {
    defs::SwitchSet& s = def.switches;
    auto* r = def.record.data();
    // Switch and record field both carry the pool and must match.
    defs::putvolpool(s, q->pool);
    bd::pool_id.set(r, q->pool);
    if (q->pool != -1)
        for (int code : {sw::overwrite_unprotected, sw::overwrite_delete, sw::overwrite_protected})
            defs::offswitch(s, code);
    defs::dmpputretention(s, q->retention);
    defs::putdumpformat(def, q->format);
    // The archive formats lose the compression switches. Raw and fifo keep theirs, although they
    // are not native either.
    if (q->format != sw::native && !raw_or_fifo(q->format))
        for (int code : {sw::compress_dynamic, sw::compress_high, sw::compress_none, sw::compress_attr_high,
                         sw::compress_attr_medium, sw::compress_attr_low})
            defs::offswitch(s, code);
    const bool tape = has_device(*q) && !floppy(*q);
    // The sub number is carried through from the loaded record. It is stored for a device that is
    // no floppy and has no pool, and is 0 otherwise.
    bd::device_sub.set(r, tape && q->pool == -1 ? std::atoi(q->sub) : 0);
    // Gives "3" for slot 3, or "express 1" after Express has been chosen. Without a visible
    // changer the old switch is removed.
    if (changer_shown(*q)) defs::dmpputcartridge(s, (q->express == 1 ? "express " : "") + std::string(q->cart));
    else defs::offswitch(s, sw::cartridge);
    if (q->format != sw::native) defs::offswitch(s, kSparse);
    // Native and tar keep the link switch, while the sparse switch above stays with native alone.
    if (q->format != sw::native && q->format != sw::tar) defs::offswitch(s, sw::links_softtohard);
}

void write_start(Quick* q, defs::SwitchSet& s) {
    // "HostA:/home" becomes run host "hosta" and start directory "/home". The earlier check has
    // made sure that the part after the colon begins with a slash.
    if (const char* colon = std::strchr(q->directory, ':')) {
        std::string host(q->directory, static_cast<std::size_t>(colon - q->directory));
        std::transform(host.begin(), host.end(), host.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        defs::changeswitchval(s, sw::run_host, host, 0);
        defs::changeswitchval(s, sw::start_directory, colon + 1, 0);
    } else {
        // Without a host the switch must go, because kvlquikdmpinit puts a host in front of the
        // directory whenever it is on.
        defs::offswitch(s, sw::run_host);
        defs::changeswitchval(s, sw::start_directory, q->directory, 0);
    }
}

// Each group of switches is cleared and then set from the page, so a choice taken back leaves
// nothing behind. Statistics apply to raw and fifo too; the position and name reports do not.
void write_reports(Quick* q, defs::SwitchSet& s) {
    const bool plain = raw_or_fifo(q->format);
    set_or_off(s, sw::list_file, q->list);
    set_or_off(s, sw::error_file, q->error);
    for (int code : {kReportPosition, kReportStatistics, kReportNames}) defs::offswitch(s, code);
    if (q->statistics == 1) defs::onswitch(s, kReportStatistics);
    if (!plain && q->position == 1) defs::onswitch(s, kReportPosition);
    if (!plain && q->report == 1) defs::onswitch(s, kReportNames);
    defs::offswitch(s, kParallel);
    // Several drives make no sense for a typed file, so the choice is stored with a device alone.
    if (q->parallel == 1 && has_device(*q)) defs::onswitch(s, kParallel);
    for (int code : {sw::index_file, kIndexOnTape, kIndexFileWanted}) defs::offswitch(s, code);
    if (!plain && q->index != 0) {
        // Choice 1 sets switch 205, choice 2 sets 205 and 206 with the path, and choice 3 sets 206
        // with the path. index_choice reads the same combinations back.
        if (q->index == 1 || q->index == 2) defs::onswitch(s, kIndexOnTape);
        if (q->index == 2 || q->index == 3) {
            defs::onswitch(s, kIndexFileWanted);
            defs::changeswitchval(s, sw::index_file, q->index_path, 0);
        }
    }
    defs::offswitch(s, kDeleteKeep);
    defs::offswitch(s, kDeleteAny);
    // At most one of the two delete switches is on afterwards: 203 when files are kept in the
    // sense of that switch, 204 otherwise.
    if (!plain && q->delete_read) defs::onswitch(s, q->delete_keep ? kDeleteKeep : kDeleteAny);
    defs::offswitch(s, kAppend);
    // Appending is offered for devices other than floppies, and the same condition guards the
    // write.
    if (has_device(*q) && !floppy(*q) && q->append == 1) defs::onswitch(s, kAppend);
    (void)defs::dmpputidentifier(s, q->identifier);
}

// The page's values into the definition; false (nothing written) when the
// device has gone since the checks.
bool kvlquikRebldBDCB(Widget* w, Quick* q) {
    defs::BackupDefinition& def = q->editor->def;
    DeviceRecord d{};
    // The record is read again because its name is needed for the write. This happens before the
    // first assignment, so a failure leaves the definition whole.
    if (has_device(*q))
        if (const int icc = read_device_record(q->db, q->device, d); icc != db::ICC_OK) {
            show_status(w, kNoDevice, icc);
            return false;
        }
    // The flag is raised here but not lowered, so unsaved changes made before this page stay
    // known. It has to be read before the page's own flag is cleared below.
    if (q->changed) def.changed = true;
    write_destination(q, def, d);
    write_texts(q, def);
    write_output(q, def);
    write_start(q, def.switches);
    write_reports(q, def.switches);
    // The edits now live in the definition, whose own flag says whether
    // they have been saved.
    q->changed = 0;
    return true;
}

// ---- opening ----

void copy_text(char* to, std::size_t size, const std::string& text) { std::snprintf(to, size, "%s", text.c_str()); }

std::string value_of(const defs::SwitchSet& s, int code) {
    // A switch that is off and one without a value both give an empty text; callers that must tell
    // them apart test the switch themselves.
    const std::string* v = defs::getswitch(s, code) ? defs::getswitchval(s, code, 0) : nullptr;
    return v ? *v : std::string();
}

int index_choice(const defs::BackupDefinition& def) {
    const bool on_tape = defs::getswitch(def.switches, kIndexOnTape), in_file = defs::getswitch(def.switches, kIndexFileWanted);
    // Both switches give 2 and the volume switch alone gives 1, the reverse of write_reports.
    if (on_tape) return in_file ? 2 : 1;
    // An index file without either choice switch (as the full editor
    // stores its default) is a file only: OK must not drop it.
    if (in_file || defs::getswitch(def.switches, sw::index_file)) return 3;
    // A new native definition starts with an index file proposed. A stored one without index
    // switches, or another format, starts with none.
    return def.number() < 1 && defs::getdmpfrmt(def) == sw::native ? 3 : 0;
}

// Translates the definition into page values and must mirror the write functions, or an OK without
// edits would alter the definition. The device facts are not filled here; kvlquikdmp reads them
// next and reports a failure.
void kvlquikdmpinit(Quick* q) {
    const defs::BackupDefinition& def = q->editor->def;
    const defs::SwitchSet& s = def.switches;
    const auto* r = def.record.data();
    q->db = def.connection;
    q->pool = defs::getvolpool(s);
    q->retention = defs::dmpgetretention(s, q->pool >= 1 ? pool_days(q->db, q->pool) : 0);
    q->parallel = defs::getswitch(s, kParallel);
    q->device = bd::device_id.get(r) >= 1 ? bd::device_id.get(r) : kVolumeLine;
    const std::string host = bd::device_host.str(r), path = bd::device_name.str(r);
    // Joins host and path into one text for a typed file. For a device the name field holds the
    // device's name, so the file entry stays empty.
    if (q->device == kVolumeLine) copy_text(q->file, sizeof q->file, host.empty() ? path : host + ":" + path);
    const int slot = defs::dmpgetcartridge(s);
    // A negative slot marks the express form: -1 shows as 1 with express set.
    copy_text(q->cart, sizeof q->cart, std::to_string(std::abs(slot)));
    q->express = slot < 0 ? 1 : 0;
    copy_text(q->sub, sizeof q->sub, std::to_string(q->pool == -1 ? bd::device_sub.get(r) : 0));
    q->format = defs::getdmpfrmt(def);
    // Include text means the source for raw and fifo, and templates for the other formats. Here
    // and below it goes into one field and the other stays empty.
    if (raw_or_fifo(q->format) && def.include) copy_text(q->source, sizeof q->source, *def.include);
    q->kind = bd::kind.get(r);
    q->base = bd::base.get(r);
    q->own_runs = bd::own_runs.get(r) > 0 ? 1 : 0;
    const std::string run_host = value_of(s, sw::run_host), start = value_of(s, sw::start_directory);
    // The host prefix follows the switch itself, so a definition without a run host shows the bare
    // directory.
    copy_text(q->directory, sizeof q->directory,
              defs::getswitch(s, sw::run_host) ? run_host + ":" + start : start);
    if (!raw_or_fifo(q->format)) {
        if (def.include) copy_text(q->include, sizeof q->include, *def.include);
        if (def.exclude) copy_text(q->exclude, sizeof q->exclude, *def.exclude);
    }
    copy_text(q->list, sizeof q->list, value_of(s, sw::list_file));
    copy_text(q->error, sizeof q->error, value_of(s, sw::error_file));
    q->statistics = defs::getswitch(s, kReportStatistics);
    q->position = defs::getswitch(s, kReportPosition);
    q->report = defs::getswitch(s, kReportNames);
    q->index = index_choice(def);
    // Without a stored path a name with date and time is proposed, even while no index file is
    // chosen. It reaches the definition only with choices 2 and 3.
    if (defs::getswitch(s, sw::index_file)) copy_text(q->index_path, sizeof q->index_path, value_of(s, sw::index_file));
    else copy_text(q->index_path, sizeof q->index_path, std::string(kvlDir) + "/index/i.<date><time>");
    q->delete_read = defs::getswitch(s, kDeleteAny) || defs::getswitch(s, kDeleteKeep);
    q->delete_keep = defs::getswitch(s, kDeleteKeep);
    q->append = defs::getswitch(s, kAppend);
    std::string id;
    // Unless a result of 1 reports an identifier, the field stays empty.
    if (defs::dmpgetidentifier(s, id) == 1) copy_text(q->identifier, sizeof q->identifier, id);
    q->premount = premount_from_switch(q->db, s, kPremountSwitch);
    q->bases = base_definition_choices(q->db, def.number());
}

// ---- the page ----

Label* caption(Quick* q, int row, int col, int message) {
    return kvlCreateLabel(q->frame, 1, message, 0, 0, 0, 300, row, col, 0, 1, true);
}

Option* option(Quick* q, int row, int col, const std::vector<BarItemDesc>& rows, std::int32_t* bound, int width = 0) {
    // A row list is given either the value 300 or a fixed width, not both. `bound` and the page's
    // changed flag must outlive the widget.
    return kvlCreateOption(q->frame, 0, 0, width ? 0 : 300, row, col, width, rows.data(),
                           static_cast<int>(rows.size()), q, bound, &q->changed, true);
}

Entry* entry(Quick* q, int row, int col, int width, std::size_t chars, char* bound, const char* refused, int kind = 3) {
    return kvlCreateEntry(q->frame, 0, 0, 0, row, col, width, static_cast<int>(chars), kind, refused, bound, bound,
                          &q->changed, true);
}

// No is 0 and Yes is 1, in line with the tests for 1 in the write functions. Without a proc the
// rows have no callback, for settings on which no other field depends.
std::vector<BarItemDesc> yes_no(Quick* q, CallbackProc proc = nullptr) {
    return {{kNo, nullptr, q, proc, 0, 0, 0}, {kYes, nullptr, q, proc, 0, 0, 1}};
}

// Registers widgets with the condition that shows them. The condition receives the page on each
// call, so the lambdas need not capture it.
void when(Quick* q, std::function<bool(const Quick&)> shown, std::vector<Widget*> widgets) {
    q->conditional.emplace_back(std::move(shown), std::move(widgets));
}

// 80 - 20 - 3 = 57 columns for the entries that use a whole row.
constexpr int kWide = kCols - kLeftField - 3;

Option* right_option(Quick* q, int row, const std::vector<BarItemDesc>& rows, std::int32_t* bound) {
    return option(q, row, kRightField, rows, bound, kRightWidth);
}

// Builds the first five rows. The device list is filtered by q->facts when a pool is set, so the
// facts must have been read before this runs.
void build_destination(Quick* q) {
    (void)caption(q, 1, 1, kPoolLabel);
    q->pool_option = option(q, 1, kLeftField, pool_choices(q->db, q->pool_names, q, kvlquikdmpVpoolVerify), &q->pool,
                            kLeftWidth);
    (void)caption(q, 1, kRightLabel, kFormatLabel);
    // Raw and fifo can be chosen here freely, whereas the destination screen offers them just when
    // the definition already has one of them.
    std::vector<BarItemDesc> formats;
    for (const auto& [text, code] : std::initializer_list<std::pair<int, int>>{
             {28, sw::native}, {27, sw::tar}, {156, sw::cpio}, {157, sw::cpioc}, {288, sw::cpiob}, {615, sw::raw},
             {616, sw::fifo}})
        formats.push_back({text, nullptr, q, kvlquikdmpFormatVerify, 0, 0, code});
    q->format_option = right_option(q, 1, formats, &q->format);
    (void)caption(q, 2, 1, kDeviceLabel);
    q->device_option = option(q, 2, kLeftField,
                              destination_devices(q->db, q->device_names, q, kvlquikdmpDevVerify, q->pool != -1,
                                                  q->facts.type),
                              &q->device, dev::name.width - 1);
    Option* express = option(q, 3, kLeftField,
                             {{kCartridge, nullptr, q, kvlquikStkEntryRealUnreal, 0, 0, 0},
                              {kExpress, nullptr, q, kvlquikStkEntryRealUnreal, 0, 0, 1}},
                             &q->express);
    when(q, changer_shown, {express});
    q->cart_entry = entry(q, 3, kLeftField + 12, static_cast<int>(kCartChars), kCartChars, q->cart, nullptr, 0);
    // Express has no slot to enter, so the entry beside the option disappears with it. It sits at
    // column 20 + 12 = 32 of the same row.
    when(q, [](const Quick& x) { return changer_shown(x) && x.express == 0; }, {q->cart_entry});
    Label* pm = caption(q, 3, kRightLabel, kPremountLabel);
    q->premount_option = right_option(q, 3, yes_no(q, premount_choice), &q->parallel);
    // Several drives are offered for native alone on this page; the format callback clears the
    // value when the field goes.
    when(q, [](const Quick& x) { return x.format == sw::native; }, {pm, q->premount_option});
    Label* file = caption(q, 4, 1, kFileLabel);
    when(q, [](const Quick& x) { return x.device == kVolumeLine; },
         {file, entry(q, 4, kLeftField, kWide, kPathChars, q->file, kFileRefused)});
    Label* raw = caption(q, 5, 1, kRawLabel);
    Label* fifo = caption(q, 5, 1, kFifoLabel);
    Entry* source = entry(q, 5, kLeftField, kWide, kPathChars, q->source, kFileRefused);
    // Both captions and the source entry use row 5. The format selects one caption, and the entry
    // is shown for either of them.
    when(q, [](const Quick& x) { return x.format == sw::raw; }, {raw});
    when(q, [](const Quick& x) { return x.format == sw::fifo; }, {fifo});
    when(q, [](const Quick& x) { return raw_or_fifo(x.format); }, {source});
}

void build_kind(Quick* q) {
    Label* kind = caption(q, 6, 1, kKindLabel);
    std::vector<BarItemDesc> kinds;
    // The loop index serves as the kind's value, so the order of kKindTexts must match the record.
    for (int k = 0; k < 3; ++k) kinds.push_back({kKindTexts[k], nullptr, q, kvlquikdmptypeverify, 0, 0, k});
    when(q, [](const Quick& x) { return !raw_or_fifo(x.format); },
         {kind, option(q, 6, kLeftField, kinds, &q->kind, kLeftWidth)});
    Label* append = caption(q, 6, kRightLabel, kAppendLabel);
    when(q, [](const Quick& x) { return has_device(x) && !floppy(x); },
         {append, right_option(q, 6, yes_no(q), &q->append)});
    if (!q->bases.rows.empty()) {
        bool kept = false;
        for (const BarItemDesc& b : q->bases.rows) kept = kept || b.value == q->base;
        // The stored base may be unset or missing from the choices. The first row replaces it, so
        // the option opens on a value it really has.
        if (!kept) q->base = q->bases.rows.front().value;
        Label* own = caption(q, 7, 1, kOwnRunsLabel);
        Option* own_option = option(q, 7, kLeftField, yes_no(q), &q->own_runs, kLeftWidth);
        Label* base = caption(q, 7, kRightLabel, kBaseLabel);
        Option* base_option = right_option(q, 7, q->bases.rows, &q->base);
        when(q, [](const Quick& x) { return !raw_or_fifo(x.format) && x.kind == kIncremental; },
             {own, own_option, base, base_option});
    }
    Label* id = caption(q, 8, 1, kIdentifierLabel);
    // An identifier is entered for a non-floppy device without a pool.
    when(q, [](const Quick& x) { return x.pool == -1 && has_device(x) && !floppy(x); },
         {id, entry(q, 8, kLeftField, static_cast<int>(kIdentifierChars), kIdentifierChars, q->identifier,
                    kIdentifierRefused)});
}

void build_source(Quick* q) {
    (void)caption(q, 9, 1, kDirectoryLabel);
    (void)entry(q, 9, kLeftField, kWide, kPathChars, q->directory, kIdentifierRefused);
    Label* inc = caption(q, 10, 1, kIncludeLabel);
    Entry* inc_entry = entry(q, 10, kLeftField, kWide, kTemplateChars, q->include, nullptr, 1);
    Label* exc = caption(q, 11, 1, kExcludeLabel);
    Entry* exc_entry = entry(q, 11, kLeftField, kWide, kTemplateChars, q->exclude, nullptr, 1);
    // Raw and fifo name their source in row 5, so both templates are hidden for them. The
    // directory and the two file fields remain, as each format writes them.
    when(q, [](const Quick& x) { return !raw_or_fifo(x.format); }, {inc, inc_entry, exc, exc_entry});
    (void)caption(q, 12, 1, kListLabel);
    (void)entry(q, 12, kLeftField, kWide, kPathChars, q->list, kListRefused);
    (void)caption(q, 13, 1, kErrorLabel);
    (void)entry(q, 13, kLeftField, kWide, kPathChars, q->error, kListRefused);
}

void build_reports(Quick* q) {
    (void)caption(q, 14, 1, kStatisticsLabel);
    (void)option(q, 14, kLeftField, yes_no(q), &q->statistics, kLeftWidth);
    Label* position = caption(q, 14, kRightLabel, kPositionLabel);
    Option* position_option = right_option(q, 14, yes_no(q), &q->position);
    Label* report = caption(q, 15, 1, kReportLabel);
    Option* report_option = option(q, 15, kLeftField, yes_no(q), &q->report, kLeftWidth);
    when(q, [](const Quick& x) { return !raw_or_fifo(x.format); },
         {position, position_option, report, report_option});
    Label* index = caption(q, 16, 1, kIndexLabel);
    // The row order differs from the values: after No comes the file with 3, then the volume with
    // 1 and both with 2. The values are what the switches are derived from.
    q->index_option = option(q, 16, kLeftField,
                             {{kNo, nullptr, q, kvlquikIndexUpdate, 0, 0, 0},
                              {kIndexInFile, nullptr, q, kvlquikIndexUpdate, 0, 0, 3},
                              {kIndexOnVolume, nullptr, q, kvlquikIndexUpdate, 0, 0, 1},
                              {kIndexBoth, nullptr, q, kvlquikIndexUpdate, 0, 0, 2}},
                             &q->index, kWide);
    when(q, [](const Quick& x) { return x.format == sw::native; }, {index, q->index_option});
    Label* path = caption(q, 17, 1, kIndexPathLabel);
    // The path appears for the two choices that write a file, matching the condition under which
    // kvlquikAllOk requires it.
    when(q, [](const Quick& x) { return x.format == sw::native && (x.index == 2 || x.index == 3); },
         {path, entry(q, 17, kLeftField, kWide, kPathChars, q->index_path, kListRefused)});
}

// ---- buttons ----

// In mode 2 the editor block and its connection are the page's own.
void release_editor(DumpEditor* e, int mode) {
    if (mode != 2) return;
    (void)kvldb_close(e->def.connection);
    delete e;
}

void close_page(Quick* q) {
    // The frame is null when opening failed early. It is destroyed before the page because its
    // widgets point into the page, and the editor is released while q can still be read.
    if (q->frame) (void)kvlDestroyWidget(q->frame);
    release_editor(q->editor, q->mode);
    delete q;
}

// The order matters: the definition is touched only after the checks have passed. False means that
// a message has been shown and the caller must leave the page open.
bool written(Widget* w, Quick* q) { return kvlquikAllOk(w, q) == 0 && kvlquikRebldBDCB(w, q); }

void kvlquikOk(Widget* w, void* client, void*) {
    Quick* q = page_of(client);
    // A user who may only look can press OK as well; the page then closes without checks or
    // writes.
    if (q->may_write) {
        // A device gone since the checks writes nothing; closing then would
        // lose the edits, so the page stays with them.
        if (!written(w, q)) return;
        kvlBuildDumpChangeScreenCB(w, q->editor, nullptr);
    }
    close_page(q);
}

void kvlquikKillScreen(Widget*, void* client, void*) { close_page(page_of(client)); }

void kvlquikDoneNoSave(Widget*, void* client, void*) {
    Quick* q = page_of(client);
    // The list is rebuilt before the page closes, because in mode 2 closing deletes the editor
    // that holds the list pointer.
    if (q->editor->list) kvllistdumprebuild(q->frame, q->editor->list, nullptr);
    close_page(q);
}

// The definition's own unsaved changes are asked about as the editor's
// exit asks.
void kvlquikDoneVerify(Widget* w, void* client, void*) {
    Quick* q = page_of(client);
    if (q->editor->def.changed) {
        msgshowwarning(w, kvlmessages, kLeaveUnsaved, msgargs, kvlquikDoneNoSave, nullptr, q, nullptr);
        return;
    }
    kvlquikDoneNoSave(w, q, nullptr);
}

// Leaving can ask twice, first about edits on the page and then about changes in the definition.
// After a save that failed the page's flag is clear but the definition's is set, so the second
// question still protects the edits.
void kvlquikDone(Widget* w, void* client, void*) {
    Quick* q = page_of(client);
    if (!q->may_write) return kvlquikDoneNoSave(w, q, nullptr);
    if (q->changed) {
        msgshowwarning(w, kvlmessages, kLeaveUnsaved, msgargs, kvlquikDoneVerify, nullptr, q, nullptr);
        return;
    }
    kvlquikDoneVerify(w, q, nullptr);
}

void kvlquikSaveAs(Widget* w, void* client, void*) {
    Quick* q = page_of(client);
    // The save works on the editor's definition, so the page has to be written into it first; a
    // failed check stops before a new name is asked for.
    if (written(w, q)) kvldumpsaveNewName(w, q->editor, nullptr);
}

void kvlquikSave(Widget* w, void* client, void*) {
    Quick* q = page_of(client);
    // A number of -1 means that there is no stored definition to replace, so Save takes the path
    // of Save as.
    if (q->editor->def.number() == -1) return kvlquikSaveAs(w, q, nullptr);
    if (written(w, q)) kvldumpsaveOldName(w, q->editor, nullptr);
}

void kvlquikExecute(Widget* w, void* client, void*) {
    Quick* q = page_of(client);
    // The page goes into the definition in memory and the run is built from that, so it uses the
    // values on screen even when they have not been saved.
    if (!written(w, q)) return;
    // The right is checked again at the press, with the number the definition has now, which can
    // differ from the one tested at opening.
    if (!may_on_definition(q->db, q->editor->def.number(), defs::kExecute)) {
        refuse_user(w);
        return;
    }
    kvlBuildDumpRunDump(w, launch::kQueueJob, q->editor->def, nullptr);
}

void* topic(int n) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(n)); }

// Mode 1 hands its result to the definition editor and needs no save buttons. In mode 2 the
// buttons depend on the user's rights, so these must be known before the bar is built.
void build_bar(Quick* q) {
    std::vector<BarItemDesc> items;
    if (q->mode == 1) {
        items = {{kOk, nullptr, q, kvlquikOk, 1, 0, 0},
                 {kPremountButton, nullptr, q, kvlquikPremount, 0, 0, 0},
                 {kCancel, nullptr, q, kvlquikKillScreen, 0, 0, 0},
                 {kHelp, nullptr, topic(kEditorTopic), hlphelp, 0, 0, 0}};
    } else {
        items.push_back({kDone, nullptr, q, kvlquikDone, 1, 0, 0});
        if (q->may_write) {
            items.push_back({kSave, nullptr, q, kvlquikSave, 0, 0, 0});
            items.push_back({kSaveAs, nullptr, q, kvlquikSaveAs, 0, 0, 0});
        }
        if (q->may_execute) items.push_back({kExecute, nullptr, q, kvlquikExecute, 0, 0, 0});
        items.push_back({kPremountButton, nullptr, q, kvlquikPremount, 0, 0, 0});
        items.push_back({kHelp, nullptr, topic(kListTopic), hlphelp, 0, 0, 0});
    }
    (void)kvlCreateBar(q->frame, items.data(), static_cast<int>(items.size()));
}

}  // namespace

// In mode 2 this takes over the editor and its connection, and the early exits release both. In
// mode 1 the editor stays with its owner.
void kvlquikdmp(Widget* parent, DumpEditor* editor, int mode) {
    const std::int32_t number = editor->def.number();
    if (!may_on_definition(editor->def.connection, number, defs::kRead)) {
        refuse_user(parent);
        // No page exists yet at this point, so the editor is released directly; the later exits go
        // through close_page.
        release_editor(editor, mode);
        return;
    }
    auto* q = new Quick;
    q->editor = editor;
    q->mode = mode;
    kvlquikdmpinit(q);
    // Read before anything is built: the device filter and the visibility conditions depend on the
    // type and the changer flag.
    if (const int icc = read_device_facts(q->db, q->device, q->facts); icc != db::ICC_OK) {
        show_status(parent, kNoDevice, icc);
        close_page(q);
        return;
    }
    q->may_write = may_on_definition(q->db, number, defs::kWrite);
    q->may_execute = may_on_definition(q->db, number, defs::kExecute);
    // The page's fields start on its first row: the button bar goes below
    // them in both modes.
    q->frame = kvlCreateFrame(kTitle, kRows, kCols, 0, 0, 2);
    if (!q->frame) {
        close_page(q);
        return;
    }
    if (mode == 2 && editor->list) add_destroy_record(q->frame, &editor->list->refresh);
    build_destination(q);
    build_kind(q);
    build_source(q);
    build_reports(q);
    build_bar(q);
    (void)kvlRealizeWidget(q->frame);
    // The widgets were created for all cases, so the ones that do not apply are taken away once
    // the frame is realized.
    apply_visibility(q);
    if (!q->may_write) {
        // The name is cut to 59 characters for the message; a shorter one is used whole.
        msgsetarg(0, username.substr(0, kMaxArgument));
        msgshowmessage(q->frame, kvlmessages, kLookOnly, msgargs);
    }
}

void kvlquikdmpeditor(Widget* w, void* editor, void*) { kvlquikdmp(w, static_cast<DumpEditor*>(editor), 1); }

void kvlquikdmplist(Widget* parent, DumpList* list, std::int32_t number) {
    // The page gets an editor block and a database connection of its own, which release_editor
    // frees because the mode is 2.
    auto* e = new DumpEditor;
    e->list = list;
    if (const int icc = kvldb_open_database(defs::database_path().c_str(), &e->def.connection); icc != db::ICC_OK) {
        show_status(parent, kNoDatabase, icc);
        // There is no open connection to close here, unlike after the failed read below.
        delete e;
        return;
    }
    // The number has to be set before kvlinitdump, which loads the definition into this same
    // block.
    e->def.set_number(number);
    // A definition that could not be read is not opened: saving the page
    // would replace the stored one with defaults.
    if (const int icc = defs::kvlinitdump(1, e->def); icc >= db::ICC_NOTFOUND) {
        show_status(parent, kReadFailed, icc);
        (void)kvldb_close(e->def.connection);
        delete e;
        return;
    }
    e->may_read = true;
    // From here on the page owns the block and may already have freed it when the call returns, so
    // it must not be used afterwards.
    kvlquikdmp(parent, e, 2);
}

}  // namespace qor::ui
