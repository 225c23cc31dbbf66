// The codec's LZW beside `compress -c` and `gzip -1 -c` on the same data in
// the same run: a few MB of text (the repository's sources) and of binary
// (the built programs), packed in 16 KiB pieces into 24000-byte blocks as
// the compressor does, and unpacked in 2 KiB pieces as the restore does.
// Prints MB/s and the stored size as a share of the input.
//
// Then the cipher's cost: the same text stored plain (no packing) with no
// cipher, the native mask, DES and AES-256-GCM, beside `openssl speed -evp
// aes-256-gcm` on blocks of the codec's size, and what one derivation of
// an AES backup's key takes.
//
//   bench_codec            (no arguments)
#include "common/cipher.h"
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

// Upper bound on each data set, 4194304 bytes; gather cuts its result to exactly this when the
// tree holds enough.
constexpr std::size_t data_size = 4u << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Walks the tree again and again, appending the same files, until the size is reached, so a small
// tree gives repeated data. With 1.5 MB of matching files the third pass crosses the limit and
// stops there. An empty result means nothing matched.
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
        // A pass that added no byte would repeat forever, as when no file matches or all that do
        // are empty.
        if (all.size() == before) break;
    }
    // The last file usually overshoots the limit. The min keeps a short result from being padded
    // with zeros up to data_size.
    all.resize(std::min(all.size(), data_size));
    return all;
}

bool is_source(const fs::directory_entry& e) {
    const auto x = e.path().extension();
    return (x == ".cpp" || x == ".h" || x == ".md" || x == ".msg") &&
           e.path().string().find("/.git/") == std::string::npos;
}

// Symbolic links are refused here because is_regular_file in gather follows them, and a program
// would be read once more for each link to it.
bool is_program(const fs::directory_entry& e) {
    const std::string p = e.path().string();
    return !e.is_symlink() && ::access(p.c_str(), X_OK) == 0 && p.find("/CMakeFiles/") == std::string::npos &&
           p.find("/stage/") == std::string::npos && p.find("/tests/") == std::string::npos;
}

// Both speeds count unpacked bytes, in units of 10^6 a second, so they compare directly. share is
// stored size over input size, where smaller is better.
struct Result {
    double pack_mbs = 0, unpack_mbs = 0, share = 0;
};

// Both keys are made before main starts, outside all timings. Packing and unpacking must use the
// same pair, or the round trip in ours cannot match.
const qor::cipher::Key bench_key = qor::cipher::key_of("bench1");
const qor::cipher::DataKey bench_data_key = qor::cipher::derive_key("bench1", qor::cipher::Salt{7}, 1000);

// Packs the input into blocks in memory, unpacks them and compares. The tens of method carry the
// cipher; AES needs its data key set after init and before the first piece, on both sides.
Result ours(const Bytes& in, int method = codec::pack_lzw) {
    const bool aes = method / 10 == codec::cipher_aes;
    codec::CompHandle st;
    int err = 0;
    codec::compression_init(st, method, bench_key, err);
    if (aes) codec::compression_data_key(*st, bench_data_key);
    std::vector<Bytes> blocks;
    Bytes buf(codec::block_size);
    int pos = 0;
    auto t = Clock::now();
    // An input of 40000 bytes goes in as pieces of 16384, 16384 and 7232.
    for (std::size_t at = 0; at < in.size(); at += 16384) {
        const int len = static_cast<int>(std::min<std::size_t>(16384, in.size() - at));
        // ip and more start afresh for each piece, while pos and the codec state carry over, so
        // one block can gather several pieces.
        int ip = 0, more = 0;
        // The same piece is offered again while more is set, since a block can fill up before the
        // piece is used up.
        do {
            int full = 0;
            codec::compression(*st, in.data() + at, buf.data(), len, codec::block_size, pos, ip, more, full, err);
            if (full) {
                // The block is copied out because buf is reused at once; this copying counts in
                // the pack time.
                blocks.emplace_back(buf.begin(), buf.begin() + pos);
                pos = 0;
            }
        } while (more && err == 0);
    }
    // With no input left, one call with a null pointer and length 0 brings out what the codec
    // still holds; without it the tail would be lost.
    int ip = 0, more = 0, full = 0;
    codec::compression(*st, nullptr, buf.data(), 0, codec::block_size, pos, ip, more, full, err);
    if (full) blocks.emplace_back(buf.begin(), buf.begin() + pos);
    Result r;
    r.pack_mbs = static_cast<double>(in.size()) / 1e6 / seconds_since(t);
    std::size_t stored = 0;
    // Blocks of 24000, 24000 and 5000 bytes count as 53060, which for 100000 bytes of input is a
    // share of about 0.53.
    for (auto& b : blocks) stored += b.size() + 20;  // each block behind its data header
    r.share = static_cast<double>(stored) / static_cast<double>(in.size());

    codec::DecompHandle d;
    codec::decompression_init(d, bench_key, err);
    if (aes) codec::decompression_data_key(*d, bench_data_key);
    Bytes out(2048), back;
    // Reserved before the clock starts, so growing the vector does not slow the unpack figure.
    back.reserve(in.size());
    t = Clock::now();
    // One handle serves all blocks, in the order they were packed. Each block is passed again
    // until progress comes back 0, every call yielding up to 2048 bytes.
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
    // The temporary stream closes at the end of this statement, so the data is flushed before the
    // shell reads it.
    std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(in.data()),
                                                  static_cast<std::streamsize>(in.size()));
    Result r;
    auto t = Clock::now();
    // Unlike ours, this time includes starting the shell and the tool, and file input and output.
    int rc = std::system((pack + " < " + plain + " > " + packed).c_str());
    r.pack_mbs = static_cast<double>(in.size()) / 1e6 / seconds_since(t);
    r.share = static_cast<double>(fs::file_size(packed)) / static_cast<double>(in.size());
    t = Clock::now();
    // Or-ing keeps a packing failure from being hidden by an unpacking that succeeds.
    rc |= std::system((unpack + " < " + packed + " > /dev/null").c_str());
    r.unpack_mbs = static_cast<double>(in.size()) / 1e6 / seconds_since(t);
    if (rc != 0) std::fprintf(stderr, "%s failed\n", pack.c_str());
    fs::remove_all(d);
    return r;
}

// OpenSSL's own AES-256-GCM speed on 24000-byte blocks, in MB/s (0 when
// the tool gave nothing readable).
double openssl_gcm_mbs() {
    FILE* p = ::popen("openssl speed -evp aes-256-gcm -bytes 24000 -seconds 1 2>/dev/null", "r");
    if (!p) return 0;
    char buf[512];
    double kbs = 0;
    while (std::fgets(buf, sizeof buf, p)) {
        const std::string l(buf);
        if (!l.starts_with("AES-256-GCM") && !l.starts_with("aes-256-gcm")) continue;
        const auto k = l.rfind('k');
        const auto sp = l.rfind(' ', k);
        // Takes the number between the last k and the space before it: a line ending in "
        // 5000000.00k" gives 5000000, returned as 5000 MB/s.
        if (k != std::string::npos && sp != std::string::npos) kbs = std::atof(l.substr(sp + 1, k - sp - 1).c_str());
    }
    ::pclose(p);
    return kbs / 1000;
}

// Every run uses pack_plain, so the gap between a cipher's row and the "none" row is the cipher's
// own cost.
void cipher_costs(const Bytes& text) {
    std::printf("cipher cost, %.1f MB of text stored without packing:\n", static_cast<double>(text.size()) / 1e6);
    const struct {
        const char* name;
        codec::Cipher cipher;
    } kinds[] = {{"none", codec::cipher_none}, {"native", codec::cipher_xor}, {"DES", codec::cipher_des},
                 {"AES-256-GCM", codec::cipher_aes}};
    double aes_pack = 0;
    for (const auto& k : kinds) {
        const Result r = ours(text, codec::method_of(k.cipher, codec::pack_plain));
        std::printf("  %-22s encipher %7.1f MB/s  decipher %7.1f MB/s\n", k.name, r.pack_mbs, r.unpack_mbs);
        if (k.cipher == codec::cipher_aes) aes_pack = r.pack_mbs;
    }
    const double theirs_mbs = openssl_gcm_mbs();
    if (theirs_mbs > 0)
        std::printf("  openssl speed -evp aes-256-gcm (24000-byte blocks) %7.1f MB/s; codec AES %.2fx of it\n",
                    theirs_mbs, aes_pack / theirs_mbs);
    else
        std::printf("  openssl speed -evp aes-256-gcm: no figure\n");
    auto t = Clock::now();
    // Derived anew with the full derivation_rounds, as bench_data_key was made with only 1000 and
    // would not show the real cost.
    const auto key = qor::cipher::derive_key("bench1", qor::cipher::Salt{9}, qor::cipher::derivation_rounds);
    const double s = seconds_since(t);
    std::printf("  key derivation, PBKDF2-HMAC-SHA256 x %d: %.0f ms a key (each guess at a key costs as much)\n",
                qor::cipher::derivation_rounds, 1000 * s);
    (void)key;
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
        // A speed ratio above 1 means the codec is faster; a size ratio below 1 means it stores
        // less.
        std::printf("  ratios: pack speed %.2fx compress, %.2fx gzip -1; size %.2fx compress, %.2fx gzip -1\n",
                    q.pack_mbs / c.pack_mbs, q.pack_mbs / g.pack_mbs, q.share / c.share, q.share / g.share);
    }
    // Relies on the text set being first in sets.
    if (!sets[0].data.empty()) cipher_costs(sets[0].data);
    return 0;
}
