// The restore engine's switch vocabulary: its table of 104 names and their
// handlers, storing into a load_sm1 image (the run's shared segment, or the
// private copy of the remote load device server).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"

namespace qor::ld {

// One error found while the switches are read; shown only after the banner.
struct DeferredError {
    int kind = 1;              // 1 catalogue message, 2 system error report
    int flags = 0x112e;
    int site = 0;
    int newlines = 1;
    int number = 0;            // catalogue message (1 for a system error report)
    std::vector<std::string> args;
    int saved_errno = 0;
};

class ErrorList {
public:
    void message(int number, int site, std::vector<std::string> args = {});
    void syserr(std::string text, int err, int site);
    const std::vector<DeferredError>& entries() const noexcept { return list_; }
    bool empty() const noexcept { return list_.empty(); }
    std::size_t size() const noexcept { return list_.size(); }
    void clear() noexcept { list_.clear(); }

private:
    std::vector<DeferredError> list_;
};

// Everything one switch processing works on besides the segment itself.
struct SwitchState {
    layout::Bytes seg;                 // load_sm1 image, load_sm1::size bytes
    bool verify = false;               // verify run
    bool listindex = false;            // index listing run
    std::int32_t mainpid = 0;
    std::string dirname;               // target directory
    std::string key;                   // the -encrypt key: kept here only
    bool noKill = false;               // -ignorekill
    bool complexindex = false;         // the index names a directory of indexes
    bool onestep_search = false;
    bool all = true;                   // no template given
    std::string cmd_dumpfile;          // first input device
    int savetape = 0;
    ErrorList errors;

    std::int32_t get(const layout::Field<std::int32_t>& f) const { return f.get(seg.data()); }
    void set(const layout::Field<std::int32_t>& f, std::int32_t v) { f.set(seg.data(), v); }
    int remote_mode() const;
    // A local run that -remotehost hands to another host.
    bool handed_over() const;
};

using Args = std::vector<std::string>;
// (state, position of the first word after the switch, words, the entry's
// pass, the current pass) -> 0 accepted, -1 refused.
using Handler = int (*)(SwitchState&, std::size_t& pos, const Args& argv, int own, int cur);

struct SwitchEntry {
    std::string_view name;
    int pass;
    Handler handler;
};

// The table, sorted by name in byte order.
std::span<const SwitchEntry> restore_switches() noexcept;
// Exact look-up of a switch name without its '-'; nullptr when unknown.
const SwitchEntry* find_restore_switch(std::string_view name) noexcept;

// Stores the run defaults into the segment and the state.
void store_defaults(SwitchState& st, std::string_view this_host, std::string_view cwd);

// Value tables searched by the handlers: {word, code}, sorted by word.
struct Keyword {
    std::string_view word;
    int code;
};
// Binary search; exact compares whole words, otherwise a shorter word
// matches a leading part of a table word.  -1 when not found.
int search_keyword(std::string_view word, std::span<const Keyword> table, bool exact) noexcept;

// Is the host known to the host table?
bool host_known(std::string_view host);

}  // namespace qor::ld
