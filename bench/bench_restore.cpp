// Restoring a native volume with the restore engine and its volume reader,
// beside `tar -xf` of a tar archive of the same tree, on the same machine in
// the same run.  The volume is made from the tree with the stream codec, as
// the file reader would write it.
//
//   bench_restore [files] [kilobytes per file]      (default 2000 x 64)
#include "common/stream.h"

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
namespace stream = qor::stream;
using Clock = std::chrono::steady_clock;

namespace {

int sh(const std::string& line) { return std::system(line.c_str()); }

std::string status_record(std::int32_t type, std::uint32_t mode, std::int32_t size) {
    stream::FileStatus st;
    st.type = type;
    st.mode = mode;
    st.size = size;
    st.mtime = st.atime = 1700000000;
    return stream::encode_status(st);
}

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
    const std::string base = tmpl, inst = base + "/inst", tree = base + "/tree";
    fs::create_directories(inst + "/log");
    fs::create_directories(tree);
    for (auto& e : fs::directory_iterator(QOR_STAGE_DIR)) {
        if (e.is_directory()) continue;
        fs::create_symlink(e.path(), inst + "/" + e.path().filename().string());
    }
    setenv("Qorvane", inst.c_str(), 1);

    std::mt19937 g(42);
    std::ofstream vol(base + "/volume", std::ios::binary);
    vol << stream::encode_record(stream::rec_start_of_dump, std::string(148, '\0'));
    vol << status_record(stream::ent_directory, 040755, 0) << stream::encode_name("tree")
        << stream::encode_empty(stream::rec_start_of_block);
    std::string data(static_cast<std::size_t>(kb) * 1024, '\0');
    for (int i = 0; i < files; ++i) {
        for (auto& c : data) c = static_cast<char>(g());
        std::string name = "f" + std::to_string(i);
        std::ofstream(tree + "/" + name, std::ios::binary) << data;
        vol << status_record(stream::ent_regular, 0100644, static_cast<std::int32_t>(data.size()))
            << stream::encode_name(name) << stream::encode_empty(stream::rec_start_of_block);
        for (std::size_t at = 0; at < data.size(); at += stream::max_piece) {
            std::string piece = data.substr(at, stream::max_piece);
            vol << stream::encode_data_header({static_cast<std::int32_t>(at), static_cast<std::int32_t>(piece.size()), 0})
                << piece;
        }
        vol << stream::encode_empty(stream::rec_end_of_block);
    }
    vol << stream::encode_empty(stream::rec_end_of_block) << stream::encode_empty(stream::rec_end_of_dump);
    vol.close();
    if (sh("cd " + base + " && tar -cf tree.tar tree") != 0) return 1;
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
