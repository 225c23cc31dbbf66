// The restore template editors: the list editor shows the restore template
// table as its lines and adds, deletes and modifies entries on a copy that
// replaces the table only at OK; the add/modify dialog edits one entry
// (include or exclude, its path and, with several backups chosen, the
// version rule: newest, oldest, newest not after a date, oldest not before
// a date, or one particular backup).
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "char/defs/privilege.h"
#include "char/defs/restoredef.h"
#include "char/defs/texts.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"

namespace qor::ui {

namespace {

constexpr int kListTitle = 930, kNoTemplates = 1055, kOk = 9, kCancel = 13, kAdd = 909, kDelete = 910,
              kModify = 911, kHelp = 2, kListHelpTopic = 69, kConfirmDelete = 929;
constexpr int kAddTitle = 916, kModifyTitle = 915, kKindLabel = 917, kPathLabel = 918, kRuleLabel = 919,
              kDateLabel = 920, kBackupLabel = 921, kInclude = 922, kExclude = 923, kNewestText = 925,
              kOldestText = 924, kNotAfterText = 927, kNotBeforeText = 926, kParticularText = 928,
              kEditHelpTopic = 68;
constexpr int kLoneHash = 64, kEmptyComponent = 173, kNoDirectory = 1020, kNoFile = 1021, kNoVersion = 1022;
// These numbers are the values the rule option writes into AddModify::rule, so they must match the
// last field of its rows in build_rule_fields. kRuleNone is not offered as a choice: it stands for
// a dialog opened with fewer than two backups, where no rule fields are built.
constexpr int kRuleNewest = 1, kRuleOldest = 2, kRuleNotAfter = 3, kRuleNotBefore = 4, kRuleParticular = 5,
              kRuleNone = 6;
constexpr std::size_t kPathChars = 1023, kMaxArgument = 59, kDateChars = 29;
constexpr int kDirectory = 90;
constexpr const char* kPatternChars = "*?+#[]{}";


// ---------------------------------------------------------------- list editor

struct Explode {
    TemplateEditing editing;
    // All edits go here. An open add/modify dialog holds a pointer to this vector, so the editor
    // has to outlive the dialog.
    std::vector<LoadTemplate> copy;
    ListEntry* entries = nullptr;
    int count = 0;
    List* list = nullptr;
    Frame* frame = nullptr;
};

int index_rows(const TemplateEditing& e) { return e.indx ? static_cast<int>(e.indx->size()) : 0; }

// Rebuilds the displayed lines from the copy. An empty copy still gives one entry, the "no
// templates" message, so the array has at least one element; current_template tests the copy
// itself and therefore never takes that message line for a template.
void build_entries(Explode* x) {
    const int n = std::max(static_cast<int>(x->copy.size()), 1);
    auto* entries = new ListEntry[static_cast<std::size_t>(n)];
    if (x->copy.empty()) {
        kvlListAddEntry(entries, 0, -1, 0, 1, 1, {{kNoTemplates, -1}});
    } else {
        for (int i = 0; i < n; ++i) {
            const std::string line = kvlldtempbuildline(x->copy, index_rows(x->editing), i);
            kvlListAddEntry(entries, i, i, 0, 2, 1, {{reinterpret_cast<std::intptr_t>(line.c_str()), -1}});
        }
    }
    // The old array is freed with the length it was built with, so this has to come before
    // x->count takes the new one. After a deletion from 5 entries to 4, the free must still see 5.
    if (x->entries) kvlFreeListStrucDirect(x->entries, x->count);
    x->entries = entries;
    x->count = n;
}

// Passed to the add/modify dialog as its stored callback and also called after a deletion, so
// every change of the copy reaches the screen the same way. It needs x->list, which is why the
// first build in kvlldtempexplode calls build_entries directly.
void kvlldexpldRebuild(void* client) {
    auto* x = static_cast<Explode*>(client);
    build_entries(x);
    kvlListChangeDisplay(x->list, x->count, -1, nullptr, x->entries, nullptr, nullptr, -1);
}

// The current entry of the copy, or -1.
int current_template(Explode* x) {
    ListEntry* entries = nullptr;
    int index = -1;
    kvlGetCurrentList(x->list, &entries, &index);
    return x->copy.empty() || index < 0 || index >= static_cast<int>(x->copy.size()) ? -1 : index;
}

// Ends the editor for both OK and Cancel. The frame goes first, because its list was given
// x->entries, and x is invalid afterwards.
void close_explode(Explode* x) {
    (void)kvlDestroyWidget(x->frame);
    kvlFreeListStrucDirect(x->entries, x->count);
    delete x;
}

void kvlldexpldOk(Widget*, void* client, void*) {
    auto* x = static_cast<Explode*>(client);
    *x->editing.table = std::move(x->copy);
    // Taken by value because close_explode deletes x, and the done callback runs only after the
    // editor is gone. Cancel does not call done, so the caller hears only of an accepted table.
    const TemplateEditing e = x->editing;
    close_explode(x);
    if (e.done) e.done(e.done_client);
}

void kvlldexpldCancel(Widget*, void* client, void*) { close_explode(static_cast<Explode*>(client)); }

// The tree is handed to the dialog only when every chosen backup has its
// index among the rows.
TemplateEditing for_dialog(const Explode* x) {
    TemplateEditing e = x->editing;
    // Without find, version_of stores the rule itself instead of resolving it to one backup. With
    // 3 chosen backups and 2 index rows, for example, the newest version might be in the backup
    // that has no row, so "newest" is kept as a rule.
    if (!(e.backups == index_rows(e) && e.backups != 0)) e.find = nullptr;
    return e;
}

void kvlldexpldAddTemplate(Widget*, void* client, void*) {
    auto* x = static_cast<Explode*>(client);
    // Entry -1 makes the dialog append its result to the copy rather than replace an entry.
    kvlldtempAddModify(-1, x->copy, for_dialog(x), kvlldexpldRebuild, x);
}

void kvlldexpldModifyTemplate(Widget*, void* client, void*) {
    auto* x = static_cast<Explode*>(client);
    const int i = current_template(x);
    if (i < 0) {
        win_bell(1);
        return;
    }
    kvlldtempAddModify(i, x->copy, for_dialog(x), kvlldexpldRebuild, x);
}

// Carries the selection through the confirmation box. The index is the one current when the
// question was asked, so the copy must not change before the answer; whichever answer callback
// runs frees the record.
struct DeleteAsked {
    Explode* editor;
    int index;
};

void kvlldexpldDeleteOk(Widget*, void* client, void*) {
    auto* d = static_cast<DeleteAsked*>(client);
    kvlldtempdeletetemp(d->editor->copy, d->index);
    kvlldexpldRebuild(d->editor);
    delete d;
}

void kvlldexpldDeleteCancel(Widget*, void* client, void*) { delete static_cast<DeleteAsked*>(client); }

void kvlldexpldDeleteTemplate(Widget* w, void* client, void*) {
    auto* x = static_cast<Explode*>(client);
    const int i = current_template(x);
    if (i < 0) {
        win_bell(1);
        return;
    }
    // The operator sees the same text as in the list, cut to 59 characters for the message
    // argument.
    msgsetarg(0, kvlldtempbuildline(x->copy, index_rows(x->editing), i).substr(0, kMaxArgument));
    msgshowwarning(w, kvlmessages, kConfirmDelete, msgargs, kvlldexpldDeleteOk, kvlldexpldDeleteCancel,
                   new DeleteAsked{x, i}, nullptr);
}

// ---------------------------------------------------------------- add / modify

struct AddModify {
    int entry = -1;
    std::vector<LoadTemplate>* table = nullptr;
    TemplateEditing editing;
    void (*stored)(void*) = nullptr;
    void* stored_client = nullptr;
    std::int32_t include = 1, rule = kRuleNewest, backup = 0;
    char path[kPathChars + 1] = {};
    DateFields fields;
    char changed = 0;
    Frame* frame = nullptr;
    std::vector<Widget*> rule_widgets, date_widgets, backup_widgets;
    // The rows point into backup_texts, so the strings are kept here beside them and must not be
    // moved or changed once the pointers are set.
    std::vector<BarItemDesc> backup_rows;
    std::vector<std::string> backup_texts;
};

// A version rule makes sense only when there are at least two backups to choose between; this one
// test decides the frame height, the fields that are built and the version that is stored.
bool several(const AddModify* a) { return a->editing.backups >= 2; }

void show(Frame* f, const std::vector<Widget*>& widgets, bool shown) {
    for (Widget* w : widgets) {
        if (shown) kvlFrameRealize(f, w);
        else kvlFrameUnrealize(f, w);
    }
}

// Shows just the fields that matter for the current kind and rule: an excluded path has no rule at
// all, a date belongs to the two date rules, and the backup choice to the particular rule. With
// fewer than two backups the three groups are empty and nothing happens.
void update_visibility(AddModify* a) {
    const bool include = a->include == 1;
    show(a->frame, a->rule_widgets, include);
    show(a->frame, a->date_widgets, include && (a->rule == kRuleNotAfter || a->rule == kRuleNotBefore));
    show(a->frame, a->backup_widgets, include && a->rule == kRuleParticular);
}

void kvlldtempAddModifyTypeCB(Widget*, void* client, void* call) {
    auto* a = static_cast<AddModify*>(client);
    a->include = static_cast<OptionChoiceData*>(call)->value;
    update_visibility(a);
}

void kvlldtempAddModifyFilterCB(Widget*, void* client, void* call) {
    auto* a = static_cast<AddModify*>(client);
    a->rule = static_cast<OptionChoiceData*>(call)->value;
    update_visibility(a);
}

// The frame is destroyed before the record because its widgets work on the record's buffers.
void close_add_modify(AddModify* a) {
    (void)kvlDestroyWidget(a->frame);
    delete a;
}

void kvlldtempAddModifyCancel(Widget*, void* client, void*) { close_add_modify(static_cast<AddModify*>(client)); }

void show_error_of(Widget* w, const MsgCatalog* catalogue, int message, const std::string& argument) {
    msgsetarg(0, argument.substr(0, kMaxArgument));
    msgshowerror(w, catalogue, message, msgargs);
}

// The version choice and extra text of the entry, or false after the error
// box that keeps the dialog open.
bool version_of(Widget* w, AddModify* a, const std::string& stored, bool pattern, std::string& choice,
                std::string& extra) {
    extra.clear();
    if (!several(a)) {
        choice = std::string(kNoVersionChoice);
        return true;
    }
    if (a->rule == kRuleNotAfter || a->rule == kRuleNotBefore) {
        std::int32_t when = 0;
        std::string shown;
        // The typed date is checked before anything is stored; a nonzero result is the message
        // number, and shown is the text put into that message.
        if (const int message = check_typed_date(a->fields, when, shown); message != 0) {
            show_error_of(w, kvlmessages, message, shown);
            return false;
        }
        // The stored form is one mark character followed by the date in the configured date order.
        // take_entry reads it back by skipping that character and parsing the rest in the same
        // order, so both sides must change together.
        choice = (a->rule == kRuleNotAfter ? kNotAfter : kNotBefore) +
                 kvlstrftime(defs::dateorder.c_str(), when).substr(0, kDateChars);
    } else if (a->rule == kRuleParticular) {
        const auto& rows = *a->editing.indx;
        // A backup index outside the rows keeps the dialog open, here without a message box.
        if (a->backup < 0 || a->backup >= static_cast<int>(rows.size())) return false;
        const auto& row = rows[static_cast<std::size_t>(a->backup)];
        // The particular rule stores the index path of the chosen row as the version, which is
        // what take_entry compares to find the row again.
        choice = row.index_path;
        extra = row.root.value_or("");
        return true;
    } else {
        choice = std::string(a->rule == kRuleOldest ? kOldestVersion : kNewestVersion);
    }
    // A plain path under a rule is resolved to the backup of the version
    // that the rule picks now.
    if (pattern || a->editing.index_entries == 0 || !a->editing.find) return true;
    const VersionFound found = a->editing.find(a->editing.find_client, stored, choice);
    if (found.message != 0) {
        show_error_of(w, kvlmessages, found.message, stored);
        return false;
    }
    choice = found.ident;
    extra = found.extra;
    return true;
}

// Checks the path first, since version_of looks up the stored form and not the typed one. On any
// error it returns before the table is touched, leaving the dialog open with the operator's input.
void kvlldtempAddModifyOk(Widget* w, void* client, void*) {
    auto* a = static_cast<AddModify*>(client);
    std::string stored;
    bool pattern = false;
    if (const int message = stored_template(a->path, stored, pattern); message != 0) {
        msgshowerror(w, defs::kvlswitch.get(), message, nullptr);
        return;
    }
    std::string choice, extra;
    if (a->include == 1 && !version_of(w, a, stored, pattern, choice, extra)) return;
    // An excluded entry has no rule of its own, so whatever the hidden rule fields hold is ignored
    // and a fixed version is stored.
    if (a->include != 1) choice = std::string(several(a) ? kNewestVersion : kNoVersionChoice);
    const LoadTemplate t{choice, stored, a->include == 1 ? 1 : 0, -1, extra};
    // Modify replaces the entry in its place; -1, or an index past the end of the table, appends
    // instead.
    if (a->entry >= 0 && a->entry < static_cast<int>(a->table->size()))
        (*a->table)[static_cast<std::size_t>(a->entry)] = t;
    else
        a->table->push_back(t);
    // The callback and its client are copied out because close_add_modify frees the record that
    // holds them.
    void (*stored_proc)(void*) = a->stored;
    void* stored_client = a->stored_client;
    close_add_modify(a);
    if (stored_proc) stored_proc(stored_client);
}

// Loads an existing entry over the defaults set by kvlldtempAddModify. A version that matches no
// rule, date mark or index row leaves the default rule, newest, in place.
void take_entry(AddModify* a, const LoadTemplate& t) {
    a->include = t.include ? 1 : 0;
    std::snprintf(a->path, sizeof a->path, "%s", t.path.c_str());
    if (!several(a) || !t.include) return;
    const std::string& v = t.version;
    if (v == kNewestVersion) a->rule = kRuleNewest;
    else if (v == kOldestVersion) a->rule = kRuleOldest;
    else if (!v.empty() && (v[0] == kNotAfter || v[0] == kNotBefore) && v != kNoVersionChoice) {
        a->rule = v[0] == kNotAfter ? kRuleNotAfter : kRuleNotBefore;
        a->fields = date_fields_of(key_date_time(std::string_view(v).substr(1), defs::dateorderind));
    } else if (a->editing.indx) {
        const auto& rows = *a->editing.indx;
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].index_path == v) {
                a->rule = kRuleParticular;
                a->backup = static_cast<std::int32_t>(i);
            }
    }
}

// Starting path for a new entry: the caller's default if there is one, otherwise everything below
// the directory switch's value, or below the root without that switch. "/home" and "/home/" both
// give "/home/#", and "/" gives "/#".
std::string default_path(const TemplateEditing& e) {
    if (!e.default_path.empty()) return e.default_path;
    const std::string* dir =
        defs::getswitch(defs::loadswitches, kDirectory) ? defs::getswitchval(defs::loadswitches, kDirectory, 0) : nullptr;
    std::string path = dir ? *dir : std::string("/");
    // The root must not give "//#", a template with an empty component.
    if (path.empty() || path.back() != '/') path += '/';
    return path + "#";
}

void add_label(AddModify* a, int message, int row, std::vector<Widget*>* group) {
    Label* l = kvlCreateLabel(a->frame, 1, message, 0, 0, 0, 300, row, 2, 0, 1, true);
    if (group) group->push_back(l);
}

void build_rule_fields(AddModify* a) {
    add_label(a, kRuleLabel, 3, &a->rule_widgets);
    std::vector<BarItemDesc> rules{
        {kNewestText, nullptr, nullptr, kvlldtempAddModifyFilterCB, 0, 0, kRuleNewest},
        {kOldestText, nullptr, nullptr, kvlldtempAddModifyFilterCB, 0, 0, kRuleOldest},
        {kNotAfterText, nullptr, nullptr, kvlldtempAddModifyFilterCB, 0, 0, kRuleNotAfter},
        {kNotBeforeText, nullptr, nullptr, kvlldtempAddModifyFilterCB, 0, 0, kRuleNotBefore}};
    // The particular rule needs index entries to choose from, so it is offered only when there are
    // some.
    if (a->editing.index_entries > 0)
        rules.push_back({kParticularText, nullptr, nullptr, kvlldtempAddModifyFilterCB, 0, 0, kRuleParticular});
    a->rule_widgets.push_back(kvlCreateOption(a->frame, 0, 0, 300, 3, 16, 0, rules.data(),
                                              static_cast<int>(rules.size()), a, &a->rule, &a->changed, true));
    add_label(a, kDateLabel, 4, &a->date_widgets);
    add_date_entries(a->frame, 4, 16, a->fields, &a->changed, a->date_widgets);
    if (a->editing.index_entries == 0 || !a->editing.indx) return;
    add_label(a, kBackupLabel, 5, &a->backup_widgets);
    const auto& rows = *a->editing.indx;
    a->backup_texts.reserve(rows.size());
    // Each row carries its index in indx, not its position in the option. With rows 0, 1 and 2
    // where 1 is not chosen, the option holds the values 0 and 2, and version_of can use either
    // directly.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].not_chosen) continue;
        a->backup_texts.push_back(rows[i].index_path.substr(0, 60));
        a->backup_rows.push_back({0, nullptr, nullptr, nullptr, 0, 1, static_cast<std::int32_t>(i)});
    }
    // The pointers are taken in a second pass, once the last string is in place, because growing a
    // vector of strings can move the characters of short ones.
    for (std::size_t i = 0; i < a->backup_rows.size(); ++i) a->backup_rows[i].text = a->backup_texts[i].c_str();
    if (!a->backup_rows.empty()) {
        // The preset backup may be a row that was skipped above, as 0 is when the first row is not
        // chosen. The first listed row is then taken, so a->backup names a row the operator can
        // see.
        if (std::none_of(a->backup_rows.begin(), a->backup_rows.end(),
                         [a](const BarItemDesc& r) { return r.value == a->backup; }))
            a->backup = a->backup_rows.front().value;
        a->backup_widgets.push_back(kvlCreateOption(a->frame, 0, 0, 300, 5, 16, 0, a->backup_rows.data(),
                                                    static_cast<int>(a->backup_rows.size()), a, &a->backup,
                                                    &a->changed, true));
    }
}

void build_add_modify(AddModify* a) {
    add_label(a, kKindLabel, 1, nullptr);
    const BarItemDesc kinds[] = {{kInclude, nullptr, nullptr, kvlldtempAddModifyTypeCB, 0, 0, 1},
                                 {kExclude, nullptr, nullptr, kvlldtempAddModifyTypeCB, 0, 0, 0}};
    (void)kvlCreateOption(a->frame, 0, 0, 300, 1, 16, 0, kinds, 2, a, &a->include, &a->changed, true);
    add_label(a, kPathLabel, 2, nullptr);
    (void)kvlCreateEntry(a->frame, 0, 0, 0, 2, 16, 80 - 16 - 3, static_cast<int>(kPathChars), 3, " ", a->path, a->path,
                         &a->changed, true);
    if (several(a)) build_rule_fields(a);
    const BarItemDesc items[] = {{kOk, nullptr, a, kvlldtempAddModifyOk, 1, 0, 0},
                                 {kCancel, nullptr, a, kvlldtempAddModifyCancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kEditHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(a->frame, items, 3);
}

}  // namespace

// Turns a typed path into the stored template form, returning 0 or a message number; after an
// error, stored holds only the part already converted. A missing leading slash is added, so "abc"
// becomes "/abc" and empty input becomes "/".
int stored_template(std::string_view typed, std::string& stored, bool& pattern) {
    const std::string p = typed.empty() || typed[0] != '/' ? "/" + std::string(typed) : std::string(typed);
    stored.clear();
    pattern = p.find_first_of(kPatternChars) != std::string::npos;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '/' && i + 1 < p.size() && p[i + 1] == '/') return kEmptyComponent;
        // A "#" must be a whole level by itself: "/a/#" and "/#/b" pass, "/a#" and "/#b" do not.
        // Reading p[i - 1] is in range because p begins with a slash, so a "#" is at index 1 or
        // later.
        if (c == '#' && (p[i - 1] != '/' || (i + 1 < p.size() && p[i + 1] != '/'))) return kLoneHash;
        if (c != '*') {
            stored += c;
            continue;
        }
        // A "*" that names a whole last level, or a level with more below it
        // that is not "#", takes everything below it too.
        const bool last = i + 1 == p.size();
        const bool level_below = i + 2 < p.size() && p[i + 1] == '/' && p[i + 2] != '#';
        stored += last || level_below ? "+/#" : "+";
    }
    return 0;
}

// Opens the dialog and returns; the result arrives later through stored, which is called only
// after an accepted OK. The table must stay alive until the dialog closes, and entry is -1 for a
// new template.
void kvlldtempAddModify(int entry, std::vector<LoadTemplate>& table, const TemplateEditing& editing,
                        void (*stored)(void*), void* client) {
    auto* a = new AddModify;
    a->entry = entry;
    a->table = &table;
    a->editing = editing;
    a->stored = stored;
    a->stored_client = client;
    a->rule = several(a) ? kRuleNewest : kRuleNone;
    std::snprintf(a->path, sizeof a->path, "%s", default_path(editing).c_str());
    a->fields = date_fields_now();
    // A new date rule starts at today's date with fields 3 to 5 set to "00". This precedes
    // take_entry, which replaces all the fields when the entry has its own date.
    for (int i = 3; i < 6; ++i) std::snprintf(a->fields.text[i], sizeof a->fields.text[i], "00");
    if (entry >= 0 && entry < static_cast<int>(table.size())) take_entry(a, table[static_cast<std::size_t>(entry)]);
    // The three extra lines make room for rows 3 to 5, the rule, date and backup fields, which
    // exist only with several backups.
    a->frame = kvlCreateFrame(entry >= 0 ? kModifyTitle : kAddTitle, several(a) ? 11 : 8, 80, 4, 0, 2);
    if (!a->frame) {
        delete a;
        return;
    }
    build_add_modify(a);
    (void)kvlRealizeWidget(a->frame);
    // Runs once the frame is realized, so that the groups that do not fit the starting kind and
    // rule are taken off the screen again.
    update_visibility(a);
}

// The editing record is copied but its table is only pointed to, so that table must live until the
// editor closes. Without a table nothing opens.
void kvlldtempexplode(Widget*, const TemplateEditing& editing) {
    if (!editing.table) return;
    auto* x = new Explode;
    x->editing = editing;
    x->copy = *editing.table;
    x->frame = kvlCreateFrame(kListTitle, 24, 80, 0, 0, 2);
    if (!x->frame) {
        delete x;
        return;
    }
    build_entries(x);
    const int columns[] = {1};
    x->list = kvlCreateList(x->frame, 0, 0, 200, 200, 1, 0, 0, -1, x->count, 1, columns, x->entries, nullptr, 0, 0,
                            true);
    kvlListNoBox(x->list);
    const BarItemDesc items[] = {{kOk, nullptr, x, kvlldexpldOk, 1, 0, 0},
                                 {kCancel, nullptr, x, kvlldexpldCancel, 0, 0, 0},
                                 {kAdd, nullptr, x, kvlldexpldAddTemplate, 0, 0, 0},
                                 {kDelete, nullptr, x, kvlldexpldDeleteTemplate, 0, 0, 0},
                                 {kModify, nullptr, x, kvlldexpldModifyTemplate, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kListHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(x->frame, items, 6);
    (void)kvlRealizeWidget(x->frame);
}

}  // namespace qor::ui
