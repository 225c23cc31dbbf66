// The main restore screen: the host and the choice of backups at the top,
// the restore templates below, and the bar that leads to the list of
// restorable backups, the restore definition screen and the execute dialog.
// The bar's extra items follow the list that has the focus.
#include <algorithm>
#include <array>
#include <memory>

#include "char/defs/backupdef.h"
#include "char/defs/privilege.h"
#include "char/ui/admin_lists.h"
#include "char/ui/loadtemplates.h"
#include "char/ui/restore.h"
#include "char/ui/restoredefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/client.h"

namespace qor::ui {

namespace {

constexpr int kTitle = 231, kHostLabel = 1037, kModeLabel = 1038, kModeIndexed = 1039, kModeAll = 1040,
              kModeBase = 1041, kModeEach = 1042;
constexpr int kCancel = 1, kBackups = 1043, kOptions = 1044, kExecute = 1045, kHelp = 2, kHelpTopic = 14;
constexpr int kAdd = 909, kDeleteTemplate = 910, kModify = 911, kImplode = 1046, kExplode = 914;
constexpr int kNoTemplates = 1055, kNoTemplate = 1052, kAskDeleteTemplate = 929, kAskLeave = 188;
constexpr std::size_t kLineChars = 79, kMaxArgument = 59;
// The size of the restore engine's main segment, which the template matcher
// reads in place of a run's.
constexpr std::size_t kWorkArea = 26200;

enum WindowStatus { ws_none = 0, ws_tree = 1, ws_files = 2, ws_templates = 3 };

// The state of the open screen and the client data of its callbacks, Help excepted. It owns the
// template rows and the work area; free_screen also releases the LoadScreen and LoadList it points
// to. The options are bound to `host_value` and `mode_value` by address, so the object must
// outlive the frame.
struct MainRestore {
    LoadScreen* screen = nullptr;
    Frame* frame = nullptr;
    Label* host_label = nullptr;
    Option* host_option = nullptr;
    Label* mode_label = nullptr;
    Option* mode_option = nullptr;
    List* templates = nullptr;  // the wide template list
    ListEntry* lines = nullptr;
    int nlines = 0;
    Bar* bar = nullptr;
    int windowstatus = ws_none;
    // Set while the frame is destroyed or its widgets are shown and hidden; the focus callbacks
    // then return at once instead of changing the bar.
    bool dying = false;
    // Its rows point into the strings of the list's `hosts`, so it has to be refilled whenever
    // those are rebuilt.
    std::vector<BarItemDesc> host_choices;
    std::int32_t host_value = 0, mode_value = choose_indexed;
    std::unique_ptr<std::uint8_t[]> work_area;
    // The chosen runs as the execute dialog marks their keys in them.
    std::vector<launch::ChosenBackup> execute_runs;
};

// The one main restore screen of the program.
MainRestore* current = nullptr;

LoadList& list_of(MainRestore& m) { return *m.screen->list; }

// The global list of chosen runs decides whether the template list is visible and whether the bar
// offers the definition and execute items.
bool have_backups() { return !kvlloadinfo.empty(); }

void show(Frame* f, Widget* w, bool shown) {
    if (!w) return;
    if (shown) kvlFrameRealize(f, w);
    else kvlFrameUnrealize(f, w);
}

void* as_client(int topic) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(topic)); }

void kvlltCancelCB(Widget* w, void* client, void*);
void kvlltBackupCB(Widget* w, void* client, void*);
void kvlltOptionCB(Widget* w, void* client, void*);
void kvlltAddTemplate(Widget* w, void* client, void*);
void kvlltDeleteTemplate(Widget* w, void* client, void*);
void kvlltModifyTemplate(Widget* w, void* client, void*);
void kvlltExplodeTemplate(Widget* w, void* client, void*);
void kvlltImplodeTemplate(Widget* w, void* client, void*);

void kvlltExecuteCB(Widget* w, void* client, void*);

// Builds the bar from the chosen runs, the focus and the exploded flag. With no runs and no focus
// it has three items: cancel, backups and help. With two runs, both indexed, and the template list
// in focus it has nine; if only one of the two has an index, the implode or explode item is
// missing and eight remain.
std::vector<BarItemDesc> bar_items(MainRestore& m) {
    std::vector<BarItemDesc> items = {{kCancel, nullptr, &m, kvlltCancelCB, 1, 0, 0},
                                      {kBackups, nullptr, &m, kvlltBackupCB, 0, 0, 0}};
    if (have_backups()) {
        items.push_back({kOptions, nullptr, &m, kvlltOptionCB, 0, 0, 0});
        items.push_back({kExecute, nullptr, &m, kvlltExecuteCB, 0, 0, 0});
    }
    if (m.windowstatus == ws_templates) {
        items.push_back({kAdd, nullptr, &m, kvlltAddTemplate, 0, 0, 0});
        items.push_back({kDeleteTemplate, nullptr, &m, kvlltDeleteTemplate, 0, 0, 0});
        items.push_back({kModify, nullptr, &m, kvlltModifyTemplate, 0, 0, 0});
        // Implode and explode only when every chosen backup has an index
        // (the tree needs them all).
        if (have_backups() && kvlnumindexes() == static_cast<int>(kvlloadinfo.size())) {
            if (list_of(m).exploded) items.push_back({kImplode, nullptr, &m, kvlltImplodeTemplate, 0, 0, 0});
            else items.push_back({kExplode, nullptr, &m, kvlltExplodeTemplate, 0, 0, 0});
        }
    }
    items.push_back({kHelp, nullptr, as_client(kHelpTopic), hlphelp, 0, 0, 0});
    return items;
}

// The first call creates the bar and later ones replace its items. Call it after any change to
// what bar_items looks at, or the bar shows items that no longer apply.
void set_bar(MainRestore& m) {
    const auto items = bar_items(m);
    if (m.bar) kvlChangeBar(m.bar, items.data(), static_cast<int>(items.size()));
    else m.bar = kvlCreateBar(m.frame, items.data(), static_cast<int>(items.size()));
}

// ---- template lines ----

// The display lines of the templates (the definition screen's summary
// starts with them too).
std::vector<std::string> template_lines() {
    std::vector<std::string> out;
    const int backups = static_cast<int>(kvlloadinfo.size());
    // The number of chosen runs goes into each line's text, so the lines have to be built again
    // when the choice changes as well as when a template does.
    for (int i = 0; i < static_cast<int>(loadtemplates.size()); ++i)
        out.push_back(kvlldtempbuildline(loadtemplates, backups, i).substr(0, kLineChars));
    return out;
}

void build_lines(MainRestore& m) {
    kvlFreeListStrucDirect(m.lines, m.nlines);
    const std::vector<std::string> texts = template_lines();
    const int n = static_cast<int>(texts.size());
    // At least one row is allocated, because an empty table still shows message 1055. `nlines`
    // stays 0 in that case, which is how current_template tells the message row from a real
    // template.
    m.lines = kvlNewListStruc(std::max(n, 1));
    m.nlines = n;
    for (int i = 0; i < n; ++i)
        kvlListAddEntry(m.lines, i, i, 0, 2, 1,
                        {{reinterpret_cast<std::intptr_t>(texts[static_cast<std::size_t>(i)].c_str()), lp_column}});
    if (n == 0) kvlListAddEntry(m.lines, 0, -1, 0, 1, 1, {{kNoTemplates, lp_column}});
}

// Rebuilds the template lists from the table, showing at least one row.
void kvlldtempbuildtempline(MainRestore& m) {
    build_lines(m);
    // build_lines has just freed the rows the widget was showing, so the new array must be handed
    // over at once. The row count is raised to 1 to cover the message row.
    if (m.templates)
        kvlListChangeDisplay(m.templates, std::max(m.nlines, 1), -1, nullptr, m.lines, nullptr, nullptr, -1);
}

// The current template, or -1 (after error 1052) when there is none.
int current_template(MainRestore& m, Widget* w) {
    ListEntry* entries = nullptr;
    int at = -1;
    // Without templates the widget is not asked at all, so `entries` stays null and the error
    // below is shown. The position is also checked against the table, since callers use it as an
    // index into it.
    if (m.nlines > 0) kvlGetCurrentList(m.templates, &entries, &at);
    if (!entries || at < 0 || at >= static_cast<int>(loadtemplates.size())) {
        msgshowerror(w, kvlmessages, kNoTemplate, msgargs);
        return -1;
    }
    return at;
}

void kvlltAddTemplate(Widget* w, void*, void*) { kvlNotImplemented(w, "Template editor"); }

void kvlltModifyTemplate(Widget* w, void* client, void*) {
    if (current_template(*static_cast<MainRestore*>(client), w) >= 0) kvlNotImplemented(w, "Template editor");
}

// Carries the chosen position across the delete question. Either answer's callback frees it, so
// both must be given to msgshowwarning.
struct TemplateDelete {
    MainRestore* m;
    int index;
};

void template_delete_confirmed(Widget*, void* client, void*) {
    std::unique_ptr<TemplateDelete> d(static_cast<TemplateDelete*>(client));
    // The table is changed first and the rows are rebuilt from it afterwards; the other way round
    // the deleted template would still be listed.
    kvlldtempdeletetemp(loadtemplates, d->index);
    kvlldtempbuildtempline(*d->m);
}

void template_delete_cancelled(Widget*, void* client, void*) { delete static_cast<TemplateDelete*>(client); }

void kvlltDeleteTemplate(Widget* w, void* client, void*) {
    MainRestore& m = *static_cast<MainRestore*>(client);
    const int at = current_template(m, w);
    if (at < 0) return;
    const std::string line =
        kvlldtempbuildline(loadtemplates, static_cast<int>(kvlloadinfo.size()), at).substr(0, kLineChars);
    // The line shown in the question is cut twice: to 79 characters like the row in the list, then
    // to the 59 a message argument may have.
    msgsetarg(0, line.substr(0, kMaxArgument));
    msgshowwarning(w, kvlmessages, kAskDeleteTemplate, msgargs, template_delete_confirmed, template_delete_cancelled,
                   new TemplateDelete{&m, at}, nullptr);
}

void kvlltExplodeTemplate(Widget*, void* client, void*) {
    MainRestore& m = *static_cast<MainRestore*>(client);
    list_of(m).exploded = 1;
    set_bar(m);
}

void kvlltImplodeTemplate(Widget* w, void*, void*) { kvlNotImplemented(w, "Directory tree"); }

// ---- focus ----

void focus_templates(Widget*, void* client, void*) {
    MainRestore& m = *static_cast<MainRestore*>(client);
    // Destroying or hiding the list can take the focus away; changing the bar at that point would
    // work on a screen that is half taken down.
    if (m.dying) return;
    m.windowstatus = ws_templates;
    set_bar(m);
}

// Counterpart of focus_templates: once the list loses the focus, the add, delete, modify and
// implode or explode items leave the bar.
void unfocus_list(Widget*, void* client, void*) {
    MainRestore& m = *static_cast<MainRestore*>(client);
    if (m.dying) return;
    m.windowstatus = ws_none;
    set_bar(m);
}

// ---- host and choice ----

void fill_host_choices(MainRestore& m, CallbackProc proc) {
    LoadList& l = list_of(m);
    m.host_choices.clear();
    // With no host in the list, this machine is offered as the only row, with value 0. Picking it
    // changes nothing, because kvlltHostVerify refuses a value that is not below the number of
    // hosts, here 0.
    if (l.hosts.empty()) m.host_choices.push_back({0, defs::this_host().c_str(), &m, proc, 0, 1, 0});
    // A row's value is its position in `hosts`, which kvlltHostVerify uses as an index, so the
    // order must be kept.
    for (std::size_t i = 0; i < l.hosts.size(); ++i)
        m.host_choices.push_back({0, l.hosts[i].c_str(), &m, proc, 0, 1, static_cast<int>(i)});
    m.host_value = l.host_index;
    m.mode_value = l.mode;
}

void kvlltHostVerify(Widget* w, void* client, void* call);
void kvlltChcVerify(Widget* w, void* client, void* call);

// Host and mode are shown only when the list has entries to choose from, the templates only when
// runs are chosen; the two conditions can differ.
void show_widgets(MainRestore& m) {
    const bool listed = list_of(m).count > 0;
    for (Widget* x : std::initializer_list<Widget*>{m.host_label, m.host_option, m.mode_label, m.mode_option})
        show(m.frame, x, listed);
    show(m.frame, m.templates, have_backups());
}

// Brings the screen in line with the list's host, mode and chosen runs. The list is read first,
// then kvlloadmaininit sets up the restore from the chosen runs, and only then are the widgets
// refreshed, since their texts and visibility come from those results.
void rebuild(MainRestore& m) {
    LoadList& l = list_of(m);
    // kvlloadmaininit resets the templates too, but only once the rights are granted; clearing
    // here also covers the refused case.
    loadtemplates.clear();
    kvlbldloadlist(l);
    if (!kvlloadmaininit(m.frame, l, *m.screen)) {
        // Rights taken away meanwhile: the screen stays, with nothing chosen.
        kvlloadinfo.clear();
    }
    kvlldtempbuildtempline(m);
    fill_host_choices(m, kvlltHostVerify);
    kvlOptionModifyChoices(m.host_option, m.host_choices.data(), static_cast<int>(m.host_choices.size()),
                           m.host_value);
    kvlChangeOption(m.mode_option, m.mode_value);
    // Hiding the template list may move the focus, and its callbacks would then change the bar in
    // the middle of this. The flag holds them off until the one set_bar below is done.
    m.dying = true;
    show_widgets(m);
    set_bar(m);
    m.dying = false;
}

// Expects the new host or mode to be stored in the list already, since it branches on the mode.
// When the operator has to pick runs, the screen is not rebuilt here; kvlltrebldmain is there for
// doing that later.
void changed_choice(MainRestore& m, Widget* w) {
    LoadList& l = list_of(m);
    if (l.mode == choose_one_base || l.mode == choose_each) {
        // These modes choose runs in the list.
        l.chosen.clear();
        kvlloadlist(w, m.screen);
        return;
    }
    rebuild(m);
}

void kvlltHostVerify(Widget* w, void* client, void* call) {
    MainRestore& m = *static_cast<MainRestore*>(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    LoadList& l = list_of(m);
    // Choosing the same host again keeps the chosen runs. The range check protects the index into
    // `hosts`, which may be empty.
    if (c->value == c->previous_value || c->value < 0 || static_cast<std::size_t>(c->value) >= l.hosts.size()) return;
    l.host = l.hosts[static_cast<std::size_t>(c->value)];
    // Name and position are stored together: `host` names the machine for the other screens, while
    // `host_index` becomes the option's value in fill_host_choices.
    l.host_index = c->value;
    l.chosen.clear();
    changed_choice(m, w);
}

void kvlltChcVerify(Widget* w, void* client, void* call) {
    MainRestore& m = *static_cast<MainRestore*>(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    if (c->value == c->previous_value) return;
    list_of(m).mode = c->value;
    // Runs picked under the old mode are dropped before the list is read again, so they cannot
    // carry over into the new one.
    list_of(m).chosen.clear();
    changed_choice(m, w);
}

void kvlltBackupCB(Widget* w, void* client, void*) {
    MainRestore& m = *static_cast<MainRestore*>(client);
    kvlloadlist(w, m.screen);
}

void kvlltOptionCB(Widget* w, void* client, void*) {
    LoadList& l = list_of(*static_cast<MainRestore*>(client));
    // Uses the shared connection that kvlloadmaininit took from this same list. The bar offers
    // this item only while runs are chosen.
    kvlbuildload(w, kvllddbfd, {l.host, static_cast<int>(kvlloadinfo.size()), kvlnumindexes(), l.mode});
}

std::vector<launch::ChosenBackup> runs_to_execute() {
    std::vector<launch::ChosenBackup> out;
    for (const LoadInfo& b : kvlloadinfo) {
        launch::ChosenBackup c;
        // Index and base are filled independently: a run that has only one of them leaves the
        // other path empty.
        if (b.has_index()) c.index = b.index_path;
        if (b.has_base) c.base = b.base_path;
        c.job_id = b.job_id;
        c.start = b.start_time;
        c.encryption = b.encryption;
        c.name = b.name;
        c.host = b.host;
        out.push_back(std::move(c));
    }
    return out;
}

void kvlltExecuteCB(Widget* w, void* client, void*) {
    MainRestore& m = *static_cast<MainRestore*>(client);
    // The runs are kept in the screen, not in a local, because the execute dialog works on them
    // after this callback has returned. Each press builds them afresh, so marks from an earlier
    // dialog are dropped.
    m.execute_runs = runs_to_execute();
    std::vector<launch::RestoreTemplate> templates;
    for (const LoadTemplate& t : loadtemplates) templates.push_back({t.version, t.path, t.include != 0, t.extra});
    kvlldDelayed(w, m.execute_runs, std::move(templates));
}

// ---- leaving ----

void free_screen(MainRestore* m) {
    // Fetched first, because the list is reached through the screen, which is deleted before it.
    // The entries and the connection belong to the list and must be released while it still
    // exists.
    LoadList* l = m->screen->list;
    kvlFreeListStrucDirect(m->lines, m->nlines);
    loadtemplates.clear();
    kvlFreeListStrucDirect(l->entries, l->count);
    (void)kvldb_close(l->db);
    // Marks the shared connection as closed, since its number is no longer valid after the close
    // above.
    kvllddbfd = -1;
    kvlloadinfo.clear();
    delete m->screen;
    delete l;
    // Without this, a later kvlltrebldmain would compare against a deleted screen. When the frame
    // could not be created, `current` was never set to `m` and stays as it is.
    if (current == m) current = nullptr;
    delete m;
}

void kvlltQuitCB(Widget*, void* client, void*) {
    auto* m = static_cast<MainRestore*>(client);
    // The order matters: the flag silences the focus callbacks, the frame is destroyed while `m`
    // is still valid for them, and only then is the memory freed.
    m->dying = true;
    (void)kvlDestroyWidget(m->frame);
    free_screen(m);
}

// Only asks; the screen object travels as client data to kvlltQuitCB, and declining leaves
// everything as it is.
void kvlltCancelCB(Widget* w, void* client, void*) {
    msgshowwarning(w, kvlmessages, kAskLeave, msgargs, kvlltQuitCB, nullptr, client, nullptr);
}

void build_frame(MainRestore& m) {
    Frame* f = m.frame;
    LoadList& l = list_of(m);
    const bool listed = l.count > 0;
    // The host rows and the bound values must be ready before the options are created from them.
    // Each label likewise comes before its option, which takes the label's pointer as its column
    // argument.
    fill_host_choices(m, kvlltHostVerify);
    m.host_label = kvlCreateLabel(f, 1, kHostLabel, 0, 0, 0, 300, 1, 2, 0, 1, listed);
    m.host_option = kvlCreateOption(f, 0, 102, 300, 1, reinterpret_cast<std::intptr_t>(m.host_label), 0,
                                    m.host_choices.data(), static_cast<int>(m.host_choices.size()), &m,
                                    &m.host_value, nullptr, listed);
    m.mode_label = kvlCreateLabel(f, 1, kModeLabel, 0, 0, 0, 300, 1, 38, 0, 1, listed);
    // The last value of each row is the mode that kvlltChcVerify stores in the list, so no
    // translation is needed there.
    const BarItemDesc modes[] = {{kModeIndexed, nullptr, &m, kvlltChcVerify, 0, 0, choose_indexed},
                                 {kModeAll, nullptr, &m, kvlltChcVerify, 0, 0, choose_all},
                                 {kModeBase, nullptr, &m, kvlltChcVerify, 0, 0, choose_one_base},
                                 {kModeEach, nullptr, &m, kvlltChcVerify, 0, 0, choose_each}};
    m.mode_option = kvlCreateOption(f, 0, 102, 300, 1, reinterpret_cast<std::intptr_t>(m.mode_label), 0, modes, 4,
                                    &m, &m.mode_value, nullptr, listed);
    build_lines(m);
    const int column[] = {1};
    // Created even when no runs are chosen, but hidden, so that show_widgets can bring it up later
    // without building it.
    m.templates = kvlCreateList(f, 0, 0, 200, 0, 3, 1, -1, 17, std::max(m.nlines, 1), 1, column, m.lines, nullptr,
                                0, 0, have_backups());
    kvlListNoBox(m.templates);
    kvlAddCallback(m.templates, cr_focus, focus_templates, &m);
    kvlAddCallback(m.templates, cr_unfocus, unfocus_list, &m);
    set_bar(m);
}

}  // namespace

void kvlltrebldmain(Frame*, LoadScreen* screen) {
    // A request for a screen that has been closed, or for another one, is ignored.
    if (!current || current->screen != screen) return;
    rebuild(*current);
}

// Takes over `screen`, its list and the open connection: they are released when the operator
// leaves, or right here if the frame cannot be created.
void kvlloadtemp(LoadScreen* screen) {
    auto* m = new MainRestore;
    m->screen = screen;
    // Starts as exploded, so the bar first offers implode when the template list gets the focus
    // and every chosen run has an index.
    screen->list->exploded = 1;
    m->work_area = std::make_unique<std::uint8_t[]>(kWorkArea);
    // Hands the line builder to the definition screen through a hook, as the function itself is
    // local to this file.
    restore_template_lines = template_lines;
    m->frame = kvlCreateFrame(kTitle, 24, 80, 0, 0, 2);
    if (!m->frame) {
        free_screen(m);
        return;
    }
    // Set only once the frame exists, so kvlltrebldmain cannot reach a screen that failed to open.
    current = m;
    build_frame(*m);
    (void)kvlRealizeWidget(m->frame);
}

}  // namespace qor::ui
