// The benchmarks run the programs of the build they belong to: the build's
// install is staged again before each run, so that a fresh build needs no
// test run (and a stale stage gives no stale figures).
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace bench {

inline const char* stage_dir() {
    const std::string cmd = std::string("'" QOR_CMAKE_COMMAND "' --install '" QOR_BINARY_DIR "' --prefix '") +
                            QOR_STAGE_DIR + "' >/dev/null";
    if (int r = std::system(cmd.c_str()); r != 0) {
        std::fprintf(stderr, "bench: staging the install into %s failed: %d\n", QOR_STAGE_DIR, r);
        std::exit(1);
    }
    return QOR_STAGE_DIR;
}

inline int sh(const std::string& line) { return std::system(line.c_str()); }

// Seconds a shell line takes; a line that fails ends the benchmark.
inline double timed(const std::string& line) {
    auto t = std::chrono::steady_clock::now();
    if (sh(line) != 0) {
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The restore-side benchmarks' work: an install directory of the staged
// programs, a tree of `files` random files of `kb` KiB below src/tree, its
// backup by the dump engine (base/volume) and its tar (base/tree.tar).
struct BackedTree {
    std::string base, inst, src, tree;
    BackedTree(int files, int kb) {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/qorbench.XXXXXX";
        if (!mkdtemp(tmpl)) std::exit(1);
        base = tmpl;
        inst = base + "/inst";
        src = base + "/src";
        tree = src + "/tree";
        fs::create_directories(inst + "/log");
        fs::create_directories(tree);
        for (auto& e : fs::directory_iterator(stage_dir())) {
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
            std::exit(1);
        }
        if (sh("cd " + src + " && tar -cf " + base + "/tree.tar tree") != 0) std::exit(1);
        sh("sync");
    }
    ~BackedTree() { std::filesystem::remove_all(base); }
};

}  // namespace bench
