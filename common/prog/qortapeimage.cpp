// Prints what a simulated tape image holds: its records (tape file, record
// number, length and first bytes) and file marks, then the stored position.
#include "common/simtape.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
        return 2;
    }
    auto c = qor::simtape::read_image(argv[1]);
    if (!c.ok && c.items.empty()) {
        std::fprintf(stderr, "%s: not a tape image\n", argv[1]);
        return 1;
    }
    for (const auto& it : c.items) {
        if (it.mark) {
            std::printf("%d mark\n", it.file);
            continue;
        }
        std::printf("%d:%d record %zu", it.file, it.block, it.data.size());
        for (std::size_t i = 0; i < it.data.size() && i < 16; ++i) std::printf(" %02x", it.data[i]);
        std::printf("\n");
    }
    std::printf("end of data\nposition %d:%d\n", c.file, c.block);
    return c.ok ? 0 : 1;
}
