// One pass over a native restore stream: every record is read and handed to
// the re-creation by its type.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mtload/decoders.h"
#include "mtload/recreate.h"

namespace qor::restore {


// The pass's input with room to give bytes back: a recovery that reads
// ahead to test a candidate gives back what it does not take, so that the
// records found are read again by the pass itself.
class PushBack : public ByteSource {
public:
    explicit PushBack(ByteSource& in) : in_(in) {}
    bool getsome(std::span<std::uint8_t> out) override;
    ListPosition position() const override { return in_.position(); }
    // What follows, while nothing given back stands in front of it.
    Lookahead ahead() override { return back_.empty() && !exhausted_ ? in_.ahead() : Lookahead{}; }
    std::span<const std::uint8_t> take_in_place(std::size_t n) override;
    // Puts bytes in front of what is read next.
    void unread(std::span<const std::uint8_t> bytes);
    // Bytes taken so far, less those given back.
    std::int64_t consumed() const noexcept { return consumed_; }
    bool ended = false;  // the input ran out under a read

private:
    ByteSource& in_;
    std::deque<std::uint8_t> back_;
    std::int64_t consumed_ = 0;
    bool exhausted_ = false;
};

// What a recovery from damaged input is told and keeps.
struct RecoverySettings {
    int on_tapeerror = 0;      // 0 ask the operator, 1 pass over the damage, 2 end the run
    bool pretend = false;      // no bad-data file
    bool nonest = false;       // native candidates are taken without a look-ahead
    std::string bad_dir = ".";  // where bad-data files are made
    std::string bad_prefix;    // their names: prefix, a counter from 1, ".tmp"
    // Asks catalogue question `number` and returns the answer; nullopt
    // when nobody can answer.
    std::function<std::optional<std::string>(int number)> ask;
    // Asks catalogue question `number` with its arguments and returns the
    // answer as given (not folded); nullopt when nobody can answer.
    std::function<std::optional<std::string>(int number, const std::vector<std::string>& args)> ask_text;
    std::string quit_word = "QUIT", continue_word = "RETRY";  // the catalogue's answer words
    std::string yes_word = "YES", no_word = "NO";
};

struct RecoveryState {
    RecoverySettings s;
    Reporter* rep = nullptr;
    int recoveries = 0;
    int bad_files = 0;            // bad-data files made (the counter of their names)
    std::int64_t bad_bytes = 0;   // every byte passed over, all recoveries
    bool quit = false;            // the recovery ended the run at the damage
    bool operator_quit = false;   // ... on the operator's answer
    bool end_pass = false;        // the operator ended the pass after the damage
    std::string last_bad_file;    // the latest bad-data file's name
};

// Where the pass's records come from: a native stream as stored, or the
// records a foreign volume's members stand for (foreign_in.h).  Each
// returns 0, or -1 for a record the pass cannot take.
class RecordReader {
public:
    virtual ~RecordReader() = default;
    virtual int header(ByteSource& in, BlockHeader& h) { return get_blk_hdr(in, h); }
    virtual int status(ByteSource& in, std::int32_t length, EntryStatus& st) { return get_fsb(in, length, st); }
    virtual int name(ByteSource& in, std::int32_t length, std::string& name) { return get_fnb(in, length, name); }
    virtual int data_header(ByteSource& in, std::int32_t length, DataHeaderImage& dh) {
        return get_dhb(in, length, dh);
    }
    virtual int link(ByteSource& in, std::int32_t length, LinkImage& l) { return get_link(in, length, l); }
    virtual int special(ByteSource& in, std::int32_t length, std::uint32_t& device) {
        return get_special(in, length, device);
    }
    virtual int sod(ByteSource& in, std::int32_t length, StartOfDump& sod) { return get_sod(in, length, sod); }
    // The pass met a record it cannot take: reads forward to the next place
    // the stream parses again (the bytes passed over go to a bad-data
    // file).  True when the pass goes on from there.
    virtual bool recover(PushBack& in, Restorer& r, RecoveryState& state);
};

// What the pass has done so far, given after every record it handled.
struct PassProgress {
    std::int32_t record_type = 0, record_length = 0;
    const RestoreCounters* counters = nullptr;
    std::string_view current;  // the entry the pass is at
};

struct PassSettings {
    std::string input_path;    // named when the input ends
    bool record_trace = false;  // show every record's type and length
    bool pretend = false;       // a list-only run
    bool verify = false;        // a verify run: entries go to the compare
    std::string key;            // the -encrypt key text, empty without one
    // The block size the positions of an index count in: a listing
    // through an index names each file where its index puts it.
    std::int32_t index_block = 0;
    // Damaged input is resynchronised (bad-block recovery) when set.
    std::optional<RecoverySettings> recovery;
    // Called after every record handled (the run's live statistics).
    std::function<void(const PassProgress&)> progress;
    // Called once the pass has read a start of dump it may restore (its
    // key, if any, fits).
    std::function<void(const StartOfDump&)> dump_started;
    // Given the text of the index header read before, at each start of dump.
    std::function<void(const std::string&)> index_header_seen;
};

enum class PassEnd {
    end_of_dump,  // the end-of-dump record
    input_ended,  // the reader ended the input
    damaged,      // a damaged record that could not be passed over
    fatal,        // the run must end (a named pipe target that is none)
    wrong_key,    // the backup was enciphered with another key
};

struct PassResult {
    PassEnd end = PassEnd::end_of_dump;
    int bad_records = 0;
    std::int64_t bad_bytes = 0;  // passed over by recoveries
    bool operator_quit = false;  // the operator answered QUIT at damaged input
    bool start_of_dump = false;
    StartOfDump sod;
    std::string index_header;  // text of the last index header record
};

// Catalogue messages of the pass.
inline constexpr int msg_record_trace = 15;
inline constexpr int msg_nothing_restored = 129;
inline constexpr int msg_pretend_done = 130;
inline constexpr int msg_text_record = 268;
inline constexpr int msg_input_ended = 312;
inline constexpr int msg_damaged_record = 3094;

// The key of a start-of-dump record (an AES backup's key record, a
// verifier, or the older scrambled key text) against the run's key.
struct KeyFit {
    bool fits = false;                        // it fits, or the backup was not enciphered
    std::optional<cipher::DataKey> data_key;  // an AES backup's data key
};
[[nodiscard]] KeyFit check_key(const StartOfDump& sod, std::string_view key);

// Reads records until the end of the dump or of the input and finishes the
// pass (open files and directories are completed).
// `records` reads the records (the native stream's own when null).
[[nodiscard]] PassResult run_pass(ByteSource& in, Restorer& r, Reporter& rep, const PassSettings& s,
                                  RecordReader* records = nullptr);

}  // namespace qor::restore
