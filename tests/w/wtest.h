// Runs the window library inside a test: a description file of the test's
// own, the terminal's output going to a file the test reads, and its input
// coming from a pipe the test writes.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "tests/fixture/fixture.h"
#include "w/wlib.h"

namespace wtest {

// A small description for an ANSI-like terminal; `extra_keys` are more key
// conversion lines.
inline std::string ansi_description(const std::string& extra_keys = "", const std::string& attrs = "") {
    std::string attr_rows = attrs.empty() ? "||0|0|0|\n\\E[7m|\\E[m|0|0|0|\n\\E[4m|\\E[24m|0|0|0|\n" : attrs;
    return "80|24|0||||||\n"
           "\\E[%%i%%d;%%dH|0|\\E[%%dA|\\E[%%dB|\\E[%%dC|\\E[%%dD|\n"
           "\\E[H|\\E[A|^J|\\E[C|^H|\\r\\n|\n"
           "\\E[K|\\E[J|\\E[H\\E[J|^H|\n"
           "\\E[L|\\E[M|^J|\\E[T|||\n"
           "|\n|\n-|\nARYEND\n"
           "graphics end\n" +
           attr_rows +
           "ARYEND\n"
           "\\E|%d129|Escape|\n"
           "\\E[A|%d130|Up|\n" +
           extra_keys +
           "ARYEND\n"
           "keys end\n"
           "<n>|\n<u>|\n<o>|\nARYEND\n"
           "||||||\n"
           "<bell0>|\n<bell1>|\nARYEND\n";
}

class Term {
public:
    explicit Term(const std::string& description = ansi_description()) {
        qortest::write_file(dir_ / "test", description);
        setenv("WINDIR", dir_.path().c_str(), 1);
        setenv("WINDOW", "test", 1);
        out_path_ = dir_ / "out";
        w_outfd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int p[2];
        if (pipe(p) == 0) {
            w_infd = p[0];
            in_ = p[1];
        }
        status_ = win_init(0);
    }
    ~Term() {
        win_quit();
        close(w_outfd);
        close(w_infd);
        if (in_ >= 0) close(in_);
        w_outfd = 1;
        w_infd = 0;
        w_replay_name.clear();
        w_trace_name.clear();
        unsetenv("WINDIR");
        unsetenv("WINDOW");
    }
    Term(const Term&) = delete;
    Term& operator=(const Term&) = delete;

    int status() const { return status_; }
    // What the library sent since the last call.
    std::string output() {
        w_flush();
        std::string all = qortest::read_file(out_path_);
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }
    void type(const std::string& bytes) { (void)!write(in_, bytes.data(), bytes.size()); }
    void end_input() {
        close(in_);
        in_ = -1;
    }
    const qortest::TempDir& dir() const { return dir_; }

private:
    qortest::TempDir dir_{"qorwtest"};
    std::string out_path_;
    std::size_t seen_ = 0;
    int in_ = -1;
    int status_ = -1;
};

// The screen image row r as text (characters only).
inline std::string image_row(int r) {
    std::string s;
    for (int x = 0; x < term.size_x; ++x) s += static_cast<char>(main_win->at(x, r) & 0xff);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace wtest
