// Backups and restores through the command front ends (qorbackup,
// qorrestore) beside GNU tar, on three trees: one small file, 20,000 small
// files in 100 directories, and /usr/share when the machine has it.  Each
// run is repeated, ours and tar's taking turns with the page cache warm;
// the medians are printed, wall time and the processor time of every
// process of the run (all of a backup's workers are waited for, so they
// count), each ratio beside its peer.
//
//   bench_fastpath            (no arguments)
#include "bench/stage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Where each run's standard error goes; shown when the run fails.
std::string error_log;

bench::Cost run(const std::vector<std::string>& args) { return bench::run(args, error_log); }

using bench::Medians;

// One tree: its backups and restores, ours and tar's in turns.
void measure(const std::string& title, const fs::path& tree, const fs::path& work, const std::string& inst,
             int rounds) {
    const fs::path vol = work / "o.vol", tarf = work / "o.tar", out = work / "out";
    const std::string t = tree.string();
    Medians qb, tb, qr, tr;
    bench::sh("tar -cf - -C '" + t + "' . >/dev/null");  // warm the page cache
    for (int i = 0; i < rounds; ++i) {
        fs::remove(vol);
        qb.add(run({inst + "/qorbackup", "-omessagedev", "null", "-compress", "none", "-p", t, vol.string()}));
        fs::remove(tarf);
        tb.add(run({"tar", "-cf", tarf.string(), "-C", t, "."}));
        fs::remove_all(out);
        fs::create_directories(out);
        qr.add(run({inst + "/qorrestore", "-omessagedev", "null", "-p", out.string(), vol.string()}));
        fs::remove_all(out);
        fs::create_directories(out);
        tr.add(run({"tar", "-xf", tarf.string(), "-C", out.string()}));
    }
    fs::remove_all(out);
    fs::remove(vol);
    fs::remove(tarf);
    auto row = [](const char* what, const Medians& a, const Medians& b) {
        std::printf("  %-8s  qorvane %7.3f s  tar %7.3f s  ratio %5.2f    cpu qorvane %7.3f s  tar %7.3f s  ratio %5.2f\n",
                    what, a.w(), b.w(), b.w() > 0 ? a.w() / b.w() : 0, a.c(), b.c(), b.c() > 0 ? a.c() / b.c() : 0);
    };
    std::printf("%s (medians of %d)\n", title.c_str(), rounds);
    row("backup", qb, tb);
    row("restore", qr, tr);
    std::fflush(stdout);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/qorbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path base = tmpl;
    const fs::path inst = base / "install";
    std::error_code ec;
    fs::copy(bench::stage_dir(), inst, fs::copy_options::recursive, ec);
    fs::create_directories(inst / "log");
    fs::create_directories(inst / "index");
    setenv("Qorvane", inst.c_str(), 1);
    setenv("HOME", inst.c_str(), 1);
    error_log = (base / "stderr").string();

    fs::create_directories(base / "one");
    std::ofstream(base / "one" / "file", std::ios::binary) << std::string(4096, 'x');
    bench::write_small_tree(base / "small", 20000);

    measure("one file of 4 KiB", base / "one", base, inst.string(), 9);
    measure("20,000 files of 1 to 8 KiB", base / "small", base, inst.string(), 5);
    if (fs::is_directory("/usr/share")) measure("/usr/share", "/usr/share", base, inst.string(), 3);
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    fs::remove_all(base, ec);
    return 0;
}
