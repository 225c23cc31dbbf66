// The status server of a run (qordstatus on the dump side, qorlstatus on the
// restore side): it takes status command messages off the run's queue and
// answers them on the asker's reply type, so that nobody has to interrupt
// the engine to learn how the run stands.  One implementation; the side's
// main segment fields and its status builders come from its flavour.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "common/bstat.h"
#include "common/layout.h"

namespace qor::statsrv {

// What the command word asked for.
enum class Kind { status = 1, premount = 2, binary = 5, debug = 6, handled = 0 };

// One status command message: the asker's reply type (any form "%i" reads)
// and the words after it.
struct Command {
    long reply_type = 0;
    std::string word;                // upper-cased
    std::vector<std::string> words;  // the words after the command word, as sent
};
// Nothing when the text holds no reply type or no command word.
[[nodiscard]] std::optional<Command> parse_command(std::string_view text);

// Whether `word` (upper case) is a leading part of `text` (compared in upper
// case); an empty word never is.
[[nodiscard]] bool leading_part(std::string_view word, std::string_view text);
// Whether `word` asks a run to quit (a leading part of the catalogue's word).
[[nodiscard]] bool is_quit_word(std::string_view word);

struct Flavour {
    bool dump_side = true;
    std::uint8_t* seg = nullptr;                 // the run's main segment
    layout::Field<std::int32_t> unit_count{0};   // unit table: entry count
    layout::Table units{0, 44, 32};              // {name 32, unit, volume, state}
    int unit_semaphore = 4;
    bool count_units = true;                     // a unit without a number raises the count
    layout::Field<std::int32_t> answer_awaited{0};
    layout::Text date_format{0, 0};
    std::function<std::string()> status_text;
    std::function<void(bstat::Block)> status_block;   // host order
    std::function<std::string()> debug_text;          // empty: no debug status on this side
    std::function<void()> quit;                       // stops the run
    std::function<void(std::size_t, std::string_view)> unit_name;  // writes an entry's name
};

// The answer to one command: the kind, and a text to send at once (the
// premount answer, an error text or "Command unknown: ...").
struct Outcome {
    Kind kind = Kind::handled;
    std::optional<std::string> reply;
    bool forward_answer = false;  // the whole text goes on as an operator answer
};
// Decides one command; the unit table change of a premount is made here.
[[nodiscard]] Outcome statrequest(const Flavour& f, const Command& c);

// Serves the run's queue until the queue goes or the quit command comes.
// Replies are sent without waiting and dropped when the queue is full, and
// only to reply types an asker may use.
[[noreturn]] void serve(const Flavour& f);

// The start of a status server program: its signals (what would stop it
// is ignored, SIGTERM ends it), the run side and its output, the install
// directory, the command catalogue and the run's registry.  The run id, or
// -1 (after a usage line) without one.
[[nodiscard]] int start_server(int argc, char** argv, bool dump_side);
// With the run's debug-status switch: shows the pid and waits for a line.
void debug_wait(bool on);

// The lines of a status text: catalogue message n of `msg` with its
// arguments, followed by `newlines` newlines.
class TextLines {
public:
    void add(int n, std::initializer_list<std::string_view> args, int newlines = 1);
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// The current local time in the 24-character calendar form with its newline.
[[nodiscard]] std::string ctime_text(std::time_t now);
// A number right-aligned in three columns ("%3i").
[[nodiscard]] std::string col3(std::int32_t n);

}  // namespace qor::statsrv
