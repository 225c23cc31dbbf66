// Operator questions: reading the operator's answer (from the run queue, the
// terminal, or the front end of a remote half) and the reminder that repeats
// a pending question.  One implementation for both sides of the system; the
// side's main segment fields and its run-state hook come from its flavour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"

// The pending question shown again by remind(), and its length.
extern char rstring[1024];
extern int lrstring;

namespace qor {

struct AnswerFlavour {
    using I32 = layout::Field<std::int32_t>;
    I32 interactive{0}, remote_half{0}, odevs_count{0}, ousers_count{0}, menuresponse{0}, answer_awaited{0};
    layout::Text dateformat{0, 0}, request_text{0, 0};
    // The restore side counts a job record only when its number is above 0
    // (a bare -menuresponse leaves -1); the dump side counts any non-zero.
    bool job_positive_only = false;
    // The dump side's reminder arms the next alarm itself.
    bool rearm_reminder = true;
    I32 promptdelay{0};
    std::int32_t (*get_state)() = nullptr;
    void (*set_state)(std::int32_t) = nullptr;
};

// Chosen once at start-up, with the main segment the fields are read from.
void set_answer_flavour(const AnswerFlavour& f, std::uint8_t* seg) noexcept;

// The system error that makes the coming question necessary (a volume that
// could not be opened): a question no one can answer then ends the run with
// that error's number, not as a run that merely could not go on.  An answer
// clears it; so does 0.
void set_question_cause(int err) noexcept;

// The longest answer kept.
inline constexpr std::size_t kMaxAnswer = 255;

// An operator's answer to a yes-or-no question against the catalogue's yes
// and no words: the answer (folded to upper case) is compared with as many
// of their first characters as it has; the no word wins when both fit.
enum class YesNo { yes, no, neither };
[[nodiscard]] YesNo yes_or_no(std::string_view answer, std::string_view yes_word, std::string_view no_word);

}  // namespace qor

// Reads one answer that is not empty into `answer` (at most 255 characters)
// and splits it into at most `max_words` words.  mode 1 turns the first word
// to upper case; mode 2 reads the terminal of an interactive run even when
// operator destinations are set.  `state` is the run state shown while the
// answer is awaited.
void getit(int mode, std::string& answer, std::vector<std::string>& words, std::size_t max_words,
           std::int32_t state);

// Splits an answer: every byte below 33 or above 127 separates words.
std::vector<std::string> split_answer(std::string_view answer, std::size_t max_words);

// The alarm work: shows the pending question again.
void remind();
