// One pass over a native restore stream: every record is read and handed to
// the re-creation by its type.
#pragma once

#include <string>

#include "mtload/decoders.h"
#include "mtload/recreate.h"

namespace qor::restore {

struct PassSettings {
    std::string input_path;    // named when the input ends
    bool record_trace = false;  // show every record's type and length
    bool pretend = false;       // a list-only run
    std::string key;            // the -encrypt key text, empty without one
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

// The key field of a start-of-dump record (a verifier, or the older
// scrambled key text) against the run's key; true when it fits or the
// backup was not enciphered.
[[nodiscard]] bool key_fits(const StartOfDump& sod, std::string_view key);

// Reads records until the end of the dump or of the input and finishes the
// pass (open files and directories are completed).
[[nodiscard]] PassResult run_pass(ByteSource& in, Restorer& r, Reporter& rep, const PassSettings& s);

}  // namespace qor::restore
