// A large backup and restore (8 files of 64 MiB) through the device servers
// of "another host" (xinetd on loopback), beside the same backup and restore
// onto and from a local disk file, and beside GNU tar streamed through a
// loopback TCP service (a sink that writes what it receives to a file, a
// source that sends the archive), in the same run.  Each round runs all
// six; the ratios are the medians of the rounds' own ratios.  Every run
// starts from the same state: its input read into the page cache just before,
// nothing of the runs before still waiting to go to the disk (the file
// system is synced before each run, outside its time), and no fsync in
// any of them.  The tar sink writes its archive on the same file system
// as the device server writes its volume.
//
//   bench_remote_device
#include "bench/stage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFiles = 8, kKilobytes = 65536, kRounds = 7;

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

int connect_to(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    return -1;
}

struct Service {
    std::string name, server, args;
};

// The services under a private xinetd for the life of the object.
struct Servers {
    pid_t pid = -1;
    std::map<std::string, int> ports;
    Servers(const bench::BackedTree& w, const std::vector<Service>& services) {
        const std::string conf = w.base + "/xinetd.conf";
        std::ofstream c(conf), sv(w.inst + "/services", std::ios::app);
        c << "defaults\n{\n    log_type = FILE " << w.base << "/xinetd.log\n}\n";
        for (const auto& s : services) {
            const int port = free_port();
            ports[s.name] = port;
            sv << s.name << "\t" << port << "/tcp\n";
            c << "service " << s.name << "\n{\n    type = UNLISTED\n    socket_type = stream\n    protocol = tcp\n"
              << "    wait = no\n    bind = 127.0.0.1\n    port = " << port << "\n    server = " << s.server << "\n"
              << (s.args.empty() ? "" : "    server_args = " + s.args + "\n")
              << "    user = root\n    env = Qorvane=" << w.inst << "\n    instances = UNLIMITED\n}\n";
        }
        c.close();
        sv.close();
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/xinetd", "xinetd", "-f", conf.c_str(), "-dontfork", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (const auto& [name, port] : ports) {
            int s = -1;
            for (int i = 0; i < 1000 && (s = connect_to(port)) < 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (s >= 0) close(s);
        }
    }
    ~Servers() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Runs `line` with the connection to `port` as its standard output
// (`to_service`) or input, and for a sink waits until the service has
// taken everything and closed the connection.  Seconds.
double tar_through_service(int port, const std::string& line, bool to_service) {
    const auto t = std::chrono::steady_clock::now();
    const int s = connect_to(port);
    if (s < 0) std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        dup2(s, to_service ? 1 : 0);
        close(s);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (to_service) {
        shutdown(s, SHUT_WR);
        char b[256];
        while (read(s, b, sizeof b) > 0) {
        }
    }
    close(s);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Reads `paths` (files, or the files of directories) through once, so that
// a run finds its input in the page cache even when the machine's other
// work pushed it out since the run before.
void warm(const std::vector<std::string>& paths) {
    std::vector<char> b(1 << 20);
    for (const auto& p : paths) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(p);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            while (in.read(b.data(), static_cast<std::streamsize>(b.size())) || in.gcount() > 0) {
            }
        }
    }
}

// Writes out what earlier runs left in the page cache for the file system
// of `dir`, so that no run pays for the write-back of another.
void settle(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        (void)syncfs(fd);
        close(fd);
    }
}

double load_average() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    std::vector<double> local, remote, tar;
    void print(const char* what, double mb) const {
        std::vector<double> by_local, by_tar;
        for (std::size_t i = 0; i < remote.size(); ++i) {
            by_local.push_back(remote[i] / local[i]);
            by_tar.push_back(remote[i] / tar[i]);
        }
        for (std::size_t i = 0; i < remote.size(); ++i)
            std::printf("%s  round %zu: local %.3f s  remote %.3f s  tar over TCP %.3f s\n", what, i + 1, local[i],
                        remote[i], tar[i]);
        const double l = median(local), r = median(remote), t = median(tar);
        std::printf("%s  local: %.3f s (%.0f MiB/s)  remote: %.3f s (%.0f MiB/s)  tar over TCP: %.3f s (%.0f MiB/s)\n",
                    what, l, mb / l, r, mb / r, t, mb / t);
        std::printf("%s  ratio remote / local: %.2f   ratio remote / tar over TCP: %.2f\n", what, median(by_local),
                    median(by_tar));
    }
};

}  // namespace

int main() {
    bench::BackedTree w(kFiles, kKilobytes);
    const std::string sunk = w.base + "/sunk.tar";
    Servers servers(w, {{"rqorddev", w.inst + "/rqorddev", ""},
                        {"rqorldev", w.inst + "/rqorldev", ""},
                        {"qorbenchsink", "/usr/bin/dd", "of=" + sunk + " bs=1M status=none"},
                        {"qorbenchsource", "/usr/bin/cat", w.base + "/tree.tar"}});
    int k = 10;
    auto run = [&] { return " K4TPID" + std::to_string(getpid() + ++k) + " </dev/null >/dev/null 2>&1"; };
    auto target = [&](const std::string& name) {
        std::filesystem::remove_all(w.base + "/" + name);
        std::filesystem::create_directories(w.base + "/" + name);
        return w.base + "/" + name;
    };
    auto gone = [&](const std::string& name) {
        std::filesystem::remove(w.base + "/" + name);
        return w.base + "/" + name;
    };
    Figures backup, restore;
    const double load_before = load_average();
    // Each run's inputs are made, read into the page cache, and the file
    // system settled before its clock starts.
    auto ours = [&](const std::vector<std::string>& input, const std::string& line) {
        warm(input);
        settle(w.base);
        return bench::timed(line);
    };
    auto tars = [&](const std::vector<std::string>& input, int port, const std::string& line, bool to_service) {
        warm(input);
        settle(w.base);
        return tar_through_service(port, line, to_service);
    };
    const std::vector<std::string> tree{w.tree}, local_in{w.base + "/local.vol"}, remote_in{w.base + "/remote.vol"},
        tar_in{w.base + "/tree.tar"};
    for (int round = 0; round < kRounds; ++round) {
        const std::string local_vol = gone("local.vol"), remote_vol = gone("remote.vol");
        backup.local.push_back(ours(tree, w.inst + "/qorddisk -compress none -p " + w.src + " " + local_vol + run()));
        backup.remote.push_back(ours(tree, w.inst + "/qorddisk -compress none -R localhost -p " + w.src + " " + remote_vol + run()));
        std::filesystem::remove(sunk);
        backup.tar.push_back(tars(tree, servers.ports["qorbenchsink"], "cd " + w.src + " && tar -cf - tree", true));
        const std::string t1 = target("t1"), t2 = target("t2"), t3 = target("t3");
        restore.local.push_back(ours(local_in, w.inst + "/qorltape -p " + t1 + " " + w.base + "/local.vol" + run()));
        restore.remote.push_back(ours(remote_in, w.inst + "/qorltape -R localhost -p " + t2 + " " + w.base + "/remote.vol" + run()));
        restore.tar.push_back(tars(tar_in, servers.ports["qorbenchsource"], "tar -xf - -C " + t3, false));
    }
    if (std::filesystem::file_size(sunk) != std::filesystem::file_size(w.base + "/tree.tar") ||
        bench::sh("diff -r " + w.src + " " + w.base + "/t2 >/dev/null") != 0) {
        std::fprintf(stderr, "the tar sink or the remote restore did not give the tree back\n");
        return 1;
    }
    const double mb = static_cast<double>(kFiles) * kKilobytes / 1024.0;
    std::printf("%d files, %.0f MiB, over loopback, medians of %d rounds (load average %.1f before, %.1f after)\n",
                kFiles, mb, kRounds, load_before, load_average());
    backup.print("backup ", mb);
    restore.print("restore", mb);
    return 0;
}
