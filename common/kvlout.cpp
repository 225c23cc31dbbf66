#include "common/kvlout.h"

#include "common/catalog.h"
#include "common/dates.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/remote_status.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/termtext.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <utmp.h>
#include <vector>

int rptnotinit = 0;

namespace qor {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kDestCount = 32;
constexpr std::size_t kDestStride = 36;
constexpr std::size_t kRequestMax = 511;
constexpr int kMinScreen = 20, kMaxScreen = 2048;

// A list file without the names listing is the restore's list-only mode:
// the listing goes to the list file instead of the screen.
const OutputFlavour restore_flavour{
    "restore.log", false, false, false,
    OutI32{2364}, OutI32{2640}, layout::Text{2644, 64},
    OutI32{4348}, OutI32{4352}, layout::Text{5380, 64},
    OutI32{5444}, OutI32{20904},
    10596, 11752, 12908, 14064,
    OutI32{17536}, OutI32{17540},
    OutI32{18808}, 18812, OutI32{20860}, OutI32{21000},
    22672,
    OutI32{25520}, OutI32{25524}, layout::Text{25528, 64},
    OutI32{25616}, layout::Text{25668, 512},
    OutI32{25596},
};

// Programs that never attach a run segment only need the log name.
const OutputFlavour tool_flavour = [] {
    OutputFlavour f = restore_flavour;
    f.log_name = "backup.log";
    return f;
}();

const OutputFlavour* fl = &tool_flavour;
std::uint8_t* seg = nullptr;
std::string utmp_file;
int ending_wait_ms = 5000;
// Set while this process itself holds the console for a question: its own
// later messages must not wait for the hold it keeps.
bool i_hold_console = false;

RemoteWriteFn remote_write = remote_file_write;
RemoteDestFn remote_dest = remote_destination;
RemoteConsoleFn remote_console = front_end_console;

int get(OutI32 f) { return (seg && f.off != kNone) ? f.get(seg) : 0; }
void set(OutI32 f, int v) {
    if (seg && f.off != kNone) f.set(seg, v);
}
std::string_view text_of(const layout::Text& t) { return seg ? t.get(seg) : std::string_view{}; }

// A failing destination loses the text.  A terminal gets no control codes
// from the names a text carries.
void write_all(int fd, const char* p, std::size_t n) {
    const std::string_view text(p, n);
    if (terminal_safe(text) || !isatty(fd)) {
        (void)writen(fd, p, static_cast<std::int32_t>(n));
        return;
    }
    const std::string shown = terminal_text(text);
    (void)writen(fd, shown.data(), static_cast<std::int32_t>(shown.size()));
}

// Text and newlines to one descriptor; each newline is a write of its own.
void put_fd(int fd, std::string_view text, int newlines) {
    if (fd < 0) return;
    write_all(fd, text.data(), text.size());
    for (int i = 0; i < newlines; ++i) write_all(fd, "\n", 1);
}

// A file descriptor that may belong to a remote I/O connection.
void put_file(int fd, std::string_view host, std::string_view text, int newlines) {
    if (fd < 0) return;
    if (host.empty()) return put_fd(fd, text, newlines);
    if (!text.empty()) (void)remote_write(fd, text.data(), text.size());
    for (int i = 0; i < newlines; ++i) (void)remote_write(fd, "\n", 1);
}

bool list_in_use() { return get(fl->list_too) == 1 || get(fl->list_only) == 1; }
bool own_console() { return seg && get(fl->quiet) == 0 && get(fl->list_only) == 0; }

int dest_count(std::size_t table) {
    if (!seg || table == kNone) return 0;
    return std::clamp(layout::get_i32(seg + table), 0, static_cast<int>(kDestCount));
}
std::string dest_name(std::size_t table, int i) {
    return layout::Text{table + 4 + kDestStride * static_cast<std::size_t>(i), 32}.str(seg);
}
int dest_host(std::size_t table, int i) {
    return layout::get_i32(seg + table + 4 + kDestStride * static_cast<std::size_t>(i) + 32);
}

// ---- the lock token ----

bool token_take() {
    if (itslocked) return false;
    if (this_process->msgid < 0) return false;
    if (get(fl->console_hold) == 2) {
        // The run is ending: a process killed with the token must not hang
        // the end, so the wait is bounded.
        struct {
            long type;
            char text[kMaxTextMsg];
        } m;
        for (int waited = 0;; waited += 50) {
            if (msgrcv(this_process->msgid, &m, sizeof m.text, kLockTokenType, IPC_NOWAIT | MSG_NOERROR) >= 0) {
                itslocked = 1;
                return true;
            }
            if (errno == EINTR) safe_point();
            else if (errno != ENOMSG) return false;
            if (waited >= ending_wait_ms) return false;
            usleep(50000);
        }
    }
    (void)wait_msg(kLockTokenType);
    itslocked = 1;
    return true;
}

void token_give() {
    if (!itslocked) return;
    itslocked = 0;
    if (this_process->msgid >= 0) reply_msg(kLockTokenType, kLockTokenText);
}

constexpr useconds_t kConsolePollUs = 10000;
constexpr int kReleasePauseMs = 1000;

std::int32_t add_console_waiter(std::int32_t d) {
    if (!seg || fl->console_waiters.off == kNone) return 0;
    std::atomic_ref<std::int32_t> n(*reinterpret_cast<std::int32_t*>(seg + fl->console_waiters.off));
    return n.fetch_add(d) + d;
}

// Counted among the console's waiters from before its first look at the hold
// until it holds the token, so that the holder's release pause lasts until
// this process has had its turn.
class ConsoleWaiter {
public:
    ConsoleWaiter() { add_console_waiter(1); }
    ~ConsoleWaiter() { add_console_waiter(-1); }
    ConsoleWaiter(const ConsoleWaiter&) = delete;
    ConsoleWaiter& operator=(const ConsoleWaiter&) = delete;
};

// Waits while another process holds the console, without keeping the token
// meanwhile, and ends holding the token; true when this call took it.
bool wait_console_free_and_take() {
    ConsoleWaiter waiting;
    while (get(fl->console_hold) == 1 && !i_hold_console) {
        bool had = itslocked;
        token_give();
        usleep(kConsolePollUs);
        if (had) token_take();
    }
    return !itslocked && token_take();
}

// After a release: gives a process waiting for the console its turn, at most
// a second, and no time at all when none waits.
void pause_for_console_waiters() {
    for (int waited = 0; waited < kReleasePauseMs && add_console_waiter(0) > 0; waited += kConsolePollUs / 1000)
        usleep(kConsolePollUs);
}

// ---- one call's state ----

struct Call {
    int stdout_mark = 0, devices_mark = 0;
    bool took = false;
    std::optional<std::string> prefix;
};
Call* current_call = nullptr;

std::string local_prefix() {
    msgsetarg(0, std::to_string(get(fl->runid_copy)));
    return msgretrievemessage(msg, 151, nullptr, msgargs);
}
std::string remote_prefix() {
    msgsetarg(0, text_of(fl->this_host));
    msgsetarg(1, std::to_string(get(fl->runid_copy)));
    return msgretrievemessage(msg, 165, nullptr, msgargs);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto p = text.find('\n');
        std::size_t n = p == std::string_view::npos ? text.size() : p + 1;
        lines.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return lines;
}

// A message device named by a switch or a login record: only a character
// device under /dev/, never through a link, never created.
int open_device(const std::string& path) {
    if (path.rfind("/dev/", 0) != 0) return -1;
    for (std::size_t p = 0; p != std::string::npos;) {
        std::size_t e = path.find('/', p + 1);
        std::string_view comp(path.data() + p + 1, (e == std::string::npos ? path.size() : e) - p - 1);
        if (comp == "..") return -1;
        p = e;
    }
    int fd;
    while ((fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) < 0 &&
           retry_interrupted()) {
    }
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

const std::string& prefix_for(Call& c, bool remote) {
    if (!c.prefix) c.prefix = remote ? remote_prefix() : local_prefix();
    return *c.prefix;
}

void write_local_device(Call& c, const std::string& path, std::string_view text, int newlines) {
    int fd = open_device(path);
    if (fd < 0) return;
    const std::string& pre = prefix_for(c, false);
    for (auto line : split_lines(text)) {
        if (line != "\n") write_all(fd, pre.data(), pre.size());
        write_all(fd, line.data(), line.size());
    }
    for (int i = 0; i < newlines; ++i) write_all(fd, "\n", 1);
    close(fd);
}

void write_remote(Call& c, int host, int code, const std::string& dest, std::string_view text, int newlines) {
    const std::string& pre = prefix_for(c, true);
    for (auto line : split_lines(text)) {
        if (line != "\n" && !remote_dest(host, code, dest.c_str(), pre)) return;
        if (!remote_dest(host, code, dest.c_str(), line)) return;
    }
    for (int i = 0; i < newlines; ++i)
        if (!remote_dest(host, code, dest.c_str(), "\n")) return;
}

void write_devices(Call& c, std::size_t devs, std::size_t users, std::string_view text, int newlines) {
    for (int i = 0, n = dest_count(devs); i < n; ++i) {
        std::string name = dest_name(devs, i);
        int host = dest_host(devs, i);
        if (host == -1)
            write_local_device(c, name, text, newlines);
        else
            write_remote(c, host, 1, name, text, newlines);
    }
    for (int i = 0, n = dest_count(users); i < n; ++i) {
        std::string name = dest_name(users, i);
        int host = dest_host(users, i);
        if (host != -1) {
            write_remote(c, host, 2, name, text, newlines);
            continue;
        }
        char list[32][36];
        int count = 32;
        unametocons(name.c_str(), list, count);
        for (int t = 0; t < count; ++t) write_local_device(c, list[t], text, newlines);
    }
}

bool any_dest(std::size_t devs, std::size_t users) { return dest_count(devs) > 0 || dest_count(users) > 0; }

// Whether the operator destinations reach anybody: /dev/null, named so that
// no terminal is told, reaches no one.
bool operators_reached() {
    // A user of this host is reached on a terminal of theirs only.
    for (int i = 0, n = dest_count(fl->ousers); i < n; ++i) {
        if (dest_host(fl->ousers, i) != -1) return true;
        char list[1][36];
        int count = 1;
        unametocons(dest_name(fl->ousers, i).c_str(), list, count);
        if (count > 0) return true;
    }
    for (int i = 0, n = dest_count(fl->odevs); i < n; ++i)
        if (dest_host(fl->odevs, i) != -1 || dest_name(fl->odevs, i) != "/dev/null") return true;
    return false;
}

// The run's terminal: standard output, or in the remote half of a run the
// front end's console on the other host.
void to_terminal(std::string_view text, int newlines) {
    if (get(fl->remote_half) != 1) return put_fd(1, text, newlines);
    if (!text.empty()) remote_console(text);
    for (int i = 0; i < newlines; ++i) remote_console("\n");
}

void screen(Call& c, std::string_view text, int newlines, int& stdout_mark, int& devices_mark) {
    if (text.empty() && newlines == 0) return;
    if (get(fl->interactive) == 1 && !stdout_mark) {
        stdout_mark = 1;
        to_terminal(text, newlines);
        return;
    }
    if (any_dest(fl->udevs, fl->uusers)) {
        write_devices(c, fl->udevs, fl->uusers, text, newlines);
    } else if (any_dest(fl->odevs, fl->ousers)) {
        write_devices(c, fl->odevs, fl->ousers, text, newlines);
        devices_mark = 1;
    }
}

// ---- the console of a run without a terminal ----

// A run whose standard input is no terminal (cron, a script, a pipe): its
// console is standard output for listing lines and standard error for every
// other text.  The remote half's descriptors are its connection.
// A service whose standard error is its connection has no plain console.
bool plain_console() {
    if (!seg || get(fl->interactive) == 1 || get(fl->remote_half) == 1) return false;
    struct stat err {};
    return fstat(2, &err) == 0 && !S_ISSOCK(err.st_mode);
}

// Each stream gets whole lines, one write each, so that the lines of the
// run's processes never cut into each other; a text without its newline
// waits for the rest of its line (or the process's end).
struct PlainStream {
    int fd;
    std::string pending;
    void put(std::string_view text, int newlines) {
        pending.append(text);
        pending.append(static_cast<std::size_t>(std::max(newlines, 0)), '\n');
        auto last = pending.rfind('\n');
        if (last == std::string::npos) return;
        write_all(fd, pending.data(), last + 1);
        pending.erase(0, last + 1);
    }
    void flush() {
        if (pending.empty()) return;
        pending.push_back('\n');
        write_all(fd, pending.data(), pending.size());
        pending.clear();
    }
};
PlainStream plain_out{1, {}}, plain_err{2, {}};
// The last lines this process wrote to a plain console's standard error.
std::string recent_err;
constexpr std::size_t kRecentErr = 4096;

void flush_plain_streams() {
    plain_out.flush();
    plain_err.flush();
}

// Whether a text of this call goes to a plain console, and to which stream.
enum class Plain { none, out, err };
Plain plain_target(int flags);

void to_plain_console(int flags, std::string_view text, int newlines) {
    static const bool flushed_at_exit = std::atexit(flush_plain_streams) == 0;
    (void)flushed_at_exit;
    switch (plain_target(flags)) {
    case Plain::out:
        plain_out.put(text, newlines);
        break;
    case Plain::err:
        plain_err.put(text, newlines);
        recent_err.append(text);
        if (recent_err.size() > kRecentErr) recent_err.erase(0, recent_err.size() - kRecentErr);
        break;
    case Plain::none:
        break;
    }
}

// ---- the shared screen buffer ----

int screen_size() { return std::clamp(get(fl->screen_size), kMinScreen, kMaxScreen); }
char* screen_text() { return reinterpret_cast<char*>(seg + fl->screen_text); }

void write_out(Call& c) {
    int fill = std::clamp(get(fl->screen_fill), 0, screen_size());
    std::string_view buf(screen_text(), static_cast<std::size_t>(fill));
    if (own_console()) {
        int so = 0, dm = 0;
        screen(c, buf, 0, so, dm);
    }
    if (list_in_use()) put_file(get(fl->list_fd), text_of(fl->list_host), buf, 0);
    if (get(fl->mail_detail_fd) != -1) put_fd(get(fl->mail_detail_fd), buf, 0);
    set(fl->screen_fill, 0);
}

void append_piece(Call& c, std::string_view piece) {
    const int size = screen_size();
    while (!piece.empty()) {
        int fill = std::clamp(get(fl->screen_fill), 0, size);
        std::size_t room = static_cast<std::size_t>(size - fill);
        std::size_t n = std::min(room, piece.size());
        std::memcpy(screen_text() + fill, piece.data(), n);
        set(fl->screen_fill, fill + static_cast<int>(n));
        piece.remove_prefix(n);
        if (piece.empty()) break;
        c.took = wait_console_free_and_take() || c.took;
        write_out(c);
    }
}

void append_screen(Call& c, std::string_view text, int newlines) {
    if (!itslocked) c.took = token_take() || c.took;
    append_piece(c, text);
    for (int i = 0; i < newlines; ++i) append_piece(c, "\n");
}

void add_request(std::string_view text, int newlines) {
    if (!seg || fl->request_text.off == kNone) return;
    std::string req(text_of(fl->request_text));
    while (req.size() + text.size() > kRequestMax) {
        auto p = req.find('\n');
        if (p == std::string::npos) {
            req.clear();
            break;
        }
        while (p < req.size() && req[p] == '\n') ++p;
        req.erase(0, p);
    }
    req.append(text.substr(0, kRequestMax - std::min(kRequestMax, req.size())));
    for (int i = 0; i < newlines && req.size() <= kRequestMax - 1; ++i) req.push_back('\n');
    fl->request_text.set(seg, req);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether an operator device other than /dev/null is configured on this
// host or another: such a device took the message.
bool operator_device_took_it() {
    if (!seg || fl->odevs == kNone) return false;
    const int n = std::min<int>(dest_count(fl->odevs), kDestCount);
    for (int i = 0; i < n; ++i) {
        const layout::Text name{fl->odevs + 4 + kDestStride * static_cast<std::size_t>(i), 32};
        if (name.get(seg) != "/dev/null" || dest_host(fl->odevs, i) != -1) return true;
    }
    return false;
}

// Whether a message that ends the run also goes to standard error.
bool stderr_wanted() {
    if (seg && get(fl->remote_half) != 0) return false;  // descriptor 2 belongs to the peer's side
    struct stat err {};
    if (fstat(2, &err) != 0 || S_ISSOCK(err.st_mode)) return false;
    const bool console_on_stdout = seg ? (get(fl->interactive) == 1 && own_console()) : true;
    struct stat out {};
    if (console_on_stdout && fstat(1, &out) == 0 && same_file(out, err)) return false;
    return !operator_device_took_it();
}

void ending_message(std::string_view text, int newlines, bool logged) {
    if (!logged) kvl_log_line(text, newlines);
    if (!stderr_wanted()) return;
    std::string line(text);
    if (line.back() != '\n') line += '\n';
    write_all(2, line.data(), line.size());
}

std::string system_error_text(int e) {
    const char* s = strerrordesc_np(e);
    return s ? std::string(s) : std::to_string(e);
}

std::string make_text(int kind, int n, const char* text, char* const* args) {
    switch (kind) {
    case 1:
        if (n == 311 && fl->msg311_text) {
            // The single text, given as such or as the first argument.
            const char* only = text ? text : args && args[0] ? args[0] : "";
            const char* one[catalog::nargs] = {only, "", "", "", ""};
            return msgretrievemessage(msg, n, nullptr, one);
        }
        return msgretrievemessage(msg, n, nullptr, args ? args : msgargs);
    case 2: {
        std::string err = system_error_text(errno);
        const char* two[catalog::nargs] = {text ? text : "", err.c_str(), "", "", ""};
        return msgretrievemessage(msg, 0, nullptr, two);
    }
    case 3:
        return text && n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    default:
        return {};
    }
}

bool output_off = false;

// Takes the console for a call that holds it over several calls.
void take_console_for(Call& c) {
    c.took = token_take();
    if (get(fl->console_hold) == 0) {
        write_out(c);
        set(fl->console_hold, 1);
        i_hold_console = true;
    }
}

bool wants_console(int flags) {
    return (flags & dest::console) ||
           ((flags & dest::interactive_console) && get(fl->quiet) == 0 && get(fl->list_only) == 0 &&
            get(fl->interactive) == 1) ||
           ((flags & dest::console_unless_quiet) && get(fl->quiet) == 0);
}

// A listing line goes where a terminal run shows it; the progress shown only
// on a terminal stays off a plain console.
Plain plain_target(int flags) {
    if (!plain_console()) return Plain::none;
    const bool quiet = get(fl->quiet) != 0 || get(fl->list_only) != 0;
    if (flags & dest::listing) {
        const bool shown = (flags & (dest::console | dest::interactive_console | dest::console_unless_quiet)) != 0;
        return shown && !quiet ? Plain::out : Plain::none;
    }
    if (flags & dest::stdout_only) return Plain::none;  // asked-for output: standard output as on a terminal
    return wants_console(flags) ? Plain::err : Plain::none;
}

// Shows a text on the console, at once or buffered until the call that owns
// the console flushes; true when buffered.
bool show_on_console(Call& c, const std::string& t, int newlines, bool direct) {
    if (!own_console() || direct) {
        screen(c, t, newlines, c.stdout_mark, c.devices_mark);
        return false;
    }
    append_screen(c, t, newlines);
    if (get(fl->interactive) == 1)
        c.stdout_mark = 1;
    else if (!any_dest(fl->udevs, fl->uusers))
        c.devices_mark = 1;
    return true;
}

void copy_to_operators(Call& c, const std::string& t, int newlines) {
    if (any_dest(fl->odevs, fl->ousers) && !c.devices_mark) {
        write_devices(c, fl->odevs, fl->ousers, t, newlines);
        c.devices_mark = 1;
    }
    // An interactive run whose operator devices reach no one shows the
    // operator's messages on its own terminal.
    if (!operators_reached() && get(fl->interactive) == 1 && !c.stdout_mark) {
        to_terminal(t, newlines);
        c.stdout_mark = 1;
    }
}

// The list file and the detailed mail get the text at once when the call
// writes directly, else with the console's buffer.
void copy_to_list_and_mail(Call& c, int flags, const std::string& t, int newlines, bool direct, bool buffered) {
    const auto buffer_once = [&] {
        if (!buffered) append_screen(c, t, newlines);
        buffered = true;
    };
    if ((flags & dest::list) && list_in_use()) {
        if (direct) put_file(get(fl->list_fd), text_of(fl->list_host), t, newlines);
        else buffer_once();
    }
    if ((flags & dest::mail_detail) && get(fl->mail_detail_fd) != -1) {
        if (direct) put_fd(get(fl->mail_detail_fd), t, newlines);
        else buffer_once();
    }
    if ((flags & dest::mail_summary) && get(fl->mail_summary_fd) != -1) put_fd(get(fl->mail_summary_fd), t, newlines);
}

// Flushes the buffer and gives the console back as the call's words ask.
void end_call(Call& c, int flags, bool direct) {
    if ((flags & dest::flush) && !direct) {
        c.took = wait_console_free_and_take() || c.took;
        write_out(c);
    }
    if ((flags & dest::release_console) && get(fl->console_hold) == 1) {
        if (!itslocked) c.took = token_take() || c.took;
        set(fl->console_hold, 0);
    }
    if (flags & dest::release_console) i_hold_console = false;
    // Only the call that took the token gives it back: a call made at a safe
    // point inside another call leaves the outer call's token alone.
    if (c.took) token_give();
}

// A text of a run with its segment: every destination its words name.
void route_in_run(int flags, const std::string& t, int newlines) {
    Call c;
    Call* outer = current_call;
    current_call = &c;
    to_plain_console(flags, t, newlines);
    bool direct = fl->direct_flag && (flags & dest::direct);
    if (flags & dest::take_console) {
        take_console_for(c);
        direct = true;
    }
    const bool buffered = wants_console(flags) && show_on_console(c, t, newlines, direct);
    if ((flags & dest::error_file) && get(fl->errfile_flag) == 1) put_file(get(fl->err_fd), text_of(fl->err_host), t, newlines);
    if (flags & dest::request_text) add_request(t, newlines);
    if (flags & dest::operators) copy_to_operators(c, t, newlines);
    copy_to_list_and_mail(c, flags, t, newlines, direct, buffered);
    end_call(c, flags, direct);
    current_call = outer;
    if (flags & dest::release_console) pause_for_console_waiters();
}

void kvlout_impl(int kind, int flags, int /*location*/, int newlines, int n, const char* text, char* const* args) {
    if (output_off) return;
    if (newlines < 0) newlines = 0;
    std::string t = make_text(kind, n, text, args);

    const bool early = fl->has_rptnotinit && rptnotinit == 1;
    if ((flags & kEndsRun) || (flags & dest::fatal_marks) == dest::fatal_marks) {
        // An empty text only ends a block of lines: nothing to repeat.  A
        // plain console's standard error has it from the routing below.
        const bool logged = (flags & dest::log) || early || (!seg && !(flags & dest::stdout_only));
        if (!t.empty() && plain_target(flags) == Plain::err) {
            if (!logged) kvl_log_line(t, newlines);
        } else if (!t.empty()) {
            ending_message(t, newlines, logged);
        }
    }
    if (!seg) {
        if ((flags & dest::log) || !(flags & dest::stdout_only) || early)
            kvl_log_line(t, newlines);
        else
            put_fd(1, t, newlines);
        return;
    }
    if ((flags & dest::log) || early) kvl_log_line(t, newlines);
    if (flags & dest::stdout_only) {
        to_terminal(t, newlines);
        return;
    }
    route_in_run(flags, t, newlines);
}

}  // namespace

const OutputFlavour& restore_output_flavour() noexcept { return restore_flavour; }
void set_output_flavour(const OutputFlavour& f) noexcept { fl = &f; }
void kvl_set_output_off(bool off) noexcept { output_off = off; }
void kvl_set_segment(std::uint8_t* s) noexcept { seg = s; }
bool kvl_has_segment() noexcept { return seg != nullptr; }
bool kvl_operators_reached() { return operators_reached(); }
int kvl_console_hold() noexcept { return get(fl->console_hold); }
void kvl_set_console_hold(int v) noexcept { set(fl->console_hold, v); }
void kvl_give_token_back() { token_give(); }
void kvl_set_ending_token_wait(int ms) noexcept { ending_wait_ms = ms; }
void set_utmp_file(const std::string& path) { utmp_file = path; }
int open_message_device(const std::string& path) { return open_device(path); }
std::string kvl_remote_host(int h) {
    if (!seg || fl->remote_hosts == kNone || h < 0 || h >= static_cast<int>(kDestCount)) return {};
    return layout::Text{fl->remote_hosts + kDestStride * static_cast<std::size_t>(h), 32}.str(seg);
}
void kvl_set_remote_connection(int h, int fd) {
    if (!seg || fl->remote_hosts == kNone || h < 0 || h >= static_cast<int>(kDestCount)) return;
    layout::put_i32(seg + fl->remote_hosts + kDestStride * static_cast<std::size_t>(h) + 32, fd);
}
void set_remote_output(RemoteWriteFn w, RemoteDestFn d, RemoteConsoleFn c) noexcept {
    remote_write = w ? w : remote_file_write;
    remote_dest = d ? d : remote_destination;
    remote_console = c ? c : front_end_console;
}

namespace {
constexpr int kMsgUsage = 4601;
std::string wrong_call_program;
}  // namespace

void kvl_note_wrong_call(std::string_view program) { wrong_call_program = program; }

void kvl_say_unanswered(std::string_view question) {
    while (!question.empty() && (question.front() == '\n' || question.front() == '\a')) question.remove_prefix(1);
    while (!question.empty() && (question.back() == '\n' || question.back() == '\a')) question.remove_suffix(1);
    if (question.empty()) return;
    kvl_log_line(question, 1);
    const bool plain = plain_console();
    if (!plain && !stderr_wanted()) return;
    // Lines of the question that standard error has just shown are not
    // repeated.
    std::string unseen;
    for (std::string_view line : split_lines(question)) {
        const std::string_view bare = line.substr(0, line.find('\n'));
        if (plain && !bare.empty() && recent_err.find(bare) != std::string::npos) continue;
        unseen.append(bare);
        unseen.push_back('\n');
    }
    if (unseen.find_first_not_of('\n') == std::string::npos) return;
    flush_plain_streams();
    write_all(2, unseen.data(), unseen.size());
}

void kvl_say_usage() {
    if (wrong_call_program.empty() || (seg && get(fl->remote_half) != 0)) return;
    struct stat err {};
    if (fstat(2, &err) != 0 || S_ISSOCK(err.st_mode)) return;
    flush_plain_streams();
    const char* one[catalog::nargs] = {wrong_call_program.c_str(), "", "", "", ""};
    std::string line = msgretrievemessage(msg, kMsgUsage, nullptr, one);
    line.push_back('\n');
    write_all(2, line.data(), line.size());
    wrong_call_program.clear();
}

void kvl_log_line(std::string_view text, int newlines) { kvl_log_line_to(fl->log_name, text, newlines); }

namespace {

// A log opened for appending: in the install directory's log folder, or
// beside the programs; -1 with errno (the folder's) when neither can be.
int open_log(std::string_view log_name, std::string& first) {
    if (kvlDir[0] == '\0') get_path(kvlDir);
    const std::string dir = kvlDir;
    first = dir + "/log/" + std::string(log_name);
    int fd = -1, first_error = 0;
    for (const std::string& p : {first, dir + "/" + std::string(log_name)}) {
        while ((fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644)) < 0 &&
               retry_interrupted()) {
        }
        if (fd >= 0) return fd;
        if (first_error == 0) first_error = errno;
    }
    errno = first_error;
    return -1;
}

}  // namespace

int kvl_log_unwritable(std::string_view log_name, std::string& path) {
    const int fd = open_log(log_name, path);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

void kvl_log_line_to(std::string_view log_name, std::string_view text, int newlines) {
    std::string line = kvlstrftime("%m/%d/%y  %X: ", static_cast<std::int32_t>(std::time(nullptr)));
    line.append(text);
    line.append(static_cast<std::size_t>(std::max(newlines, 0)), '\n');
    std::string path;
    const int fd = open_log(log_name, path);
    if (fd < 0) return;
    write_all(fd, line.data(), line.size());
    close(fd);
}

void kvl_msg(int flags, int location, int newlines, int n, std::initializer_list<std::string_view> args) {
    int i = 0;
    for (auto a : args) msgsetarg(i++, a);
    kvlout(1, flags, location, newlines, n, msgargs);
}

void kvl_syserr(int flags, int location, int newlines, const char* text) {
    kvlout(2, flags, location, newlines, 1, text);
}

void kvl_text(int flags, int location, int newlines, std::string_view text) {
    std::string t(text);
    kvlout(3, flags, location, newlines, static_cast<int>(t.size()), t.c_str());
}

}  // namespace qor

void kvlout(int kind, int flags, int location, int newlines, int n, char* const* args) {
    qor::kvlout_impl(kind, flags, location, newlines, n, nullptr, args);
}

void kvlout(int kind, int flags, int location, int newlines, int n, const char* text) {
    qor::kvlout_impl(kind, flags, location, newlines, n, text, nullptr);
}

void kvlout_screen(const char* text, int length, int newlines, int& stdout_mark, int& devices_mark) {
    qor::Call local;
    qor::Call& c = qor::current_call ? *qor::current_call : local;
    qor::screen(c, std::string_view(text ? text : "", static_cast<std::size_t>(std::max(length, 0))), newlines,
                stdout_mark, devices_mark);
}

void unametocons(const char* user, char (*list)[36], int& count) {
    int cap = count;
    count = 0;
    // QOR_UTMP names another login record file (the test fixture points it at
    // one of its own so that no test ever writes to a real user's terminal).
    const char* env = std::getenv("QOR_UTMP");
    if (!qor::utmp_file.empty())
        utmpname(qor::utmp_file.c_str());
    else if (env && *env)
        utmpname(env);
    setutent();
    while (count < cap) {
        utmp* u = getutent();
        if (!u) break;
        if (u->ut_type != USER_PROCESS) continue;
        std::string name(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
        for (auto& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (name != user) continue;
        std::string path = "/dev/" + std::string(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
        bool dup = false;
        for (int i = 0; i < count; ++i) dup = dup || path == list[i];
        if (dup) continue;
        std::snprintf(list[count], 36, "%s", path.c_str());
        ++count;
    }
    endutent();
}
