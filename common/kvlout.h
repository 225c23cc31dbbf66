// Message output: every report of every program goes through kvlout, which
// routes it to the log file, the run's console (through the shared screen
// buffer), the list, error and mail files, the operator request text and the
// operator's message devices and users.
//
// One implementation serves the dump and the restore side: the side chosen
// at start-up (set_output_flavour) supplies the log name, the few rules that
// differ, and where the fields live in that side's main segment.
#pragma once

#include "common/dest.h"
#include "common/layout.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Dump side: 1 until the command processor has set up the list file, error
// file and message destinations; every message then also goes to the log.
extern int rptnotinit;

// A destination bit above the sixteen of the flag word: the message ends the
// run.  It always reaches the log, and standard error too when no one would
// see it otherwise: standard error is not the terminal the run's console
// writes to, no operator device (other than /dev/null) took the message, and
// the process is neither the remote half of a run nor a service whose
// standard error is its connection.  Fatal errors (log, direct and request
// text together, as in dest::fatal) count as ending the run as well.
inline constexpr int kEndsRun = dest::ends_run;

// kind 1: catalogue message n with the argument vector args (normally
//         msgargs); dump side message 311 takes a single text instead.
// kind 2: system error: message 0 with the text and the error text of errno.
// kind 3: the literal text of n bytes.
void kvlout(int kind, int flags, int location, int newlines, int n, char* const* args);
void kvlout(int kind, int flags, int location, int newlines, int n, const char* text);

// The console writer.  The marks say that standard output (or the front end)
// and the operator message devices already have this message.
void kvlout_screen(const char* text, int length, int newlines, int& stdout_mark, int& devices_mark);

// Up to `count` paths "/dev/<line>" of the terminals where `user` (upper
// case) is logged in, 36 bytes each; count returns how many.
void unametocons(const char* user, char (*list)[36], int& count);

namespace qor {

using OutI32 = layout::Field<std::int32_t>;

// Where one side keeps the fields kvlout uses in its main segment.
struct OutputFlavour {
    const char* log_name;     // "backup.log" or "restore.log"
    bool has_rptnotinit;      // dump side: messages before set-up also go to the log
    bool direct_flag;         // dest::direct asks for direct mode (dump side)
    bool msg311_text;         // message 311 takes a single text (dump side)
    OutI32 list_too, list_fd;
    layout::Text list_host;
    OutI32 errfile_flag, err_fd;
    layout::Text err_host;
    OutI32 list_only, quiet;
    std::size_t odevs, udevs, ousers, uusers;  // {i32 count, 32 x {name 32, i32 host}}
    OutI32 mail_detail_fd, mail_summary_fd;
    OutI32 screen_size;
    std::size_t screen_text;
    OutI32 screen_fill, interactive;
    std::size_t remote_hosts;  // 32 x {host 32, i32 connection}
    OutI32 console_hold, runid_copy;
    layout::Text this_host;
    OutI32 remote_half;
    layout::Text request_text;  // 512 bytes
    // How many processes of the run wait for the console to come free; a
    // release pauses only while one does.
    OutI32 console_waiters{static_cast<std::size_t>(-1)};
};

// The restore side's main segment fields.
const OutputFlavour& restore_output_flavour() noexcept;

// Chosen once at start-up.
void set_output_flavour(const OutputFlavour& f) noexcept;
// Turns every kvlout call of this process into nothing: the device servers,
// whose standard output is their connection, report through replies only.
void kvl_set_output_off(bool off) noexcept;
// The main segment this process writes through (nullptr: none attached).
void kvl_set_segment(std::uint8_t* seg) noexcept;
[[nodiscard]] bool kvl_has_segment() noexcept;
// Whether the run's operator devices and users reach anybody (/dev/null
// alone reaches no one).
[[nodiscard]] bool kvl_operators_reached();

// Console hold of the main segment (0 free, 1 held, 2 run ending).
int kvl_console_hold() noexcept;
void kvl_set_console_hold(int v) noexcept;
// Gives the lock token back when this process holds it.
void kvl_give_token_back();
// How long a process of an ending run waits for the token before it goes on
// without it.
void kvl_set_ending_token_wait(int milliseconds) noexcept;

// A wrong call of a front end (an unknown switch, no device, a switch after
// the device list) ends with one usage line naming `program`, on standard
// error once the run's end message is out.
void kvl_note_wrong_call(std::string_view program);
// A question nobody can answer: its text goes to the log, and to standard
// error unless this process's console has just written it there.
void kvl_say_unanswered(std::string_view question);
void kvl_say_usage();

// Appends one log line: the local time, ": ", the text and the newlines.
void kvl_log_line(std::string_view text, int newlines);
// The same line into another log of the log directory ("volpool.log").
void kvl_log_line_to(std::string_view log_name, std::string_view text, int newlines);
// 0 when the log `log_name` can be written; otherwise the error, with
// `path` the log's name in the install directory's log folder.
[[nodiscard]] int kvl_log_unwritable(std::string_view log_name, std::string& path);

// Short forms: catalogue message n with these arguments (they go into
// msgargs), a system error report, a literal.
void kvl_msg(int flags, int location, int newlines, int n, std::initializer_list<std::string_view> args);
void kvl_syserr(int flags, int location, int newlines, const char* text);
void kvl_text(int flags, int location, int newlines, std::string_view text);

// Opens a message device for writing: only a character device under /dev/
// (no `..`), never through a symbolic link, never created, without waiting.
// The descriptor, or -1.
[[nodiscard]] int open_message_device(const std::string& path);

// Remote status host h of the main segment, and the record of the
// connection this process opened to it.
[[nodiscard]] std::string kvl_remote_host(int h);
void kvl_set_remote_connection(int h, int fd);

// Where users' login records are read (tests point it at a file of their own).
void set_utmp_file(const std::string& path);

// Remote destinations go through these: the remote I/O client and the
// remote status connections by default (tests put their own in).
using RemoteWriteFn = int (*)(int fd, const char* data, std::size_t length);
using RemoteDestFn = bool (*)(int host_index, int code, const char* dest, std::string_view text);
using RemoteConsoleFn = void (*)(std::string_view text);
void set_remote_output(RemoteWriteFn w, RemoteDestFn d, RemoteConsoleFn c) noexcept;

}  // namespace qor
