/*
 * Records a status number in a script's database record. set_script_status parses both numbers,
 * opens the database, fetches the record by script number, changes the status in the buffer and
 * writes the buffer back under the same key. The fetch and the write each go through with_retries.
 * Each kind of failure is logged and has its own exit status, and the connection is closed on
 * every path after a successful open.
 */
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "char/defs/reclayouts.h"
#include "char/tools/tools.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/paths.h"
#include "db/client.h"
#include "db/protocol.h"
#include "db/records_search.h"

namespace qor::tools {
namespace {

namespace sr = qor::defs::scriptrec;

constexpr int kAttempts = 31;

void log(const std::string& text) { kvl_log_line_to("schedule.log", text, 1); }

int usage(const std::vector<std::string>& args) {
    const std::string me = args.empty() ? "kvlsetstatus" : args[0];
    log("Invalid arguments to " + me + ", Syntax is:");
    log(me + " <scriptnum> <status>");
    std::string got = "string gotten was: ";
    for (std::size_t i = 1; i < args.size(); ++i) got += " " + args[i];
    log(got);
    return kStatusUsage;
}

// Runs `attempt` until it gives 0, at most kAttempts times, pausing between
// tries (a record locked by another client is freed in time).
template <class F>
int with_retries(F attempt, int pause_ms) {
    // Any nonzero result is retried, not only a lock, and the last one is returned. The 31 tries
    // have 30 pauses between them, so at 1000 ms a lasting failure takes at least 30 seconds.
    int icc = 0;
    for (int i = 0; i < kAttempts; ++i) {
        if ((icc = attempt()) == 0) return 0;
        if (i + 1 < kAttempts) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return icc;
}

}  // namespace

std::optional<std::int32_t> decimal_word(std::string_view word) {
    if (word.empty()) return std::nullopt;
    // A string_view need not end in a zero byte, which strtol relies on, hence the copy.
    const std::string w(word);
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(w.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

int set_script_status(const std::vector<std::string>& args, int pause_ms) {
    get_path(kvlDir);
    // With three words present, args[0] to args[2] can be read below; usage itself copes with an
    // empty vector.
    if (args.size() != 3) return usage(args);
    // A word that is not a number would quietly name script 0 or status 0.
    const auto script = decimal_word(args[1]), status = decimal_word(args[2]);
    if (!script || !status) return usage(args);
    const std::string& me = args[0];
    const std::string path = kvlDirPath("db");

    int sock = -1;
    if (int icc = kvldb_open_database(path.c_str(), &sock); icc != 0) {
        log("Unable to open database " + path + " in " + me + ".  Error is " + std::to_string(icc));
        return kStatusNoDatabase;
    }
    std::uint8_t key[4];
    layout::put_i32(key, *script);
    std::vector<std::uint8_t> rec(sr::kSize);
    // The fetch must succeed before the write: rec starts as zeros and is sent back whole, so
    // writing it unfilled would wipe the record's other fields.
    int icc = with_retries([&] { return db::first_record(sock, sr::kType, sr::kVersion, sr::kIndex, key, true, rec); },
                           pause_ms);
    if (icc != 0) {
        log("Unable to get script record with id " + std::to_string(*script) + " in " + me + ".  Error is " +
            std::to_string(icc));
        kvldb_close(sock);
        return kStatusNoRecord;
    }
    sr::status.set(rec.data(), *status);
    // The same four key bytes serve the fetch and the write, so the record changed is looked up by
    // the same script number.
    icc = with_retries(
        [&] {
            return kvldb_modify_record(sock, sr::kType, sr::kVersion, sr::kIndex, key, 4, rec.data(),
                                       static_cast<int>(rec.size()));
        },
        pause_ms);
    if (icc != 0) {
        log("Unable to modify script record with id " + std::to_string(*script) + " in " + me + ".  Error is " +
            std::to_string(icc));
        kvldb_close(sock);
        return kStatusNotWritten;
    }
    kvldb_close(sock);
    return kStatusDone;
}

}  // namespace qor::tools
