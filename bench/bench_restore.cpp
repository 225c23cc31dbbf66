// Restoring a native volume with the restore engine and its volume reader,
// beside `tar -xf` of a tar archive of the same tree, on the same machine in
// the same run.  The volume is a backup of the tree by the dump engine.
//
//   bench_restore [files] [kilobytes per file]      (default 2000 x 64)
#include "bench/stage.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int sh(const std::string& line) { return std::system(line.c_str()); }

double timed(const std::string& line) {
    auto t = Clock::now();
    if (sh(line) != 0) {
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int kb = argc > 2 ? std::atoi(argv[2]) : 64;
    char tmpl[] = "/tmp/qorbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string base = tmpl, inst = base + "/inst", src = base + "/src", tree = src + "/tree";
    fs::create_directories(inst + "/log");
    fs::create_directories(tree);
    for (auto& e : fs::directory_iterator(bench::stage_dir())) {
        if (e.is_directory()) continue;
        fs::create_symlink(e.path(), inst + "/" + e.path().filename().string());
    }
    setenv("Qorvane", inst.c_str(), 1);

    std::mt19937 g(42);
    std::string data(static_cast<std::size_t>(kb) * 1024, '\0');
    for (int i = 0; i < files; ++i) {
        for (auto& c : data) c = static_cast<char>(g());
        std::ofstream(tree + "/f" + std::to_string(i), std::ios::binary) << data;
    }
    std::ofstream(inst + "/.qorvanerc") << "omessagedev null\n";
    setenv("HOME", base.c_str(), 1);
    const std::string dump = "K4TPID" + std::to_string(getpid() + 1);
    if (sh(inst + "/qorddisk -compress none -p " + src + " " + base + "/volume " + dump +
           " </dev/null >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "the backup failed\n");
        return 1;
    }
    if (sh("cd " + src + " && tar -cf " + base + "/tree.tar tree") != 0) return 1;
    fs::create_directories(base + "/out_qor");
    fs::create_directories(base + "/out_tar");
    sh("sync");

    const std::string run = "K4TPID" + std::to_string(getpid());
    double q = timed(inst + "/qorltape -p " + base + "/out_qor " + base + "/volume " + run + " </dev/null >/dev/null 2>&1");
    double t = timed("tar -xf " + base + "/tree.tar -C " + base + "/out_tar");
    if (sh("diff -r " + base + "/out_qor/tree " + base + "/out_tar/tree >/dev/null") != 0)
        std::fprintf(stderr, "the two restores differ\n");
    const double mb = static_cast<double>(files) * kb / 1024.0;
    std::printf("restore of %d files, %.0f MiB\n", files, mb);
    std::printf("qorltape: %.3f s (%.1f MiB/s)\n", q, mb / q);
    std::printf("tar -xf:  %.3f s (%.1f MiB/s)\n", t, mb / t);
    std::printf("ratio qorltape / tar: %.2f\n", q / t);
    fs::remove_all(base);
    return 0;
}
