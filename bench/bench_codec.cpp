// The codec's LZW beside `compress -c` and `gzip -1 -c` on the same data in
// the same run: a few MB of text (the repository's sources) and of binary
// (the built programs), packed in 16 KiB pieces into 24000-byte blocks as
// the compressor does, and unpacked in 2 KiB pieces as the restore does.
// Prints MB/s and the stored size as a share of the input.
//
//   bench_codec            (no arguments)
#include "common/codec.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
namespace codec = qor::codec;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t data_size = 4u << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Bytes gather(const fs::path& root, bool (*take)(const fs::directory_entry&)) {
    Bytes all;
    while (all.size() < data_size) {
        const std::size_t before = all.size();
        for (auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
            if (!e.is_regular_file() || !take(e)) continue;
            std::ifstream f(e.path(), std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            if (all.size() >= data_size) break;
        }
        if (all.size() == before) break;
    }
    all.resize(std::min(all.size(), data_size));
    return all;
}

bool is_source(const fs::directory_entry& e) {
    const auto x = e.path().extension();
    return (x == ".cpp" || x == ".h" || x == ".md" || x == ".msg") &&
           e.path().string().find("/.git/") == std::string::npos;
}

bool is_program(const fs::directory_entry& e) {
    const std::string p = e.path().string();
    return !e.is_symlink() && ::access(p.c_str(), X_OK) == 0 && p.find("/CMakeFiles/") == std::string::npos &&
           p.find("/stage/") == std::string::npos && p.find("/tests/") == std::string::npos;
}

struct Result {
    double pack_mbs = 0, unpack_mbs = 0, share = 0;
};

Result ours(const Bytes& in) {
    codec::CompHandle st;
    int err = 0;
    codec::compression_init(st, codec::pack_lzw, qor::cipher::blank_key(), err);
    std::vector<Bytes> blocks;
    Bytes buf(codec::block_size);
    int pos = 0;
    auto t = Clock::now();
    for (std::size_t at = 0; at < in.size(); at += 16384) {
        const int len = static_cast<int>(std::min<std::size_t>(16384, in.size() - at));
        int ip = 0, more = 0;
        do {
            int full = 0;
            codec::compression(*st, in.data() + at, buf.data(), len, codec::block_size, pos, ip, more, full, err);
            if (full) {
                blocks.emplace_back(buf.begin(), buf.begin() + pos);
                pos = 0;
            }
        } while (more && err == 0);
    }
    int ip = 0, more = 0, full = 0;
    codec::compression(*st, nullptr, buf.data(), 0, codec::block_size, pos, ip, more, full, err);
    if (full) blocks.emplace_back(buf.begin(), buf.begin() + pos);
    Result r;
    r.pack_mbs = static_cast<double>(in.size()) / 1e6 / seconds_since(t);
    std::size_t stored = 0;
    for (auto& b : blocks) stored += b.size() + 20;  // each block behind its data header
    r.share = static_cast<double>(stored) / static_cast<double>(in.size());

    codec::DecompHandle d;
    codec::decompression_init(d, qor::cipher::blank_key(), err);
    Bytes out(2048), back;
    back.reserve(in.size());
    t = Clock::now();
    for (auto& b : blocks) {
        int progress = 0;
        do {
            int len = 0;
            codec::decompression(*d, b.data(), out.data(), static_cast<int>(b.size()), 0, 2048, len, progress, err);
            back.insert(back.end(), out.begin(), out.begin() + len);
        } while (progress && err == 0);
    }
    r.unpack_mbs = static_cast<double>(in.size()) / 1e6 / seconds_since(t);
    if (back != in) std::fprintf(stderr, "round trip FAILED\n");
    return r;
}

// An outside packer on a file of the data: pack and unpack speed, size.
Result theirs(const Bytes& in, const std::string& pack, const std::string& unpack) {
    char dir[] = "/tmp/qorbench.XXXXXX";
    if (!::mkdtemp(dir)) return {};
    const std::string d = dir, plain = d + "/data", packed = d + "/data.z";
    std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(in.data()),
                                                  static_cast<std::streamsize>(in.size()));
    Result r;
    auto t = Clock::now();
    int rc = std::system((pack + " < " + plain + " > " + packed).c_str());
    r.pack_mbs = static_cast<double>(in.size()) / 1e6 / seconds_since(t);
    r.share = static_cast<double>(fs::file_size(packed)) / static_cast<double>(in.size());
    t = Clock::now();
    rc |= std::system((unpack + " < " + packed + " > /dev/null").c_str());
    r.unpack_mbs = static_cast<double>(in.size()) / 1e6 / seconds_since(t);
    if (rc != 0) std::fprintf(stderr, "%s failed\n", pack.c_str());
    fs::remove_all(d);
    return r;
}

void line(const char* what, const Result& r) {
    std::printf("  %-22s pack %7.1f MB/s  unpack %7.1f MB/s  stored %5.1f%%\n", what, r.pack_mbs, r.unpack_mbs,
                100 * r.share);
}

}  // namespace

int main() {
    const struct {
        const char* name;
        Bytes data;
    } sets[] = {
        {"text", gather(QOR_SOURCE_DIR, is_source)},
        {"binary", gather(QOR_BUILD_DIR, is_program)},
    };
    for (const auto& s : sets) {
        if (s.data.empty()) {
            std::printf("%s: no data found\n", s.name);
            continue;
        }
        std::printf("%s, %.1f MB:\n", s.name, static_cast<double>(s.data.size()) / 1e6);
        const Result q = ours(s.data);
        const Result c = theirs(s.data, "compress -c", "compress -dc");
        const Result g = theirs(s.data, "gzip -1 -c", "gzip -dc");
        line("codec LZW", q);
        line("compress -c", c);
        line("gzip -1", g);
        std::printf("  ratios: pack speed %.2fx compress, %.2fx gzip -1; size %.2fx compress, %.2fx gzip -1\n",
                    q.pack_mbs / c.pack_mbs, q.pack_mbs / g.pack_mbs, q.share / c.share, q.share / g.share);
    }
    return 0;
}
