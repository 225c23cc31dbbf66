// The restore build of the engines' switch handlers: where the restore run's
// main segment keeps each switch field, the settings only the restore engine
// has, and the state one switch processing works on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout.h"
#include "engine/switches.h"
#include "engine/templates.h"

namespace qor::ld {

using Args = sw::Args;

// The restore run's main segment as the shared handlers see it.
const sw::FieldMap& restore_fields();

// The handlers of the restore-only settings, sorted by name.
std::span<const sw::SwitchEntry> restore_settings() noexcept;

// Everything one switch processing works on besides the segment itself.
struct SwitchState {
    layout::Bytes seg;                 // load_sm1 image, load_sm1::size bytes
    bool verify = false;               // verify run
    bool listindex = false;            // index listing run
    std::int32_t mainpid = 0;
    std::string dirname;               // target directory
    std::string key;                   // the -encrypt key: kept here only
    bool no_kill = false;              // -ignorekill
    bool apply_signals = false;        // -ignorekill changes this process's signals
    bool complexindex = false;         // the index names a directory of indexes
    bool onestep_search = false;
    bool all = true;                   // no template given
    qor::dump::Templates selection;    // the parsed include and exclude templates
    std::string cmd_dumpfile;          // first input device
    std::size_t device_index = 0;      // position of the device list argument
    std::vector<std::size_t> not_handed_over;  // argv positions a hand-over leaves out
    int savetape = 0;
    sw::ErrorQueue errors;

    // A handler context bound to this state and the restore table.
    sw::SwitchContext context();
    // Takes back what the handlers changed in the context.
    void take_back(const sw::SwitchContext& c) {
        no_kill = no_kill || c.no_kill;
        not_handed_over = c.not_handed_over;
    }

    std::int32_t get(const layout::Field<std::int32_t>& f) const { return f.get(seg.data()); }
    void set(const layout::Field<std::int32_t>& f, std::int32_t v) { f.set(seg.data(), v); }
    int remote_mode() const;
    // A local run that -remotehost hands to another host.
    bool handed_over() const;
};

// The restore engine's index-line check: splits [host:]path into the
// segment; 0 fine, 1 unknown host, 2 missing or neither a file nor a
// directory.  A directory of indexes sets complexindex.
int idx_cmd_lne(SwitchState& st, const std::string& word, std::string& host, std::string& path);

// Stores the run defaults into the segment and the state.
void store_defaults(SwitchState& st, std::string_view this_host, std::string_view cwd);

}  // namespace qor::ld
