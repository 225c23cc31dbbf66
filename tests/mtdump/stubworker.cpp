// A stand-in worker for tests of worker start: writes its argument vector,
// one word a line and then its pid, to $QOR_STUB_DIR/argv.<argument 0>.<argument 2>, then
// waits until a signal ends it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* dir = std::getenv("QOR_STUB_DIR");
    if (!dir || argc < 3) return 2;
    std::string path = std::string(dir) + "/argv." + argv[0] + "." + argv[2];
    std::string tmp = path + ".part";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 3;
    for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    std::fprintf(f, "pid %d\n", static_cast<int>(getpid()));
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
    for (;;) pause();
}
