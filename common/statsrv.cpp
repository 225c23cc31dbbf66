/*
 * Answers commands sent to a run, one at a time. The serving loop takes a text off the queue,
 * splits it into a reply type and words, lets statrequest decide what is wanted, and sends the
 * result without waiting. Side effects happen while deciding: the quit callback runs there, and a
 * premount changes the unit table in the run's segment. Status contents come from the flavour's
 * callbacks. Command words and error texts come from the global catalogue, so start_server has to
 * run before the loop.
 */
#include "common/statsrv.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "common/catalog.h"
#include "common/dates.h"
#include "common/kvlout.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/semlock.h"

namespace qor::statsrv {
namespace {

// Catalogue words of the commands and the premount answers.
constexpr int msg_status_word = 93, msg_quit_word = 94, msg_mount_word = 95, msg_unit_word = 202;
constexpr int msg_units_busy = 3454;
constexpr int kUnitLockWaitMs = 2000;
constexpr int msg_no_device = 203, msg_device_too_long = 204, msg_no_unit = 205, msg_not_unit_word = 206;
// Longest device name the command takes at all, and what the unit table's
// name field holds (its NUL included).
constexpr std::size_t kCommandDeviceMax = 64;
// With the NUL counted, the longest device name accepted is 31 characters, so this is the tighter
// of the two limits.
constexpr std::size_t kUnitNameField = 32;
// Replies larger than this are cut (the queue's usual largest message).
constexpr std::size_t kLargestReply = 8192;

using I32 = layout::Field<std::int32_t>;

// Without an open catalogue this gives an empty text, which leading_part matches with no word.
// Then only the commands spelled out in statrequest are still recognised.
std::string catalogue(int n) { return ::msg ? msgretrievemessage(::msg, n, nullptr, msgargs) : std::string(); }

std::string message_text(int n) {
    std::string t = catalogue(n);
    if (t.empty() || t.back() != '\n') t.push_back('\n');
    return t;
}

// Three digits at most keep the value within 999, so the sum cannot overflow. "007" gives 7; a
// sign or an empty word is refused, and unit is then left as it was.
bool parse_unit(const std::string& w, std::int32_t& unit) {
    if (w.empty() || w.size() > 3) return false;
    std::int32_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    unit = v;
    return true;
}

// The words are the device, then optionally the unit word and a number. All of them are checked
// before the semaphore is taken, so a refused command leaves the table untouched. Every return
// carries a reply, which is why serve has no case for this kind.
Outcome premount(const Flavour& f, const Command& c) {
    Outcome out{Kind::premount, std::nullopt, false};
    if (c.words.empty()) {
        out.reply = message_text(msg_no_device);
        return out;
    }
    const std::string& device = c.words[0];
    // A name the unit table cannot hold whole is refused, not shortened.
    if (device.size() > kCommandDeviceMax || device.size() >= kUnitNameField) {
        out.reply = message_text(msg_device_too_long);
        return out;
    }
    std::int32_t unit = -1;
    if (c.words.size() > 1) {
        const std::string unit_word = upper(c.words[1]);
        if (unit_word.size() < 4) {
            out.reply = message_text(msg_no_unit);
            return out;
        }
        if (!leading_part(unit_word, catalogue(msg_unit_word))) {
            out.reply = message_text(msg_not_unit_word);
            return out;
        }
        // The word count is tested first because words[2] may not exist. Units count from 0, so a
        // table of 32 entries takes 0 to 31.
        if (c.words.size() < 3 || !parse_unit(c.words[2], unit) || unit >= static_cast<std::int32_t>(f.units.count)) {
            out.reply = message_text(msg_no_unit);
            return out;
        }
    }
    // The unit semaphore is also the operator dialogue's: while a volume
    // change waits for its answer it stays taken, and the server must not
    // stand still with it.
    const int lock = lockit_within(f.unit_semaphore, kUnitLockWaitMs);
    if (lock == 1) {
        out.reply = message_text(msg_units_busy);
        return out;
    }
    // Remembered so that the release below is made only for a semaphore this call has taken.
    const bool locked = lock == 0;
    bool stored = false;
    // Without a number the entry at the current count is used: a count of 3 fills entry 3 and,
    // with count_units, becomes 4. A full table leaves unit at -1, which ends in the no-unit
    // message. A numbered unit does not change the count.
    if (unit < 0) {
        const std::int32_t count = f.unit_count.get(f.seg);
        if (count >= 0 && count < static_cast<std::int32_t>(f.units.count)) {
            unit = count;
            if (f.count_units) f.unit_count.set(f.seg, count + 1);
        }
    }
    if (unit >= 0) {
        const auto i = static_cast<std::size_t>(unit);
        if (f.unit_name) f.unit_name(i, device);
        else f.units.field(i, layout::Text{0, kUnitNameField}).set(f.seg, device);
        // The three numbers follow the 32-byte name: unit at 32, volume at 36 and state at 40,
        // which fills the 44-byte entry.
        f.units.field(i, I32{32}).set(f.seg, unit);
        f.units.field(i, I32{36}).set(f.seg, -1);
        f.units.field(i, I32{40}).set(f.seg, bstat::kDrivePremounted);
        stored = true;
    }
    if (locked) unlockit(f.unit_semaphore);
    if (!stored) {
        out.reply = message_text(msg_no_unit);
        return out;
    }
    // A width of 0 means the flavour has no format field; that and an empty field both fall back
    // to the default format.
    std::string fmt = f.date_format.width ? f.date_format.str(f.seg) : std::string();
    if (fmt.empty()) fmt = "%m/%d/%y  %X";
    std::string stamp = kvlstrftime(fmt.c_str(), now32());
    if (stamp.size() > 29) stamp.resize(29);
    out.reply = stamp;
    return out;
}

// A reply that could not be sent is only logged, not tried again, so an asker who does not read
// cannot hold up the server.
void drop_note(long type, NoWaitSend r) {
    if (r == NoWaitSend::sent) return;
    const char* why = r == NoWaitSend::refused ? "refused" : r == NoWaitSend::queue_full ? "dropped, queue full" : "failed";
    kvl_log_line("status server: reply to " + std::to_string(type) + " " + why, 1);
}

void send_text(long type, std::string text) {
    // The cut leaves room for the NUL: a text of 8192 bytes or more becomes 8191 plus the NUL,
    // 8192 in all.
    if (text.size() >= kLargestReply) text.resize(kLargestReply - 1);
    text.push_back('\0');
    drop_note(type, send_reply_nowait(type, text));
}

}  // namespace

bool is_quit_word(std::string_view word) { return leading_part(word, catalogue(msg_quit_word)); }

// The length test comes first, so a word longer than the text does not match on its beginning:
// "STA" matches "STATUS", "STATUSX" does not.
bool leading_part(std::string_view word, std::string_view text) {
    if (word.empty() || word.size() > text.size()) return false;
    return upper(text.substr(0, word.size())) == upper(word);
}

std::optional<Command> parse_command(std::string_view text) {
    std::int32_t pos = 0;
    std::string first;
    if (getarg(text, pos, first) == 0) return std::nullopt;
    // "%i": decimal, 0x hexadecimal or 0 octal, read from the word's start.
    errno = 0;
    char* end = nullptr;
    const long type = std::strtol(first.c_str(), &end, 0);
    // Only a word without leading digits or one out of range is refused; "12ab" gives 12. errno is
    // cleared beforehand because strtol does not reset it, and an old ERANGE would refuse a good
    // number.
    if (end == first.c_str() || errno == ERANGE) return std::nullopt;
    Command c;
    c.reply_type = type;
    if (getarg(text, pos, c.word) == 0) return std::nullopt;
    c.word = upper(c.word);
    std::string w;
    while (getarg(text, pos, w) != 0) c.words.push_back(w);
    return c;
}

// The first match wins, and a single letter can match a catalogue word, so the order of the tests
// decides between words that begin alike. Commands are tried before operator answers: a text
// starting with a command word is taken as that command even while an answer is awaited.
Outcome statrequest(const Flavour& f, const Command& c) {
    if (leading_part(c.word, catalogue(msg_status_word))) return {Kind::status, std::nullopt, false};
    if (f.debug_text && c.word == "DEBUGSTATUS") return {Kind::debug, std::nullopt, false};
    if (c.word == "BINARYSTATUS") return {Kind::binary, std::nullopt, false};
    if (leading_part(c.word, catalogue(msg_quit_word))) {
        if (f.quit) f.quit();
        return {Kind::handled, std::nullopt, false};
    }
    if (leading_part(c.word, catalogue(msg_mount_word))) return premount(f, c);
    if (f.answer_awaited.off && f.answer_awaited.get(f.seg) != 0) return {Kind::handled, std::nullopt, true};
    return {Kind::handled, "Command unknown: " + c.word + "\n", false};
}

void serve(const Flavour& f) {
    for (;;) {
        const std::string text = wait_msg(kStatusCommandType);
        auto cmd = parse_command(text);
        if (!cmd) continue;
        // Checked before statrequest, so a command with a refused reply type can neither stop the
        // run nor change the unit table.
        if (!reply_type_ok(cmd->reply_type)) {
            kvl_log_line("status server: a command with reply type " + std::to_string(cmd->reply_type) + " is refused", 1);
            continue;
        }
        const Outcome out = statrequest(f, *cmd);
        if (out.forward_answer) {
            // The text goes on as received, reply type included, not rebuilt from the parsed
            // words.
            std::string body = text;
            body.push_back('\0');
            drop_note(kOperatorAnswerType, send_nowait(kOperatorAnswerType, body));
            continue;
        }
        if (out.reply) {
            send_text(cmd->reply_type, *out.reply);
            continue;
        }
        switch (out.kind) {
            case Kind::binary: {
                // Zeroed first, so a flavour without a builder sends zeros. The builder fills in
                // host order, so the flip has to come after it. The block goes out at its fixed
                // size, without the NUL that texts get.
                std::uint8_t block[bstat::kSize] = {};
                if (f.status_block) f.status_block(bstat::Block(block, bstat::kSize));
                kvlFlipBstat(bstat::Block(block, bstat::kSize));
                drop_note(cmd->reply_type,
                          send_reply_nowait(cmd->reply_type,
                                            std::string_view(reinterpret_cast<const char*>(block), bstat::kSize)));
                break;
            }
            case Kind::debug:
                // Called without a test because statrequest gives this kind only when debug_text
                // is set.
                send_text(cmd->reply_type, f.debug_text());
                break;
            case Kind::status:
                send_text(cmd->reply_type, f.status_text ? f.status_text() : std::string());
                break;
            default:
                break;
        }
    }
}

namespace {
void set_server_signals(bool dump_side) {
    // A stop sent to the run's terminal or process group is the engine's to
    // act on; SIGTERM keeps its default action, so the server itself can
    // always be stopped, and the run goes on without it.
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGPIPE, SIGILL, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGPROF,
                  SIGVTALRM, SIGXCPU, SIGXFSZ})
        std::signal(s, SIG_IGN);
    if (dump_side) std::signal(SIGTSTP, SIG_IGN);
    // Ignored signals stay ignored across exec, so the defaults are set explicitly, whatever the
    // starting program left behind.
    for (int s : {SIGTERM, SIGBUS, SIGFPE, SIGSEGV, SIGPWR, SIGTTIN, SIGTTOU}) std::signal(s, SIG_DFL);
}
}  // namespace

int start_server(int argc, char** argv, bool dump_side) {
    const char* name = dump_side ? "qordstatus" : "qorlstatus";
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s run-id\n", name);
        return -1;
    }
    set_server_signals(dump_side);
    const int run = std::atoi(argv[1]);
    set_run_side(dump_side ? RunSide::dump : RunSide::restore);
    get_path(kvlDir);
    ::msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    reset_registry();
    set_registry_run(run, false);
    return run;
}

void debug_wait(bool on) {
    if (!on) return;
    std::printf("%s pid is %d\n", run_side() == RunSide::dump ? "qordstatus" : "qorlstatus", static_cast<int>(::getpid()));
    // Flushed so that the pid is seen before the wait, even when stdout is buffered. End of input
    // also ends the wait.
    std::fflush(stdout);
    int ch;
    while ((ch = std::getchar()) != EOF && ch != '\n') {
    }
}

// The argument slots are shared by all messages, so the unused ones are emptied; otherwise a text
// could show arguments of an earlier message. With newlines 0 the next message continues the same
// line.
void TextLines::add(int n, std::initializer_list<std::string_view> args, int newlines) {
    int k = 0;
    for (std::string_view a : args) msgsetarg(k++, a);
    for (; k < qor::catalog::nargs; ++k) msgsetarg(k, "");
    text_ += catalogue(n);
    text_.append(static_cast<std::size_t>(newlines), '\n');
}

std::string ctime_text(std::time_t now) {
    char buf[64] = {};
    if (!ctime_r(&now, buf)) return "\n";
    return buf;
}

// Three columns are a minimum: 7 gives two blanks and the digit, while 1000 keeps all four digits.
std::string col3(std::int32_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%3d", static_cast<int>(n));
    return buf;
}

}  // namespace qor::statsrv
