// Destination words of the message output (kvlout): one bit per place a
// message can go, and the combinations the programs use.  The values are the
// flag words callers have always passed; peers and tools that pass a word
// through (the front ends' report destination, the remote status helpers)
// rely on them.
#pragma once

namespace dest {

// One bit each.
inline constexpr int flush = 0x0001;                 // write out the screen buffer at the end (not with direct)
inline constexpr int mail_summary = 0x0002;          // the summary mail text, when open
inline constexpr int mail_detail = 0x0004;           // the detail mail text, when open
inline constexpr int list = 0x0008;                  // the list file, when in use
inline constexpr int operators = 0x0010;             // the operator message devices and users
inline constexpr int console = 0x0020;               // the run's console, always
inline constexpr int stdout_only = 0x0040;           // standard output and nothing else
inline constexpr int interactive_console = 0x0080;   // the console of an interactive run, unless quiet or list-only
inline constexpr int error_file = 0x0100;            // the error file, when in use
inline constexpr int take_console = 0x0200;          // take the token, write out the buffer, hold the console; direct
inline constexpr int release_console = 0x0400;       // at the end: clear the hold and pause
inline constexpr int console_unless_quiet = 0x0800;  // the console unless the run is quiet
inline constexpr int request_text = 0x1000;          // the operator request text the monitors show
inline constexpr int direct = 0x2000;                // write at once instead of through the screen buffer
inline constexpr int log = 0x4000;                   // a line in the log file
// Above the sixteen bits of the word: the message ends the run.
inline constexpr int ends_run = 0x10000;
// Also above them: the text is a line of a listing (names, places, index
// headers), which a run without a terminal writes to standard output; every
// other console text of such a run goes to standard error.
inline constexpr int listing = 0x20000;

// What a fatal error carries besides its places: log, direct and request
// text together count as ending the run.
inline constexpr int fatal_marks = log | direct | request_text;

// Console, list and detail mail: where a run's ordinary text goes.
inline constexpr int shown = console | list | mail_detail;

// Ordinary errors and notices.
inline constexpr int notice = shown | mail_summary | error_file;
// Errors the operator must see in the request text.
inline constexpr int operator_error = notice | request_text;
// Text that takes the console (a volume change, a question's lead-in).
inline constexpr int held_notice = take_console | shown;
// Questions to the operator.
inline constexpr int question = held_notice | request_text;
// Fatal errors.
inline constexpr int fatal = fatal_marks | shown;
// Reports and statistics: the console unless quiet, list and both mails.
inline constexpr int report = console_unless_quiet | list | mail_detail | mail_summary;
inline constexpr int report_flush = report | flush;
// A report the operator must see in the request text.
inline constexpr int operator_report = report_flush | request_text;
// Progress of an interactive run.
inline constexpr int interactive_report = interactive_console | list | mail_detail;

static_assert(notice == 0x12e);
static_assert(operator_error == 0x112e);
static_assert(held_notice == 0x22c);
static_assert(question == 0x122c);
static_assert(fatal == 0x702c);
static_assert(report == 0x80e);
static_assert(report_flush == 0x80f);
static_assert(operator_report == 0x180f);
static_assert(interactive_report == 0x8c);
static_assert(fatal_marks == 0x7000);

}  // namespace dest
