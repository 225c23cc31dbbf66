// engine/: the engines' shared library, on a floor below both engines: the
// switch table and its handlers, the field maps of the runs' segments and
// the restore run's segment layout, templates and filters, the command-line
// words both engines read, the pool and volume records and the rules for
// taking a volume, job deletion, the stacker hooks and the tape-file
// helpers.  It may include common/ and db/, never an engine (mtdump/,
// mtload/) nor the screens (char/).
//
// The engine switch table and its handlers, one source for both engines.
//
// A handler reads its value words from the argument vector and stores the
// result into the segment it is given, through a field map: the dump build
// fills the dump run's main segment, the restore build the restore run's.
// The differences between the builds live in the handlers, keyed by
// `Build`, never in globals of one engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cipher.h"
#include "common/dest.h"
#include "common/layout.h"
#include "engine/fieldmap.h"
#include "engine/report.h"

namespace qor::sw {

enum class Build { dump, restore };

// Errors found while the switches are read, shown once output is set up.
struct QueuedError {
    int kind = 1;  // 1 catalogue message, 2 system error report
    int destinations = dest::operator_error;
    int site = 0;
    int newlines = 1;
    int number = 0;  // catalogue number (kind 1), 1 for kind 2
    std::vector<std::string> args;  // each cut to 1023 characters
    int err = 0;                    // errno when queued
};

class ErrorQueue : public qor::dump::Reporter {
public:
    void message(int site, int number, const std::vector<std::string>& args) override;
    void syserr(int site, int err, std::string_view text) override;
    void syserr(int site, std::string_view text);  // with the current errno
    std::vector<QueuedError> items;
};

// A switch, value or run kind whose feature is not built yet stops the run
// before anything is written, with one message naming it.
inline constexpr int kMsgNotAvailableYet = 1420;
inline constexpr int kSiteNotAvailableYet = 1420;
inline void refuse_unbuilt(ErrorQueue& q, std::string what) {
    q.message(kSiteNotAvailableYet, kMsgNotAvailableYet, {std::move(what)});
}
// What a refused run says: after a refused switch (the first `refused_at`
// items are the switches' own) nothing later checks adds; and a run refused
// for what is not built says that alone, every other complaint goes.
void settle_refusals(ErrorQueue& q, std::size_t refused_at);

// Whether the local agent `rqorio`, which a hand-over to another host
// executes, is installed; without it the run stops with kMsgNoAgent.
[[nodiscard]] bool agent_installed(const std::string& install_dir);
inline constexpr int kMsgNoAgent = 3865;
inline constexpr int kSiteHandOver = 355, kSiteHandOverRestore = 299;

struct SwitchContext {
    Build build = Build::dump;
    qor::layout::Bytes seg;
    const FieldMap* f = nullptr;
    ErrorQueue* errors = nullptr;
    std::int32_t mainpid = 0;
    bool verify = false, listindex = false;  // restore engine run kinds
    bool no_kill = false;                    // -ignorekill was given
    // Positions of the command line a run handed to another host does not
    // pass on: the switch naming that host (the run goes there already) and
    // the start directory's, which the hand-over names itself.
    std::vector<std::size_t> not_handed_over;
    bool apply_signals = true;               // -ignorekill changes this process's signals
    // A switch was refused: nothing after it is read, nor are devices or
    // templates taken.
    bool refused = false;
    std::string* dirname = nullptr;          // the restore engine's target directory
    std::string* key = nullptr;              // the -encrypt key of a build that keeps it out of its segment
    // The restore engine's index-line parser: 0 fine, 1 unknown host, 2 the
    // index path is missing or neither file nor directory.
    std::function<int(const std::string& word, std::string& host, std::string& path)> idx_cmd_lne;

    // Field access; a field the build lacks is a fault of the caller and is
    // reported, never written past.  Every such use, read or write, is
    // counted: a handler that needs a field its build's map lacks.
    mutable int absent_uses = 0;
    std::int32_t get(I32 fld) const;
    void set(I32 fld, std::int32_t v);
    std::string text(Text fld) const;
    void set(Text fld, std::string_view v);
    void set(F64 fld, double v);
    bool has(I32 fld) const { return fld.off != absent; }
    bool has(Text fld) const { return fld.off != absent; }
    bool remote_device_server() const { return has(f->remote_half) && get(f->remote_half) == 2; }
};

using Args = std::vector<std::string>;
using Handler = int (*)(SwitchContext& ctx, std::size_t& index, Args& argv, int passflag, int pass);

struct SwitchEntry {
    const char* name;
    int pass;
    Handler handler;
};

// The build's switch table, sorted by the byte values of the names (the
// final null entry is not part of the span).
[[nodiscard]] std::span<const SwitchEntry> switch_table(Build b);
[[nodiscard]] const SwitchEntry* cmd_search(std::span<const SwitchEntry> table, std::string_view name);

// A switch of `table` among the words after the device list (a wrong call,
// refused with the switch named); false when there is none.
inline constexpr int kMsgSwitchAfterDevices = 4602;
[[nodiscard]] bool refuse_switch_after_devices(std::span<const SwitchEntry> table, std::span<const std::string> words,
                                               ErrorQueue& q);
// Whether the queue holds a wrong call: a refused switch or no device.
[[nodiscard]] bool wrong_call(const ErrorQueue& q) noexcept;

// The handlers of the settings that only the restore engine has (its table
// names them; the restore engine supplies them at start-up, sorted by name).
void set_restore_settings(std::span<const SwitchEntry> table) noexcept;

// The two command-line passes over argv (argv[0] the program name): unknown
// or refused switches queue message 45 and end their pass; with `tapecopy`
// any switch queues message 273.  Returns where the second pass stopped.
std::size_t switch_passes(SwitchContext& ctx, std::span<const SwitchEntry> table, Args& argv, bool tapecopy = false);

struct Keyword {
    const char* name;
    int code;
};

// The -encrypt kinds as the main segment's encryption field holds them.
enum EncryptKind : int { encrypt_none = 0, encrypt_native = 1, encrypt_des = 2, encrypt_aes = 3 };

namespace kw {
extern const std::vector<Keyword> compress, dateformat, devtype, encryption, filesys, relation, links, report,
    skipfile, tapeformat, collision, revision, scope, shiftcase;
}

[[nodiscard]] int my_strncmp(std::string_view a, std::string_view b, std::size_t n) noexcept;
[[nodiscard]] int my_strcmp(std::string_view word, std::string_view key) noexcept;
[[nodiscard]] int search_para(std::string_view word, const std::vector<Keyword>& table, bool exact) noexcept;

// Decimal with an optional sign, up to the first non-digit; 0 without digits.
[[nodiscard]] std::int32_t number_of(std::string_view word) noexcept;

// "<date>" and "<time>" expanded, any other "<...>" group dropped; -1 for a
// `<` without a closing `>`.
[[nodiscard]] int kvlexpandpath(std::string& path);

using cipher::my_encrypt;

void lower(std::string& text) noexcept;

// True when the host table knows the name.
[[nodiscard]] bool host_known(const std::string& host);

// Message destinations and mail lists (the lists live in the segment).
[[nodiscard]] int set_message_dev(SwitchContext& ctx, std::string_view text, std::size_t list);
void set_message_user(SwitchContext& ctx, std::string_view text, std::size_t list);

// Switch files: `.qorvanerc` in the install directory, then in $HOME; one
// that cannot be read is skipped.
[[nodiscard]] int get_config(std::FILE* f, SwitchContext& ctx);
[[nodiscard]] int process_config(SwitchContext& ctx, const std::string& install_dir);

// Site numbers of the handler's own messages differ between the builds.
struct Sites {
    int errorfile_host, listfile_host, index_host, filerange, olmrobot;
};
[[nodiscard]] Sites sites_of(Build b) noexcept;

}  // namespace qor::sw
