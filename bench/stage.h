// The benchmarks run the programs of the build they belong to: the build's
// install is staged again before each run, so that a fresh build needs no
// test run (and a stale stage gives no stale figures).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// Wall time of a run and the processor time of it and of every descendant
// it waited for.
struct Cost {
    double wall = 0, cpu = 0;
};

inline double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs argv with its standard output thrown away and its standard error
// into `error_log`, shown when the run fails; a failing run ends the
// benchmark.
inline Cost run(const std::vector<std::string>& args, const std::string& error_log = "/dev/null") {
    auto t0 = std::chrono::steady_clock::now();
    pid_t p = fork();
    if (p == 0) {
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen(error_log.c_str(), "w", stderr)) _exit(127);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(p, &status, 0, &ru);
    Cost c;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed (status %d): %s\n", status, args[0].c_str());
        std::ifstream log(error_log);
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
        std::exit(1);
    }
    return c;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Medians {
    std::vector<double> wall, cpu;
    void add(Cost c) {
        wall.push_back(c.wall);
        cpu.push_back(c.cpu);
    }
    double w() const { return median(wall); }
    double c() const { return median(cpu); }
};

// `files` files of 1 to 8 KiB of pseudo-random bytes in 100 directories.
inline void write_small_tree(const std::filesystem::path& tree, int files) {
    std::vector<char> block(8192);
    unsigned x = 12345;
    for (int i = 0; i < files; ++i) {
        std::filesystem::path dir = tree / ("d" + std::to_string(i % 100));
        std::filesystem::create_directories(dir);
        for (auto& c : block) {
            x = x * 1103515245u + 12345u;
            c = static_cast<char>(x >> 16);
        }
        std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary).write(block.data(), 1024 * (1 + i % 8));
    }
}

// `files` files of `kb` KiB of lines of words from a vocabulary of 2000
// (LZW keeps about two thirds, gzip -1 half).
inline void write_text_tree(const std::string& tree, int files, int kb) {
    std::mt19937 v(7), g(42);
    std::vector<std::string> words(2000);
    for (auto& w : words) {
        w.resize(2 + v() % 9);
        for (auto& c : w) c = static_cast<char>('a' + v() % 26);
    }
    std::string data;
    for (int i = 0; i < files; ++i) {
        data.clear();
        while (data.size() < static_cast<std::size_t>(kb) * 1024) {
            const unsigned n = 3 + g() % 12;
            for (unsigned k = 0; k < n; ++k) data += words[g() % words.size()] + (k + 1 == n ? '\n' : ' ');
        }
        data.resize(static_cast<std::size_t>(kb) * 1024);
        std::ofstream(tree + "/f" + std::to_string(i), std::ios::binary) << data;
    }
}

// The restore-side benchmarks' work: an install directory of the staged
// programs, a tree of `files` random files of `kb` KiB below src/tree (or
// what `write` puts there), its backup by the dump engine with
// `dump_switches` (base/volume) and its tar (base/tree.tar).
struct BackedTree {
    std::string base, inst, src, tree;
    BackedTree(int files, int kb)
        : BackedTree([files, kb](const std::string& tree) {
              std::mt19937 g(42);
              std::string data(static_cast<std::size_t>(kb) * 1024, '\0');
              for (int i = 0; i < files; ++i) {
                  for (auto& c : data) c = static_cast<char>(g());
                  std::ofstream(tree + "/f" + std::to_string(i), std::ios::binary) << data;
              }
          }) {}
    // The tree is what `write` puts below the directory it is given.
    explicit BackedTree(const std::function<void(const std::string&)>& write,
                        const std::string& dump_switches = "-compress none") {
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
        write(tree);
        std::ofstream(inst + "/.qorvanerc") << "omessagedev null\n";
        setenv("HOME", base.c_str(), 1);
        if (!dump("volume", dump_switches)) {
            std::fprintf(stderr, "the backup failed\n");
            std::exit(1);
        }
        if (sh("cd " + src + " && tar -cf " + base + "/tree.tar tree") != 0) std::exit(1);
        sh("sync");
    }
    // A backup of the tree with `switches` into base/`name`.
    bool dump(const std::string& name, const std::string& switches) const {
        static int runs = 0;
        const std::string run = "K4TPID" + std::to_string(getpid() + 1 + runs++);
        return sh(inst + "/qorddisk " + switches + " -p " + src + " " + base + "/" + name + " " + run +
                  " </dev/null >/dev/null 2>&1") == 0;
    }
    ~BackedTree() { std::filesystem::remove_all(base); }
};

}  // namespace bench
