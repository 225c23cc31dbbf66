// Keyboard input: bytes from the terminal or a replay file, traced to a
// file when asked, multi-byte key sequences converted into single key codes
// by the description's table, and keys pushed back.
#include "w/wlib.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "common/safefile.h"

// Turns bytes from a replay file or the terminal into key codes for a window. fwqgc is the centre:
// it takes pushed-back keys first, then the queued rest of a conversion, then a byte from
// raw_getc, and hands a byte that may start a key sequence to doconv. doconv reads on until a
// table row fits, or puts the extra bytes back into held. fwgc adds echo and fwgets builds lines
// on top of that. The queues and descriptors are shared by the whole file; the replay and trace
// names must be set before the first read, which opens both files.
std::string w_replay_name, w_trace_name;

namespace {

constexpr std::size_t max_pushed = 80;
// Kept apart from -1, so that a signal during a read is not taken for the end of input.
constexpr int interrupted = -2;

// Works as a stack: the key pushed last is returned first.
std::vector<int> pushed;
std::deque<int> held;     // bytes read after the first byte of a failed conversion
std::deque<int> pending;  // the rest of a conversion's output
int lookahead = -1;       // byte value as read (0 already made 255)
int lookahead_raw = -1;   // the byte itself, for the trace
bool opened = false;
int replay_fd = -1, trace_fd = -1;

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void open_files() {
    // Set even if an open fails, so the files are not tried again until w_keyboard_reset.
    opened = true;
    if (!w_trace_name.empty())  // typed keys may be passwords: the trace is private
        trace_fd = qor::open_or_create(w_trace_name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (!w_replay_name.empty()) replay_fd = open(w_replay_name.c_str(), O_RDONLY | O_CLOEXEC);
}

void trace(unsigned char b) {
    if (trace_fd >= 0) (void)!write(trace_fd, &b, 1);
}

// NUL becomes 255 because 0 means "no key" to the callers. Other bytes lose their top bit: 0xC1
// gives 0x41.
int as_key(unsigned char b) { return b == 0 ? 255 : (b & 0x7f); }

// One byte from the replay file, or -1 at its end (which closes it).
int replay_byte() {
    unsigned char b;
    ssize_t k;
    do k = read(replay_fd, &b, 1);
    while (k < 0 && errno == EINTR);
    if (k == 1) return b;
    close_fd(replay_fd);
    return -1;
}

// One raw byte, or -1 at the end of input, or `interrupted`.
int raw_getc() {
    if (lookahead >= 0) {
        int b = lookahead;
        // A byte that w_kbhit has peeked at is traced here, when it is consumed, and so appears
        // once in the trace.
        trace(static_cast<unsigned char>(lookahead_raw));
        lookahead = lookahead_raw = -1;
        return b;
    }
    if (!opened) open_files();
    // Held bytes went into the trace when they were first read and are not traced again.
    if (!held.empty()) {
        int b = held.front();
        held.pop_front();
        return b;
    }
    // When the replay file runs out, the same call goes on to the terminal, so the caller sees no
    // gap.
    int b = replay_fd >= 0 ? replay_byte() : -1;
    if (b < 0) {
        unsigned char c;
        ssize_t k = read(w_infd, &c, 1);
        if (k < 0 && errno == EINTR) return interrupted;
        if (k != 1) return -1;
        b = c;
    }
    trace(static_cast<unsigned char>(b));
    return as_key(static_cast<unsigned char>(b));
}

// How long a look-ahead waits: the read time-out of the terminal's
// settings (tenths of a second), none when it has none.
int lookahead_wait_ms() {
    termios t{};
    if (tcgetattr(w_infd, &t) != 0) return 0;
    // VTIME counts tenths of a second: 1 gives 100 ms.
    return t.c_cc[VTIME] * 100;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin());
}

// -1, 0 or 1 as s sorts before, is a prefix of, or sorts after `input`.
int compare_seq(const std::string& s, const std::string& input) {
    if (starts_with(input, s)) return 0;
    // Bytes compare as unsigned, so those from 128 up sort after ASCII. doconv depends on the
    // table having this same order.
    bool less = std::lexicographical_compare(s.begin(), s.end(), input.begin(), input.end(), [](char a, char b) {
        return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
    });
    return less ? -1 : 1;
}

[[noreturn]] void table_corrupted() {
    win_quit();
    (void)!write(1, "\nMESSAGE FROM 'W' getgrp: kc_ary corrupted!\n", 44);
    std::exit(1);
}

}  // namespace

// An interruption also gives -1 here, so a signal in the middle of a sequence ends doconv's
// reading.
int w_rgc() {
    int b = raw_getc();
    return b == interrupted ? -1 : b;
}

int w_ungc(int key) {
    if (pushed.size() >= max_pushed) return -1;
    pushed.push_back(key);
    return 0;
}

// Gives the next byte without consuming it, or 0 when none arrives in time, at the end of input or
// on a read error.
int w_kbhit() {
    if (!held.empty()) return held.front();
    if (lookahead >= 0) return lookahead;
    if (!opened) open_files();
    if (replay_fd >= 0) {
        int b = replay_byte();
        if (b >= 0) {
            lookahead_raw = b;
            lookahead = b == 0 ? 255 : b;
            return lookahead;
        }
    }
    pollfd p{w_infd, POLLIN, 0};
    int rc;
    do rc = poll(&p, 1, lookahead_wait_ms());
    while (rc < 0 && errno == EINTR);
    if (rc <= 0 || !(p.revents & POLLIN)) return 0;
    unsigned char c;
    if (read(w_infd, &c, 1) != 1) return 0;
    lookahead_raw = c;
    lookahead = c == 0 ? 255 : c;
    return lookahead;
}

// c must be the first byte of some row, or the program ends. Returns the first output code of the
// matching row, 0 if that row's output is empty, or c itself when nothing matches.
int doconv(int c) {
    const auto& rows = term.kc_ary;
    const std::size_t n = rows.size();
    std::size_t pos = 0;
    while (pos < n && static_cast<unsigned char>(rows[pos].input[0]) != c) ++pos;
    if (pos == n) table_corrupted();
    std::string s(1, static_cast<char>(c));
    for (;;) {
        bool matched = false;
        std::size_t hit = n;
        for (std::size_t i = pos; i < n; ++i) {
            int cmp = compare_seq(s, rows[i].input);
            if (cmp < 0) break;
            if (cmp > 0) {
                // Rows before s cannot match once s grows, so the next round starts its scan from
                // here.
                pos = i;
                continue;
            }
            matched = true;
            // A full match that also begins the next row is taken only if moreinp gives 0. With
            // rows "\E" and "\E[A", a lone Escape is settled this way.
            if (rows[i].input.size() == s.size() &&
                (i + 1 == n || !starts_with(rows[i + 1].input, s) || moreinp() == 0))
                hit = i;
            break;
        }
        if (hit < n) {
            const std::string& out = rows[hit].output;
            if (out.empty()) return 0;
            for (std::size_t k = 1; k < out.size(); ++k) pending.push_back(static_cast<unsigned char>(out[k]));
            return static_cast<unsigned char>(out[0]);
        }
        if (!matched || s.size() >= max_keyseq) break;
        int b = w_rgc();
        if (b < 0) break;
        s += static_cast<char>(b);
    }
    // Pushing from the back keeps the order: after a failed "\E[Z", held starts with '[' then 'Z',
    // and Escape is returned.
    for (std::size_t k = s.size(); k > 1; --k) held.push_front(static_cast<unsigned char>(s[k - 1]));
    return c;
}

int fwqgc(Window* w) {
    for (;;) {
        // Pushed-back keys are returned as they are, with no refresh and no conversion.
        if (!pushed.empty()) {
            int k = pushed.back();
            pushed.pop_back();
            return k;
        }
        // The screen is brought up to date before the read, which may block.
        fwrefresh(w);
        fwsetcursor(w);
        w_flush();
        win_sigpoint();
        int b;
        bool converted = false;
        if (!pending.empty()) {
            b = pending.front();
            pending.pop_front();
            converted = true;
        } else {
            b = raw_getc();
            if (b == interrupted) {
                win_sigpoint();
                return 0;
            }
            if (b < 0) return -1;
        }
        // Codes from pending are already converted; looking them up again could start a new
        // sequence.
        if (!converted && term.kc_fary.find(static_cast<char>(b)) != std::string::npos) {
            b = doconv(b);
            if (b == 0) continue;
        }
        // Code 128 redraws the screen here and does not reach the caller, unless it was pushed
        // back.
        if (b == 128) {
            win_redo();
            continue;
        }
        return b;
    }
}

int fwgc(Window* w) {
    int k = fwqgc(w);
    // Echoes printable ASCII and newline; other codes are returned without being drawn.
    if ((k >= 32 && k <= 126) || k == 10) {
        (void)fwpc(k, w);
        fwrefresh(w);
    }
    return k;
}

char* fwgets(char* buffer, std::size_t size, Window* w) {
    if (!buffer || size == 0) return nullptr;
    std::size_t len = 0;
    bool any = false;
    for (;;) {
        int k = fwgc(w);
        if (k == 0) continue;
        if (k < 0) break;
        any = true;
        if (k == 10 || k == 13) break;
        // One byte stays free for the NUL: size 4 stores three keys. Further keys are still read
        // and dropped up to the end of the line.
        if (len + 1 < size) buffer[len++] = static_cast<char>(k);
    }
    buffer[len] = '\0';
    // Enter alone gives an empty string; nullptr means that input ended before any key.
    return any ? buffer : nullptr;
}

std::string win_kdsc(int key) {
    for (const auto& row : term.kc_ary)
        if (!row.output.empty() && static_cast<unsigned char>(row.output[0]) == key) return row.desc;
    return {};
}

// Clearing opened makes the next read open the files again under the names set by then.
void w_keyboard_reset() {
    close_fd(replay_fd);
    close_fd(trace_fd);
    opened = false;
    pushed.clear();
    held.clear();
    pending.clear();
    lookahead = lookahead_raw = -1;
}
