// Backups in the foreign archive formats to a disk file, beside the outside
// tools on the same tree in the same run (page cache warm): `qorbackup
// -tapeformat tar` beside `tar -cf`, `-tapeformat cpio` beside `cpio -o`
// (binary headers) and `-tapeformat cpioc` beside `cpio -o -H odc`, each fed
// by find as cpio users do; then restores of the tar and cpio volumes by
// qorrestore beside `tar -xf` and `cpio -idm`.  The tree is four files of
// 64 MiB of random bytes and 5,000 small files.  Each pair runs a warm-up
// round and then several rounds, the two in turn; the figures are medians
// and the ratio (ours / theirs) is the median of the rounds' ratios.
//
//   bench_foreign      (no arguments)
#include "bench/stage.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using bench::sh;
using bench::timed;

namespace {

constexpr int kRounds = 5;
constexpr int kSmallFiles = 5000;
constexpr std::size_t kLargeBytes = 64u << 20;

void write_tree(const std::string& tree) {
    bench::write_small_tree(tree + "/small", kSmallFiles);
    fs::create_directories(tree + "/large");
    std::mt19937_64 g(42);
    std::vector<std::uint64_t> block(1 << 17);
    for (int k = 0; k < 4; ++k) {
        std::ofstream out(tree + "/large/big" + std::to_string(k), std::ios::binary);
        for (std::size_t done = 0; done < kLargeBytes; done += block.size() * sizeof block[0]) {
            for (auto& x : block) x = g();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
}

struct Pair {
    std::string what, ours_name, theirs_name;
    std::vector<double> ours, theirs, ratios;
};

// Runs `ours` and `theirs` in turn, each after `before` (outside the time),
// a warm-up round first.
Pair compare(const std::string& what, const std::string& ours_name, const std::string& theirs_name,
             const std::string& before, const std::string& ours, const std::string& theirs) {
    Pair p{what, ours_name, theirs_name, {}, {}, {}};
    for (int r = -1; r < kRounds; ++r) {
        double q = 0, t = 0;
        for (int turn = 0; turn < 2; ++turn) {
            sh(before);
            if ((turn == 0) == (r % 2 == 0)) q = timed(ours);
            else t = timed(theirs);
        }
        if (r < 0) continue;
        p.ours.push_back(q);
        p.theirs.push_back(t);
        p.ratios.push_back(q / t);
    }
    return p;
}

double load_average() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

void print(const Pair& p, double mb) {
    const double q = bench::median(p.ours), t = bench::median(p.theirs);
    std::printf("%s:\n", p.what.c_str());
    std::printf("  %-22s %7.3f s  %7.1f MB/s\n", p.ours_name.c_str(), q, mb / q);
    std::printf("  %-22s %7.3f s  %7.1f MB/s\n", p.theirs_name.c_str(), t, mb / t);
    std::printf("  ratio ours / theirs: %.2f (median of %d rounds; each round's:", bench::median(p.ratios), kRounds);
    for (double r : p.ratios) std::printf(" %.2f", r);
    std::printf(")\n");
}

}  // namespace

int main() {
    if (sh("command -v cpio >/dev/null && command -v tar >/dev/null") != 0) {
        std::fprintf(stderr, "bench_foreign needs GNU tar and GNU cpio\n");
        return 1;
    }
    const bench::BackedTree w(write_tree, "-tapeformat tar");
    const std::string vol = w.base + "/o.vol", theirs = w.base + "/o.theirs", out = w.base + "/out";
    const std::string qor = "cd " + w.src + " && " + w.inst + "/qorbackup -omessagedev null -p tree ";
    const std::string quiet = " </dev/null >/dev/null 2>&1";
    const std::string clear = "rm -f " + vol + " " + theirs + "; sync";
    double bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(w.tree))
        if (e.is_regular_file()) bytes += static_cast<double>(e.file_size());
    const double mb = bytes / 1e6;
    const double load_before = load_average();
    sh("cd " + w.src + " && tar -cf - tree >/dev/null");  // the page cache warm

    struct Form {
        const char* what;
        const char* ours;
        const char* theirs;
        std::string switch_word, line;
    };
    const std::vector<Form> forms = {
        {"tar backup", "qorbackup -t tar", "tar -cf", "tar", "tar -cf " + theirs + " tree"},
        {"binary cpio backup", "qorbackup -t cpio", "cpio -o", "cpio", "find tree | cpio -o --quiet >" + theirs},
        {"ASCII cpio backup", "qorbackup -t cpioc", "cpio -o -H odc", "cpioc",
         "find tree | cpio -o -H odc --quiet >" + theirs},
    };
    std::vector<Pair> results;
    for (const Form& f : forms)
        results.push_back(compare(f.what, f.ours, f.theirs, clear,
                                  qor + "-tapeformat " + f.switch_word + " " + vol + quiet,
                                  "cd " + w.src + " && " + f.line + " 2>/dev/null"));

    // The restores read what the last backups of each form wrote.
    const std::string fresh = "rm -rf " + out + " && mkdir " + out + " && sync";
    const std::string restore = w.inst + "/qorrestore -omessagedev null -p " + out + " " + vol + quiet;
    struct Restore {
        const char* what;
        const char* theirs_name;
        std::string backup, theirs;
    };
    const std::vector<Restore> restores = {
        {"tar restore", "tar -xf", qor + "-tapeformat tar " + vol + quiet, "tar -xf " + w.base + "/tree.tar -C " + out},
        {"binary cpio restore", "cpio -idm", qor + "-tapeformat cpio " + vol + quiet,
         "cd " + out + " && cpio -idm --quiet <" + theirs},
    };
    sh("cd " + w.src + " && find tree | cpio -o --quiet >" + theirs + " 2>/dev/null");
    for (const Restore& r : restores) {
        sh("rm -f " + vol + "; " + r.backup);
        results.push_back(compare(r.what, "qorrestore", r.theirs_name, fresh, restore, r.theirs));
        sh(fresh + " && " + restore);
        if (sh("diff -r --no-dereference " + w.tree + " " + out + " >/dev/null") != 0)
            std::fprintf(stderr, "%s: the restored tree differs\n", r.what);
    }
    std::printf("tree: 4 files of 64 MiB and %d small ones, %.0f MB; load average %.1f before, %.1f after\n",
                kSmallFiles, mb, load_before, load_average());
    for (const Pair& p : results) print(p, mb);
    return 0;
}
