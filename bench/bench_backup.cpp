// A whole backup by qorddisk of a generated tree (many small files and a few
// large ones) onto a disk file, beside `tar -cf FILE TREE` and
// `tar -cf - TREE | cat >/dev/null` on the same tree in the same run, the
// page cache warm for all of them.  Prints wall times, their ratios, files
// per second and MB/s.
//
//   bench_backup [megabytes] [small files]      (defaults 2048 and 20000)
#include "bench/stage.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void write_file(const fs::path& p, std::size_t size, unsigned seed) {
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20);
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    while (size > 0) {
        std::size_t n = std::min(size, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        size -= n;
    }
}

// Runs a shell command and returns its wall time, or -1 when it failed.
double timed_shell(const std::string& cmd) {
    auto t = Clock::now();
    int r = std::system(cmd.c_str());
    double s = seconds_since(t);
    return r == 0 ? s : -1;
}

// The backup's wall time, or -1 when it failed (what it said on standard
// error is shown then).
double timed_backup(const std::string& prog, const std::vector<std::string>& args, const std::string& install) {
    const std::string messages = install + "/stderr";
    auto t = Clock::now();
    pid_t p = fork();
    if (p == 0) {
        std::freopen(messages.c_str(), "w", stderr);
        setenv("Qorvane", install.c_str(), 1);
        setenv("HOME", install.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("qorddisk"));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(p, &status, 0);
    double s = seconds_since(t);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return s;
    std::ifstream said(messages);
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(said), {}).c_str());
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
    const std::size_t small = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    char tmpl[] = "/tmp/qorbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path base = tmpl;
    const fs::path tree = base / "tree", install = base / "install";
    std::error_code ec;

    // The tree: small files of 1 to 8 KiB in 100 directories, the rest of
    // the size in four large files.
    std::size_t total = 0, files = 0;
    for (std::size_t i = 0; i < small; ++i) {
        fs::path dir = tree / ("d" + std::to_string(i % 100));
        fs::create_directories(dir);
        std::size_t size = 1024 * (1 + i % 8);
        write_file(dir / ("f" + std::to_string(i)), size, static_cast<unsigned>(i));
        total += size;
        ++files;
    }
    const std::size_t want = mb << 20;
    if (want > total) {
        fs::create_directories(tree / "large");
        for (int k = 0; k < 4; ++k) {
            write_file(tree / "large" / ("big" + std::to_string(k)), (want - total) / 4, 1000u + static_cast<unsigned>(k));
            ++files;
        }
        total = want;
    }
    // A private install directory, operator messages to /dev/null.
    fs::copy(bench::stage_dir(), install, fs::copy_options::recursive, ec);
    fs::create_directories(install / "log");
    std::ofstream(install / ".qorvanerc") << "omessagedev null\n";

    const std::string t = tree.string();
    (void)timed_shell("tar -cf - -C " + t + " . > /dev/null");  // warm the page cache
    double ours = timed_backup((install / "qorddisk").string(),
                               {"-compress", "none", "-p", t, (base / "o.vol").string(),
                                "K4TPID" + std::to_string(getpid())},
                               install.string());
    fs::remove(base / "o.vol", ec);
    double tar_file = timed_shell("tar -cf " + (base / "o.tar").string() + " -C " + t + " .");
    fs::remove(base / "o.tar", ec);
    double tar_pipe = timed_shell("tar -cf - -C " + t + " . | cat > /dev/null");

    const double mbytes = static_cast<double>(total) / 1e6;
    std::printf("tree: %zu files, %.0f MB\n", files, mbytes);
    if (ours < 0) {
        std::printf("qorddisk failed\n");
    } else {
        std::printf("qorddisk to a disk file:  %8.2f s  %8.1f MB/s  %9.0f files/s\n", ours, mbytes / ours,
                    static_cast<double>(files) / ours);
    }
    if (tar_file > 0) std::printf("tar -cf FILE:             %8.2f s  %8.1f MB/s\n", tar_file, mbytes / tar_file);
    if (tar_pipe > 0) std::printf("tar -cf - | cat:          %8.2f s  %8.1f MB/s\n", tar_pipe, mbytes / tar_pipe);
    if (ours > 0 && tar_file > 0) std::printf("ratio qorddisk / tar -cf FILE:     %.2f\n", ours / tar_file);
    if (ours > 0 && tar_pipe > 0) std::printf("ratio qorddisk / tar -cf - | cat:  %.2f\n", ours / tar_pipe);
    fs::remove_all(base, ec);
    return ours < 0 ? 1 : 0;
}
