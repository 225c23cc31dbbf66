// Bad-block recovery: where the dispatch loop meets a record it cannot
// take, the operator is told (and asked, unless the run answers for
// itself), then the input is read forward to the next place from which the
// stream parses again.  Every byte passed over is kept in a bad-data file.
// A candidate is tested by reading past it; what was read is given back to
// the input, so that the records found are read again by the loop itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mtload/dispatch.h"
#include "mtload/safe_tree.h"

namespace qor::restore {

// Catalogue messages of the recovery.
inline constexpr int msg_bad_data_in = 111;
inline constexpr int msg_bad_question = 112;
inline constexpr int msg_bad_offset = 113;
inline constexpr int msg_bad_skipped_auto = 114;
inline constexpr int msg_answer_needed = 115;
inline constexpr int msg_looking_next = 116;
inline constexpr int msg_bad_kept = 118;
inline constexpr int msg_bad_passed = 119;
inline constexpr int msg_bad_question_member = 208;
inline constexpr int msg_word_quit = 94, msg_word_continue = 100;
inline constexpr int msg_path_missing = 122;
inline constexpr int msg_path_question = 139;
inline constexpr int msg_path_kept = 140;
inline constexpr int msg_path_answer = 141;
inline constexpr int msg_path_ask = 142;

// The bad-data file of one recovery: created exclusively, written through
// a buffer of 2,050 bytes; a piece that does not fit is written whole.
class BadFile {
public:
    BadFile(RecoveryState& state, bool keep);
    ~BadFile();
    BadFile(const BadFile&) = delete;
    BadFile& operator=(const BadFile&) = delete;
    void add(std::span<const std::uint8_t> bytes);
    // Flushes and closes; the file's name ("" when none was made).
    std::string close();
    std::int64_t count() const noexcept { return count_; }

    static constexpr std::size_t buffer_size = 2050;

private:
    void flush();
    RecoveryState& state_;
    Fd fd_;
    std::string name_;
    std::vector<std::uint8_t> buf_;
    std::int64_t count_ = 0;
    bool failed_ = false;
};

// The opening every recovery shares: says where the damage is and asks how
// to go on.  False when the run is to end.  `question` is the catalogue
// question for the operator.
[[nodiscard]] bool recovery_opening(RecoveryState& state, const std::string& current, int question);

// After damaged input in a stream whose names are relative to the
// directory they are in, that directory is not known: the names found next
// go on in the directory open now, or in one the operator names below the
// target, or the pass ends there.
enum class PathChoice { go_on, end_pass, stop };
[[nodiscard]] PathChoice choose_directory(RecoveryState& state, Restorer& r, const std::string& name);

// Tests a native candidate at the input's position: a file status record,
// a name record and (unless `nonest`) a run of plausible records behind
// them.  Every byte read is appended to `taken`.  The candidate's name
// through `name`.
[[nodiscard]] bool native_candidate(PushBack& in, std::vector<std::uint8_t>& taken, bool nonest, std::string& name);

}  // namespace qor::restore
