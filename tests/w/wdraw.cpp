// wdraw SCRIPT LOG [-in FILE] [-out FILE]: starts the window library on its
// terminal and runs the drawing commands of SCRIPT, one a line:
//   make ID BUFCOLS BUFROWS VIEWCOLS VIEWROWS COL ROW     def ID
//   at ID C R   puts ID TEXT   pc ID BYTE   atr ID A   setatr ID A N
//   cls|cll|cle|top|bot|kill|box|unbox|insline|delline|refresh ID
//   move|amove|size ID C R   flags ID F   style ID S   scroll|pan ID N
//   winrefresh   redo   bell N   wait ID   keys ID   sleep MS   exit N
// TEXT takes \n, \\ and \xHH escapes.  "wait" logs "ready N" and reads one
// key; "keys" logs "key K" for every key until 'q' or the end of input.
// LOG gets "pid P" at start, a line for each of those and "end" at a
// normal end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "w/wlib.h"

namespace {

int log_fd = -1;

void log_line(const std::string& s) {
    std::string l = s + "\n";
    (void)!write(log_fd, l.data(), l.size());
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char n = s[++i];
        if (n == 'n') out += '\n';
        else if (n == 'x' && i + 2 < s.size() + 1) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += n;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    log_fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0600);
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "-in") w_replay_name = argv[i + 1];
        else if (opt == "-out") w_trace_name = argv[i + 1];
    }
    std::ifstream script(argv[1]);
    if (!script || log_fd < 0) return 2;
    if (win_init(0) != 0) return 3;
    log_line("pid " + std::to_string(getpid()));
    std::map<int, Window*> wins;
    int waits = 0;
    for (std::string line; std::getline(script, line);) {
        std::istringstream in(line);
        std::string cmd;
        int id = 0, a = 0, b = 0;
        if (!(in >> cmd)) continue;
        Window* w = nullptr;
        auto window = [&] {
            in >> id;
            w = wins.count(id) ? wins[id] : def_win;
        };
        if (cmd == "make") {
            int v[6];
            in >> id;
            for (int& x : v) in >> x;
            wins[id] = win_make(v[0], v[1], v[2], v[3], v[4], v[5]);
            if (!wins[id]) log_line("make failed");
        } else if (cmd == "def") {
            in >> id;
            wins[id] = def_win;
        } else if (cmd == "at") {
            window();
            in >> a >> b;
            (void)fwat(a, b, w);
        } else if (cmd == "puts") {
            window();
            std::string rest;
            std::getline(in, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            (void)fwputs(unescape(rest), w);
        } else if (cmd == "pc") {
            window();
            in >> a;
            (void)fwpc(a, w);
        } else if (cmd == "atr") {
            window();
            in >> a;
            fwatr(a, w);
        } else if (cmd == "setatr") {
            window();
            in >> a >> b;
            fwsetatr(a, b, w);
        } else if (cmd == "flags") {
            window();
            in >> a;
            w->flags = static_cast<std::uint8_t>(a);
        } else if (cmd == "style") {
            window();
            in >> a;
            w->cstyle = static_cast<std::uint8_t>(a);
        } else if (cmd == "move" || cmd == "amove" || cmd == "size") {
            window();
            in >> a >> b;
            if (cmd == "move") fwmove(a, b, w);
            else if (cmd == "amove") fwamove(a, b, w);
            else fwsize(a, b, w);
        } else if (cmd == "scroll" || cmd == "pan") {
            window();
            in >> a;
            if (cmd == "scroll") fwscroll(a, w);
            else fwpan(a, w);
        } else if (cmd == "cls" || cmd == "cll" || cmd == "cle" || cmd == "top" || cmd == "bot" || cmd == "kill" ||
                   cmd == "box" || cmd == "unbox" || cmd == "insline" || cmd == "delline" || cmd == "refresh") {
            window();
            if (cmd == "cls") (void)fwcls(w);
            else if (cmd == "cll") fwcll(w);
            else if (cmd == "cle") fwcle(w);
            else if (cmd == "top") (void)fwtop(w);
            else if (cmd == "bot") (void)fwbot(w);
            else if (cmd == "kill") {
                (void)fwkill(w);
                wins.erase(id);
            } else if (cmd == "box") (void)fwbox(w);
            else if (cmd == "unbox") (void)fwunbox(w);
            else if (cmd == "insline") fwinsline(w);
            else if (cmd == "delline") fwdelline(w);
            else fwrefresh(w);
        } else if (cmd == "winrefresh") {
            win_refresh();
        } else if (cmd == "redo") {
            win_redo();
        } else if (cmd == "bell") {
            in >> a;
            win_bell(a);
        } else if (cmd == "wait") {
            window();
            // The screen is brought up to date before the mark is logged.
            fwrefresh(w);
            fwsetcursor(w);
            w_flush();
            log_line("ready " + std::to_string(++waits));
            int k;
            while ((k = fwqgc(w)) == 0) {
            }
            if (k < 0) break;
        } else if (cmd == "keys") {
            window();
            log_line("reading");
            for (;;) {
                int k = fwqgc(w);
                if (k == 0) continue;
                log_line("key " + std::to_string(k));
                if (k < 0 || k == 'q') break;
            }
        } else if (cmd == "sleep") {
            in >> a;
            std::this_thread::sleep_for(std::chrono::milliseconds(a));
        } else if (cmd == "exit") {
            in >> a;
            std::exit(a);
        } else {
            log_line("unknown command " + cmd);
        }
    }
    win_quit();
    log_line("end");
    return 0;
}
