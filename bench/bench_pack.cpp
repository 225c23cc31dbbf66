// Packing large files: a backup by qorddisk of 8 files of 64 MB onto a disk
// file with `-compress high` (LZW always) and with the default compression
// (dynamic LZW), beside `tar -cf - | zstd -3` and `tar -cf - | zstd -1` on
// the same tree in the same run, the page cache warm for all of them.  Each
// is run three times in turns; the medians, their ratios and the stored
// sizes are printed.
//
// The files are made here: text of a small vocabulary, records of counters
// and names, and some noise, in 64 KiB stretches, each file its own.
//
//   bench_pack            (no arguments)
#include "bench/stage.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int file_count = 8;
constexpr std::size_t file_size = 64u << 20;
constexpr int rounds = 3;

struct Rng {
    std::uint64_t x;
    std::uint32_t next() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<std::uint32_t>(x >> 16);
    }
};

void text_stretch(std::string& out, Rng& r, std::size_t n) {
    static const char* words[] = {"the ",   "backup ", "volume ", "of ",     "a ",     "file ",   "restore ",
                                  "index ", "tape ",   "to ",     "and ",    "drive ", "is ",     "run ",
                                  "data ",  "block ",  "in ",     "stream ", "host ",  "record ", ".\n"};
    const std::size_t end = out.size() + n;
    while (out.size() < end) {
        // Common words far more often than rare ones.
        const std::uint32_t v = r.next();
        out += words[(v >> 8) % 3 == 0 ? v % 21 : (v >> 12) % 7];
    }
    out.resize(end);
}

void record_stretch(std::string& out, Rng& r, std::size_t n, std::uint32_t& counter) {
    const std::size_t end = out.size() + n;
    char rec[64];
    while (out.size() < end) {
        const int k = std::snprintf(rec, sizeof rec, "%08u|user%03u|%10u|%c\n", counter++, r.next() % 200,
                                    r.next() % 100000, static_cast<char>('A' + r.next() % 4));
        out.append(rec, static_cast<std::size_t>(k));
    }
    out.resize(end);
}

void noise_stretch(std::string& out, Rng& r, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(r.next());
}

void make_file(const fs::path& p, unsigned seed) {
    Rng r{0x9E3779B97F4A7C15ull * (seed + 1)};
    std::uint32_t counter = seed * 1000000;
    std::string data;
    data.reserve(file_size + 65536);
    constexpr std::size_t stretch = 64 * 1024;
    while (data.size() < file_size) {
        const std::uint32_t kind = r.next() % 10;
        if (kind < 5) text_stretch(data, r, stretch);
        else if (kind < 9) record_stretch(data, r, stretch, counter);
        else noise_stretch(data, r, stretch);
    }
    data.resize(file_size);
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Entry {
    const char* name;
    std::string line;  // the shell line; OUT names the output file
    std::vector<double> times;
    std::uintmax_t size = 0;
};

std::string with_output(std::string line, const std::string& out) {
    for (std::size_t at; (at = line.find("OUT")) != std::string::npos;) line.replace(at, 3, out);
    return line;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/qorbench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path base = tmpl, tree = base / "tree", inst = base / "inst";
    fs::create_directories(tree);
    for (int i = 0; i < file_count; ++i) make_file(tree / ("big" + std::to_string(i)), static_cast<unsigned>(i));
    fs::create_directories(inst / "log");
    for (auto& e : fs::directory_iterator(bench::stage_dir())) {
        if (e.is_directory()) continue;
        fs::create_symlink(e.path(), inst / e.path().filename());
    }
    std::ofstream(inst / ".qorvanerc") << "omessagedev null\n";
    setenv("Qorvane", inst.c_str(), 1);
    setenv("HOME", base.c_str(), 1);

    const std::string t = tree.string(), q = inst.string() + "/qorddisk";
    const std::string quiet = " </dev/null >/dev/null 2>&1";
    std::vector<Entry> e = {
        {"qorddisk -compress high", q + " -compress high -p " + t + " OUT K4TPIDNAME" + quiet, {}},
        {"tar -cf - | zstd -3", "tar -cf - -C " + t + " . | zstd -3 -q -T1 > OUT", {}},
        {"qorddisk (default)", q + " -p " + t + " OUT K4TPIDNAME" + quiet, {}},
        {"tar -cf - | zstd -1", "tar -cf - -C " + t + " . | zstd -1 -q -T1 > OUT", {}},
        {"qorddisk -compress none", q + " -compress none -p " + t + " OUT K4TPIDNAME" + quiet, {}},
    };
    bench::sh("tar -cf - -C " + t + " . > /dev/null");  // warm the page cache
    int run = 0;
    for (int round = 0; round < rounds; ++round) {
        for (Entry& x : e) {
            const std::string out = (base / "out").string();
            std::string line = with_output(x.line, out);
            const std::string name = std::to_string(::getpid()) + "x" + std::to_string(run++);
            for (std::size_t at; (at = line.find("NAME")) != std::string::npos;) line.replace(at, 4, name);
            x.times.push_back(bench::timed(line));
            x.size = fs::file_size(out);
            fs::remove(out);
        }
    }
    const double mb = static_cast<double>(file_count) * static_cast<double>(file_size) / 1e6;
    std::printf("tree: %d files of %zu MB (%.0f MB); medians of %d rounds\n", file_count, file_size >> 20, mb,
                rounds);
    for (const Entry& x : e)
        std::printf("  %-26s %7.2f s  %7.1f MB/s  stored %5.1f%%\n", x.name, median(x.times),
                    mb / median(x.times), 100.0 * static_cast<double>(x.size) / (mb * 1e6));
    std::printf("ratio qorddisk -compress high / tar | zstd -3:  %.2f\n", median(e[0].times) / median(e[1].times));
    std::printf("ratio qorddisk (default) / tar | zstd -1:       %.2f\n", median(e[2].times) / median(e[3].times));
    fs::remove_all(base);
    return 0;
}
