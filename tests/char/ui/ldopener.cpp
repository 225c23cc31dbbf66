// A test program that opens the restore definition screen or the execute
// dialog over the main menu of an install directory, as the restore screens
// would: `ldopener build` or `ldopener execute JOB...` (the chosen backup
// runs, oldest first).  Quitting the main menu ends it.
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
#include "char/ui/mainscrn.h"
#include "char/ui/restoredefs.h"
#include "common/catalog.h"
#include "common/paths.h"
#include "common/users.h"
#include "db/client.h"

namespace {

void error_box(Widget* parent, int message, const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size() && i < 5; ++i) msgsetarg(static_cast<int>(i), args[i]);
    msgshowerror(parent, kvlmessages, message, msgargs);
}

std::vector<qor::launch::ChosenBackup> chosen_runs(int db, char** ids, int count) {
    std::vector<qor::launch::ChosenBackup> runs;
    for (int i = 0; i < count; ++i) {
        qor::launch::ChosenBackup b;
        b.job_id = std::stoi(ids[i]);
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
    static std::vector<qor::launch::ChosenBackup> runs = chosen_runs(db, argv + 2, argc - 2);
    (void)qor::defs::kvlinitload(1, db, runs.empty() ? 0 : runs.front().job_id);
    (void)kvldb_unlock_all(db);
    if (what == "build") {
        qor::ui::ChosenSummary summary{qor::defs::this_host(), static_cast<int>(runs.size()), 0, 2};
        for (const auto& r : runs) summary.indexed += r.index ? 1 : 0;
        qor::ui::kvlbuildload(main_frame, db, summary);
    } else if (what == "execute") {
        if (const char* target = std::getenv("LDOPENER_TARGET"))
            qor::defs::changeswitchval(qor::defs::loadswitches, 90, target, 0);
        qor::ui::kvlldDelayed(main_frame, runs, {});
    }
    const int loop = kvlMainLoop();
    std::fprintf(stderr, "ldopener: the key loop ended (%d)\n", loop);
    return 1;
}
