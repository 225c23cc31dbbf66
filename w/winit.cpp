// Starting and stopping the library: the description is read, the terminal
// set up with the description's sequences, command and stty settings, and
// everything is undone again at quit, whichever way the process ends.
#include "w/wlib.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fileio.h"
#include "common/paths.h"
#include "common/safefile.h"

// Brings the terminal into the library's state and back again. win_init loads the description into
// term, sends its start sequences, creates main_win, the map and the default window, and win_quit
// takes these down in a fixed order; the started flag makes repeated calls harmless. Output
// collects in outbuf until w_flush. Signals are only noted by their handler, and win_sigpoint
// later turns them into an orderly exit.
extern char** environ;

// Settings to restore at quit; empty means that none were saved and stty is left alone.
std::string stty_orig;
void (*quitprog)() = nullptr;
int w_infd = 0, w_outfd = 1;

namespace {

constexpr std::size_t stty_size = 149;

bool started = false;
bool exit_hook = false;
// The handler may interrupt any statement, so the flag has a type that can be written in one step.
volatile std::sig_atomic_t pending_signal = 0;

// ---- output buffer ----

std::string outbuf;

// A terminal that is gone cannot be told anything more: a failed write is
// dropped.
void write_all(std::string_view s) {
    if (!s.empty()) (void)writen(w_outfd, s.data(), static_cast<std::int32_t>(s.size()));
}

// A read error ends the loop just as the end of the file does, and what was read so far is
// returned.
std::string slurp(int fd) {
    std::string text;
    char buf[4096];
    for (std::int32_t k; (k = readn(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(k));
    return text;
}

void run_shell(const std::string& command) {
    if (command.empty()) return;
    // Sequences still waiting in outbuf must reach the terminal before the command acts on it.
    w_flush();
    (void)std::system(command.c_str());
}

void save_stty() {
    stty_orig.clear();
    if (FILE* p = popen("stty -g", "r")) {
        char buf[stty_size + 1] = {};
        if (fgets(buf, sizeof buf, p)) stty_orig = buf;
        pclose(p);
    }
    while (!stty_orig.empty() && (stty_orig.back() == '\n' || stty_orig.back() == '\r')) stty_orig.pop_back();
}

// Runs the description generator for `path` and waits for it.  It is found
// in the install directory first, then along PATH.
void run_wtermgen(const std::string& path) {
    std::string local = kvlDir[0] ? kvlDirPath("wtermgen") : std::string();
    bool have_local = !local.empty() && access(local.c_str(), X_OK) == 0;
    std::string prog = have_local ? local : std::string("wtermgen");
    char* argv[] = {prog.data(), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid;
    int rc = have_local ? posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ)
                        : posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    // No child was started, so there is nothing to wait for. The caller notices the failure by the
    // empty file.
    if (rc != 0) return;
    int status;
    // A signal can interrupt the wait; without the retry the description might be read before the
    // generator has finished.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The text of the description to use, or nothing.
bool load_description(bool& hp) {
    bool temp = false;
    std::string path = find_description(temp, hp);
    std::string text;
    if (temp) {
        path = "/tmp/win" + std::to_string(getpid());
        int fd = qor::excl_create(path.c_str(), O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        close(fd);
        run_wtermgen(path);
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            text = slurp(fd);
            close(fd);
        }
        unlink(path.c_str());
        if (text.empty()) return false;
    } else {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        text = slurp(fd);
        close(fd);
    }
    return read_description(text);
}

extern "C" void on_signal(int sig) { pending_signal = sig; }

constexpr int caught[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction saved_actions[std::size(caught)];

// Must run once per start: a second call would save on_signal itself as the action to restore.
void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a waiting key read returns to look at the flag
    for (std::size_t i = 0; i < std::size(caught); ++i) sigaction(caught[i], &sa, &saved_actions[i]);
}

void release_signals() {
    for (std::size_t i = 0; i < std::size(caught); ++i) sigaction(caught[i], &saved_actions[i], nullptr);
}

void quit_at_exit() { win_quit(); }

}  // namespace

void w_putc(int c) { outbuf += static_cast<char>(c); }
void w_puts(std::string_view s) { outbuf += s; }
void w_flush() {
    write_all(outbuf);
    outbuf.clear();
}

// Exits if a signal is waiting, with 15 for SIGTERM and 128 plus the number otherwise, so SIGINT
// gives 130. If several arrived, the last one counts.
void win_sigpoint() {
    int sig = pending_signal;
    if (!sig) return;
    pending_signal = 0;
    win_exit(sig == SIGTERM ? 15 : 128 + sig);
}

void setquit(void (*proc)()) { quitprog = proc; }

// Only queues the sequence; win_quit calls quitprog before its last flush, which sends it.
void hp_quit() { w_puts("\033&s0A"); }

void std_default() {
    main_win->flags = 0;
    main_win->atr = 0;
    main_win->cstyle = 0;
    wu_clearscreen();
}

int win_init(int border) {
    if (started) return 0;
    if (!kvlDir[0]) get_path(kvlDir);
    bool hp = false;
    if (!load_description(hp)) {
        // Drops whatever a failed read may have left in term.
        term = TermDesc{};
        write_all("\n\nTHERE IS NO TERMINAL DEFINITION ...\n");
        return -1;
    }
    // Replaces a procedure given to setquit earlier; one set after win_init replaces this in turn.
    if (hp) quitprog = hp_quit;
    wu_reset_update();
    w_puts(term.init_seq);
    w_flush();
    run_shell(term.init_proc);
    stty_orig.clear();
    if (!term.init_stty.empty()) {
        save_stty();
        run_shell("stty " + term.init_stty);
    }
    // Set before the windows are made, so that win_quit does its work if making the default window
    // fails.
    started = true;
    catch_signals();
    // An exit handler cannot be taken back, so it is registered once even if the library is
    // started again.
    if (!exit_hook) {
        std::atexit(quit_at_exit);
        exit_hook = true;
    }

    int cols = term.size_x, rows = term.size_y;
    main_win = std::make_unique<Window>();
    Window& m = *main_win;
    m.buf_cols = m.view_cols = cols;
    m.buf_rows = m.view_rows = rows;
    m.cells.assign(static_cast<std::size_t>(cols) * rows, blank_cell);
    m.chmap_len = (cols + 7) / 8;
    m.chmap.assign(static_cast<std::size_t>(m.chmap_len) * rows + 10, 0);
    // The cells start with owner 0, the index def_win receives below.
    win_map.assign(static_cast<std::size_t>(cols) * rows, 0);
    std_default();
    w_flush();

    // Has to follow std_default, which clears the flags, and precede win_make, which copies them.
    if (border) main_win->flags |= wf_boxed;
    def_win = border ? win_make(cols - 2, rows - 2, cols - 2, rows - 2, 1, 1) : win_make(cols, rows, cols, rows, 0, 0);
    if (!def_win) {
        main_win.reset();
        win_map.clear();
        win_quit();
        return -1;
    }
    curr_win = def_win;
    tcp_x = tcp_y = -1;
    win_refresh();
    return 0;
}

int win_quit() {
    if (!started) return 0;
    // Cleared first, so the call made by the exit handler returns at once after an earlier quit.
    started = false;
    release_signals();
    win_csset(0);
    if (!stty_orig.empty()) run_shell("stty " + stty_orig);
    stty_orig.clear();
    for (int i = win_sp - 1; i >= 0; --i) win_stak[i].reset();
    win_sp = 0;
    // These pointed into the windows just destroyed.
    def_win = curr_win = nullptr;
    main_win.reset();
    win_map.clear();
    run_shell(term.term_proc);
    w_puts(term.term_seq);
    // Comes after the closing command and sequence, which are still read from term.
    term = TermDesc{};
    if (quitprog) quitprog();
    quitprog = nullptr;
    w_flush();
    w_keyboard_reset();
    wu_reset_update();
    return 0;
}

void win_exit(int status) {
    win_quit();
    std::exit(status);
}

// Never returns null: when memory runs out it restores the terminal and ends the process. A size
// of 0 asks for 1 byte, as malloc(0) may return null without a shortage.
void* safealloc(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) {
        write(2, "OUT OF MEMORY\n", 14);
        win_quit();
        std::exit(1);
    }
    return p;
}
