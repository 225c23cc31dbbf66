// A test program that opens the restore definition screen or the execute
// dialog over the main menu of an install directory, as the restore screens
// would: `ldopener build|execute|save|saveas|versions [-d TARGET]
// [-t KEY PATH BASE]... [-n NAME -j DEFINITION] JOB...` (the chosen backup
// runs, oldest first; -t adds an including restore template row, -d sets
// the restore directory, -n and -j name the stored restore definition being
// defined).  `versions` shows a file "notes" in each run, a symbolic link
// in the last, and reports the version included on standard error;
// `templates` edits a table of the -t rows over the runs (each with the
// index /idx/runN) and writes the table to standard error at each OK of the
// list editor and when the program ends; `build` writes the restore
// command line the launcher makes of what was set ("command: ...") when the
// program ends.  Quitting the main menu ends it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/privilege.h"
#include "char/defs/restoredef.h"
#include "char/defs/texts.h"
#include "char/launch/cmdline.h"
#include "char/launch/jobs.h"
#include "char/launch/loadrun.h"
#include "char/ui/mainscrn.h"
#include "char/ui/restore/loadtemplates.h"
#include "char/ui/restore/restoredefs.h"
#include "common/catalog.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/users.h"
#include "db/client.h"

namespace {

void error_box(Widget* parent, int message, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size() && i < 5; ++i) msgsetarg(static_cast<int>(i), args[i]);
    msgshowerror(parent, kvlmessages, message, msgargs);
}

struct Words {
    std::string target, name;
    std::int32_t definition = -1;
    std::vector<qor::launch::RestoreTemplate> templates;
    std::vector<std::int32_t> ids;
};

Words read_words(int argc, char** argv) {
    Words w;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-d" && i + 1 < argc) w.target = argv[++i];
        else if (a == "-n" && i + 1 < argc) w.name = argv[++i];
        else if (a == "-j" && i + 1 < argc) w.definition = std::stoi(argv[++i]);
        else if (a == "-t" && i + 3 < argc) {
            w.templates.push_back({argv[i + 1], argv[i + 2], true, argv[i + 3]});
            i += 3;
        } else w.ids.push_back(std::stoi(a));
    }
    return w;
}

std::vector<qor::launch::ChosenBackup> chosen_runs(int db, const std::vector<std::int32_t>& ids) {
    std::vector<qor::launch::ChosenBackup> runs;
    for (const std::int32_t id : ids) {
        qor::launch::ChosenBackup b;
        b.job_id = id;
        qor::launch::JobRecord rec{};
        if (qor::launch::read_job(db, b.job_id, false, rec) == 0)
            b.start = qor::db::rec::job::start_time.get(rec.data());
        std::string text;
        if (qor::launch::read_job_switch(db, b.job_id, 87, text)) b.index = text;
        if (qor::launch::read_job_switch(db, b.job_id, 90, text)) b.base = text.size() > 1 ? text + "/" : text;
        if (qor::launch::read_job_switch(db, b.job_id, 200, text)) b.encryption = text;
        b.host = qor::defs::this_host();
        runs.push_back(b);
    }
    return runs;
}

int fail(const char* what, int status) {
    std::fprintf(stderr, "ldopener: %s (status %d)\n", what, status);
    return 1;
}

// Version i of "notes": a file of i + 1 times 1,234,567 bytes changed a day
// after the one before, or, in the last run, a symbolic link.
std::vector<qor::ui::FileVersion> notes_versions(const std::vector<std::int32_t>& ids) {
    namespace fl = qor::filelist;
    std::vector<qor::ui::FileVersion> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        qor::ui::FileVersion v;
        v.name = "notes";
        const bool link = i + 1 == ids.size();
        const std::int32_t t = 1700000000 + static_cast<std::int32_t>(i) * 86400;
        const std::int32_t words[] = {0640, link ? 0 : 64, 100, 50, 1234567 * static_cast<std::int32_t>(i + 1),
                                      t + 60, t, t + 120};
        for (int w = fl::sw_mode; w <= fl::sw_ctime; ++w)
            qor::layout::put_i32(v.status.data() + 8 + 4 * static_cast<std::size_t>(w), words[w]);
        if (link) v.link = "/target/x";
        v.ident = "/idx/run" + std::to_string(i);
        v.extra = "/home/";
        v.job_id = ids[i];
        v.volume = 1;
        out.push_back(v);
    }
    return out;
}

std::vector<qor::ui::LoadTemplate> table;

void write_table(void*) {
    for (const auto& t : table)
        std::fprintf(stderr, "template: %d %s %s %s\n", t.include, t.version.c_str(), t.path.c_str(), t.extra.c_str());
    std::fprintf(stderr, "end of table\n");
    std::fflush(stderr);
}

// The restore command the launcher would start for what the screens set,
// on standard error when the program ends.
void write_command_line(int db) {
    qor::launch::ArgVector v;
    qor::launch::kvlloadMakeArgs(db, 0, qor::launch::JobRecord{}, -1, v);
    std::string line;
    for (const auto& w : v.words()) line += (line.empty() ? "" : " ") + w;
    std::fprintf(stderr, "command: %s\n", line.c_str());
    std::fflush(stderr);
}

void report_included(void*, const qor::ui::FileVersion& v) {
    std::fprintf(stderr, "included %s %s\n", v.ident.c_str(), v.extra.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string what = argv[1];
    get_path(kvlDir);
    msguseuiargs();
    qor::defs::initmessages();
    kvlmessages = qor::defs::kvlmessages.get();
    qor::launch::set_error_box(error_box);
    (void)init_userinfo_globals();
    qor::ui::initsharedmemory();
    if (kvlWidgetInit() != 0) return fail("the terminal cannot be used", 0);
    Frame* main_frame = qor::ui::createmain();
    if (!main_frame || kvlRealizeWidget(main_frame) != 0) return fail("the main menu cannot be shown", 0);
    if (const int icc = qor::defs::kvlinitpriv(); icc != 0) return fail("no administration record", icc);
    int db = -1;
    if (const int icc = kvldb_open_database(qor::defs::database_path().c_str(), &db); icc != 0)
        return fail("the database cannot be opened", icc);
    const Words words = read_words(argc, argv);
    static std::vector<qor::launch::ChosenBackup> runs = chosen_runs(db, words.ids);
    (void)qor::defs::kvlinitload(1, db, runs.empty() ? 0 : runs.front().job_id);
    (void)kvldb_unlock_all(db);
    if (what == "build") {
        static int connection = db;
        std::atexit([] { write_command_line(connection); });
        qor::ui::ChosenSummary summary{qor::defs::this_host(), static_cast<int>(runs.size()), 0, 2};
        for (const auto& r : runs) summary.indexed += r.index ? 1 : 0;
        qor::ui::kvlbuildload(main_frame, db, summary);
    } else if (what == "execute") {
        if (!words.target.empty()) qor::defs::changeswitchval(qor::defs::loadswitches, 90, words.target, 0);
        qor::ui::kvlldDelayed(main_frame, runs, words.templates);
    } else if (what == "templates") {
        static std::vector<qor::master::ListEntry> indx;
        for (std::size_t i = 0; i < words.ids.size(); ++i) {
            qor::master::ListEntry e;
            e.number = static_cast<std::int32_t>(i);
            e.index_path = "/idx/run" + std::to_string(i);
            e.root = "/";
            e.not_chosen = false;
            indx.push_back(e);
        }
        for (const auto& t : words.templates) table.push_back({t.key, t.path, 1, -1, t.extra});
        std::atexit([] { write_table(nullptr); });
        qor::ui::TemplateEditing editing;
        editing.table = &table;
        editing.indx = &indx;
        editing.backups = editing.index_entries = static_cast<int>(words.ids.size());
        editing.done = write_table;
        qor::ui::kvlldtempexplode(main_frame, editing);
    } else if (what == "versions") {
        qor::ui::kvlldversion(main_frame, notes_versions(words.ids), -1, report_included, nullptr);
    } else if (what == "save" || what == "saveas") {
        static qor::defs::RestoreDefinition def;
        def.job_id = words.definition;
        def.name = words.name;
        def.owner = username;
        def.permission = {7, 5, 4};
        const qor::ui::RestoreSave save{db, &def, nullptr, nullptr};
        if (what == "save") qor::ui::kvlloadsaveOldName(main_frame, save);
        else qor::ui::kvlloadsaveNewName(main_frame, save);
    }
    const int loop = kvlMainLoop();
    std::fprintf(stderr, "ldopener: the key loop ended (%d)\n", loop);
    return 1;
}
