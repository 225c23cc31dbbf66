// Verifying a native volume against the disk with the restore engine, its
// volume reader, compare process and disk reader, beside `tar -df` of a tar
// archive of the same tree, on the same machine in the same run, on two
// trees: 8 files of 64 MiB, and 20,000 files of 1 to 8 KiB in 100
// directories.  Each volume is a backup of its tree by the dump engine.
// Ours and tar's take turns with the page cache warm; the medians of wall
// time and of the processor time of every process of the run are printed,
// each ratio beside its peer.
//
//   bench_verify            (no arguments)
#include "bench/stage.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void measure(const char* title, const bench::BackedTree& w, int rounds) {
    // The tree and both archives are read once before timing, so that both
    // find all they read cached.  (Through a pipe: tar writing to /dev/null
    // itself reads no file.)
    bench::sh("tar -cf - -C " + w.src + " tree | cat >/dev/null; cat " + w.base + "/volume " + w.base +
              "/tree.tar >/dev/null");
    bench::Medians q, t;
    for (int i = 0; i < rounds; ++i) {
        const std::string run = "K4TPID" + std::to_string(getpid());
        q.add(bench::run({w.inst + "/qorltape", "-p", w.src, w.base + "/volume", "-VERIFY", run}, w.base + "/stderr"));
        t.add(bench::run({"tar", "-C", w.src, "-df", w.base + "/tree.tar"}, w.base + "/stderr"));
    }
    std::printf("%s (medians of %d)\n", title, rounds);
    std::printf("  qorltape -VERIFY %7.3f s  tar -df %7.3f s  ratio %5.2f    cpu %7.3f s  %7.3f s  ratio %5.2f\n",
                q.w(), t.w(), q.w() / t.w(), q.c(), t.c(), t.c() > 0 ? q.c() / t.c() : 0);
    std::fflush(stdout);
}

}  // namespace

int main() {
    {
        bench::BackedTree large(8, 64 * 1024);
        measure("8 files of 64 MiB", large, 5);
    }
    {
        bench::BackedTree small([](const std::string& tree) { bench::write_small_tree(tree, 20000); });
        measure("20,000 files of 1 to 8 KiB", small, 5);
    }
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    return 0;
}
