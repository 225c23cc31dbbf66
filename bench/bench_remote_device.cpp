// Backup and restore of the restore benchmark's tree through the device
// servers of "another host" (xinetd on loopback), beside the same backup and
// restore onto and from a local disk file, in the same run.
//
//   bench_remote_device [files] [kilobytes per file]      (default 2000 x 64)
#include "bench/stage.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::exit(1);
    const int port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The device servers under a private xinetd for the life of the object.
struct Servers {
    pid_t pid = -1;
    explicit Servers(const bench::BackedTree& w) {
        const std::string conf = w.base + "/xinetd.conf";
        std::ofstream c(conf), sv(w.inst + "/services", std::ios::app);
        c << "defaults\n{\n    log_type = FILE " << w.base << "/xinetd.log\n}\n";
        std::vector<int> ports;
        for (const char* name : {"rqorddev", "rqorldev"}) {
            const int port = free_port();
            ports.push_back(port);
            sv << name << "\t" << port << "/tcp\n";
            c << "service " << name << "\n{\n    type = UNLISTED\n    socket_type = stream\n    protocol = tcp\n"
              << "    wait = no\n    bind = 127.0.0.1\n    port = " << port << "\n    server = " << w.inst << "/"
              << name << "\n    user = root\n    env = Qorvane=" << w.inst << "\n    instances = UNLIMITED\n}\n";
        }
        c.close();
        sv.close();
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/xinetd", "xinetd", "-f", conf.c_str(), "-dontfork", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int port : ports)
            for (int i = 0; i < 1000 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Servers() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int kb = argc > 2 ? std::atoi(argv[2]) : 64;
    bench::BackedTree w(files, kb);
    Servers servers(w);
    bench::sh("cat " + w.tree + "/* >/dev/null");
    int k = 10;
    auto run = [&] { return " K4TPID" + std::to_string(getpid() + ++k) + " </dev/null >/dev/null 2>&1"; };
    auto target = [&](const std::string& name) {
        std::filesystem::create_directories(w.base + "/" + name);
        return w.base + "/" + name;
    };
    const double bl = bench::timed(w.inst + "/qorddisk -compress none -p " + w.src + " " + w.base + "/local.vol" + run());
    const double br = bench::timed(w.inst + "/qorddisk -compress none -R localhost -p " + w.src + " " + w.base +
                                   "/remote.vol" + run());
    const double rl = bench::timed(w.inst + "/qorltape -p " + target("t1") + " " + w.base + "/local.vol" + run());
    const double rr =
        bench::timed(w.inst + "/qorltape -R localhost -p " + target("t2") + " " + w.base + "/remote.vol" + run());
    const double mb = static_cast<double>(files) * kb / 1024.0;
    std::printf("%d files, %.0f MiB, over loopback\n", files, mb);
    std::printf("backup  local: %.3f s (%.1f MiB/s)  remote: %.3f s (%.1f MiB/s)  ratio remote / local: %.2f\n", bl,
                mb / bl, br, mb / br, br / bl);
    std::printf("restore local: %.3f s (%.1f MiB/s)  remote: %.3f s (%.1f MiB/s)  ratio remote / local: %.2f\n", rl,
                mb / rl, rr, mb / rr, rr / rl);
    return 0;
}
