#include "common/getit.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/dates.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/numbers.h"
#include "common/runctl.h"
#include "common/runqueue.h"

char rstring[1024];
int lrstring = 0;

namespace qor {
namespace {

constexpr int kMsgNobodyToAnswer = 3428;

const AnswerFlavour* fl = nullptr;
std::uint8_t* seg = nullptr;
int question_cause = 0;

std::int32_t field(const AnswerFlavour::I32& f) { return (seg && fl) ? f.get(seg) : 0; }
void set_field(const AnswerFlavour::I32& f, std::int32_t v) {
    if (seg && fl) f.set(seg, v);
}
std::int32_t state_now() { return (fl && fl->get_state) ? fl->get_state() : 0; }
void state_set(std::int32_t s) {
    if (fl && fl->set_state) fl->set_state(s);
}

bool has_job() {
    std::int32_t job = field(fl->menuresponse);
    return fl->job_positive_only ? job > 0 : job != 0;
}

bool use_queue(int mode) {
    if (field(fl->interactive) == 1 && mode == 2) return false;
    return field(fl->odevs_count) > 0 || field(fl->ousers_count) > 0 || has_job();
}

// Whether the person at the run's terminal may answer although the run has
// operator destinations: they reach no one, and no job waits for answers.
bool terminal_may_answer() {
    return field(fl->interactive) == 1 && field(fl->remote_half) != 1 && !has_job() && !kvl_operators_reached();
}

// The same for the remote half of a handed-over run, whose terminal is the
// front end's on the other host: a line asked of it there.
bool front_end_may_answer() {
    return field(fl->interactive) == 1 && field(fl->remote_half) == 1 && !has_job() && !kvl_operators_reached();
}

// Whether no one could answer: the run has no terminal, its operator
// devices reach no one (only /dev/null, users without a terminal here), and
// no job or front end of a remote half waits for its questions.  Such a run
// would wait for ever.
bool nobody_can_answer() {
    if (field(fl->interactive) == 1 || field(fl->remote_half) == 1 || has_job()) return false;
    // Without the message output's segment only the counts tell.
    if (!kvl_has_segment()) return field(fl->odevs_count) == 0 && field(fl->ousers_count) == 0;
    return !kvl_operators_reached();
}

// The question that waits: the request text the monitors show, else the
// text the reminder repeats.
std::string pending_question() {
    std::string q = (seg && fl && fl->request_text.width) ? fl->request_text.str(seg) : std::string();
    if (q.empty()) q.assign(rstring, static_cast<std::size_t>(std::clamp(lrstring, 0, static_cast<int>(sizeof rstring))));
    return q;
}

// The answer of an operator answer message "<reply type> <answer>", whose
// sender gets the time stamp of the answer as its acknowledgement.
std::string answer_of_message(const std::string& text, std::int32_t saved) {
    std::size_t blank = text.find(' ');
    std::string type_text = text.substr(0, blank);
    std::string answer = blank == std::string::npos ? std::string() : text.substr(blank + 1);
    std::string fmt = (seg && fl->dateformat.width) ? fl->dateformat.str(seg) : std::string("%m/%d/%y  %X");
    std::string stamp = kvlstrftime(fmt.c_str(), now32());
    if (stamp.size() > 30) stamp.resize(30);
    state_set(saved);
    char* end = nullptr;
    long type = std::strtol(type_text.c_str(), &end, 10);
    if (end && *end == '\0' && !type_text.empty()) (void)send_reply(type, stamp);
    return answer;
}

std::string from_queue(std::int32_t saved) {
    set_field(fl->answer_awaited, 1);
    std::string text = wait_msg(kOperatorAnswerType);
    set_field(fl->answer_awaited, 0);
    return answer_of_message(text, saved);
}

// An answer that waits on the run queue, if any (the wait is over then).
std::optional<std::string> answer_waiting(std::int32_t saved) {
    auto text = take_msg(kOperatorAnswerType);
    if (!text) return std::nullopt;
    set_field(fl->answer_awaited, 0);
    return answer_of_message(*text, saved);
}

// Set once the run's terminal has ended: it gives no answers any more.
bool terminal_ended = false;

// The first answer from the run's terminal or from the run queue: for an
// interactive run whose operator devices reach no one, so that the person
// at the terminal can answer, and so can the monitors and kvlc.
std::string from_terminal_or_queue(std::int32_t saved) {
    set_field(fl->answer_awaited, 1);
    std::string line;
    for (;;) {
        safe_point();
        if (auto answer = answer_waiting(saved)) return *answer;
        pollfd p{0, POLLIN, 0};
        int r = terminal_ended ? 0 : poll(&p, 1, 100);
        if (terminal_ended) usleep(100000);
        if (r <= 0) continue;
        char c;
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            terminal_ended = true;
            continue;
        }
        if (c == '\n') break;
        if (line.size() < kMaxAnswer) line.push_back(c);
    }
    set_field(fl->answer_awaited, 0);
    state_set(saved);
    return line;
}

std::string from_terminal(std::int32_t saved) {
    std::string line;
    for (;;) {
        char c;
        ssize_t r = read(0, &c, 1);
        if (r < 0 && errno == EINTR) {
            safe_point();
            continue;
        }
        if (r < 0 && errno == EIO) {
            kvl_text(dest::release_console, 1, 0, "");
            kvl_msg(dest::operator_error, 351, 1, 209, {"console"});
            state_set(1);
            end_run(-1);
        }
        if (r <= 0 || c == '\n') break;
        if (line.size() < kMaxAnswer) line.push_back(c);
    }
    state_set(saved);
    return line;
}

std::string front_end_line();

// Set while a line asked of the front end has not come.  The front end
// gives a line up as soon as the run sends it anything else, which any
// process of the run may do meanwhile: the asker asks again every few
// seconds while it waits, and the reminder, which shows the question there
// again, asks again behind itself.
bool front_end_asked = false;
constexpr int kAskAgainMs = 2000;
constexpr int kFrontEndPollMs = 100;

bool send_ask_word() {
    unsigned char w[4];
    layout::put_bei32(w, 7);
    return writen(0, w, 4) == 4;
}

// Asks the front end for a line of its terminal (console request 7).  A
// line that came after its question was answered from the run queue is
// stale: it is read and dropped first.
void ask_front_end() {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) (void)front_end_line();
    if (!send_ask_word()) {
        int e = errno ? errno : EPIPE;
        state_set(1);
        end_run(e);
    }
    front_end_asked = true;
}

// The front end's line, once it has come.
std::string front_end_line() {
    unsigned char w[4];
    std::string answer;
    if (readn(0, w, 4) == 4) {
        std::int32_t len = layout::get_bei32(w);
        // Only what the answer area holds is kept; the rest is read and dropped.
        char buf[256];
        while (len > 0) {
            std::int32_t n = len < 256 ? len : 256;
            if (readn(0, buf, n) != n) break;
            std::size_t room = kMaxAnswer - std::min(answer.size(), kMaxAnswer);
            answer.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
            len -= n;
        }
    }
    front_end_asked = false;
    if (auto nul = answer.find('\0'); nul != std::string::npos) answer.resize(nul);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// Waits a moment for the front end's line: true once it is there to be
// read.  The line is asked for again when it has been waited for a while.
bool front_end_line_came(int& waited_ms) {
    pollfd p{0, POLLIN, 0};
    if (poll(&p, 1, kFrontEndPollMs) > 0) return true;
    if ((waited_ms += kFrontEndPollMs) >= kAskAgainMs) {
        waited_ms = 0;
        // A connection that failed shows as the line's end.
        (void)send_ask_word();
    }
    return false;
}

std::string from_front_end(std::int32_t saved) {
    ask_front_end();
    for (int waited = 0; !front_end_line_came(waited);) safe_point();
    std::string answer = front_end_line();
    state_set(saved);
    return answer;
}

// The first answer from the front end's terminal or from the run queue
// (the monitors and kvlc).  A line the front end was asked for and that
// the queue's answer made unneeded is given up: the front end stops
// reading its terminal as soon as this run sends it anything else.
std::string from_front_end_or_queue(std::int32_t saved) {
    set_field(fl->answer_awaited, 1);
    ask_front_end();
    for (int waited = 0;;) {
        safe_point();
        if (auto answer = answer_waiting(saved)) {
            front_end_asked = false;
            return *answer;
        }
        if (front_end_line_came(waited)) break;
    }
    std::string answer = front_end_line();
    set_field(fl->answer_awaited, 0);
    state_set(saved);
    return answer;
}

}  // namespace

YesNo yes_or_no(std::string_view answer, std::string_view yes_word, std::string_view no_word) {
    std::string a(answer);
    for (char& c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto fits = [&](std::string_view word) {
        std::string w(word.substr(0, std::min(word.size(), a.size())));
        for (char& c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return !a.empty() && a.size() <= word.size() && w == a;
    };
    if (fits(no_word)) return YesNo::no;
    if (fits(yes_word)) return YesNo::yes;
    return YesNo::neither;
}

void set_answer_flavour(const AnswerFlavour& f, std::uint8_t* s) noexcept {
    fl = &f;
    seg = s;
}

void set_question_cause(int err) noexcept { question_cause = err > 0 ? err : 0; }

}  // namespace qor

std::vector<std::string> split_answer(std::string_view answer, std::size_t max_words) {
    std::vector<std::string> words;
    std::size_t i = 0;
    auto sep = [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 33 || u > 127;
    };
    while (i < answer.size() && words.size() < max_words) {
        while (i < answer.size() && sep(answer[i])) ++i;
        std::size_t j = i;
        while (j < answer.size() && !sep(answer[j])) ++j;
        if (j > i) words.emplace_back(answer.substr(i, j - i));
        i = j;
    }
    return words;
}

void getit(int mode, std::string& answer, std::vector<std::string>& words, std::size_t max_words,
           std::int32_t state) {
    using namespace qor;
    const std::int32_t saved = state_now();
    if (fl && nobody_can_answer()) {
        kvl_say_unanswered(pending_question());
        kvl_msg(dest::operator_error | kEndsRun, 351, 1, kMsgNobodyToAnswer, {});
        state_set(1);
        end_run(question_cause > 0 ? question_cause : -1);
    }
    for (;;) {
        state_set(state);
        if (fl && use_queue(mode) && terminal_may_answer()) answer = from_terminal_or_queue(saved);
        else if (fl && use_queue(mode) && front_end_may_answer()) answer = from_front_end_or_queue(saved);
        else if (fl && use_queue(mode)) answer = from_queue(saved);
        else if (fl && field(fl->remote_half) == 1) answer = from_front_end(saved);
        else answer = from_terminal(saved);
        if (answer.size() > kMaxAnswer) answer.resize(kMaxAnswer);
        if (!answer.empty()) break;
        kvl_msg(dest::question, 334, 1, 115, {});
    }
    question_cause = 0;
    words = split_answer(answer, max_words);
    if (mode == 1 && !words.empty()) words[0] = upper(words[0]);
    state_set(saved);
    if (seg && fl && fl->request_text.width) fl->request_text.set(seg, "");
}

void remind() {
    using namespace qor;
    kvl_text(dest::operators, 174, 0, std::string_view(rstring, static_cast<std::size_t>(std::max(0, lrstring))));
    // A connection that failed ends the wait for the line by itself.
    if (front_end_asked) (void)send_ask_word();
    if (fl && fl->rearm_reminder) {
        std::int32_t delay = field(fl->promptdelay);
        alarm(static_cast<unsigned>(delay > 0 ? delay : 120));
    }
}
