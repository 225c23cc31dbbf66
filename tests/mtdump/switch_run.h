// Runs the dump command processor on a private main segment, with its own
// install directory and HOME, and removes what the run leaves in /tmp.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "mtdump/command.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/tree.h"

namespace qortest {

struct Parsed {
    int status = 0;
    std::vector<std::uint8_t> sm1 = std::vector<std::uint8_t>(qor::sm1f::kRunSize, 0);
    qor::dump::Command cmd;
    std::int32_t i(qor::sm1f::I32 f) const { return f.get(sm1.data()); }
    double d(qor::sm1f::F64 f) const { return f.get(sm1.data()); }
    std::string t(qor::layout::Text f) const { return f.str(sm1.data()); }
    std::vector<int> numbers() const {  // catalogue numbers reported, in order (1 for a system error)
        std::vector<int> out;
        for (auto& e : cmd.reported) out.push_back(e.kind == 1 ? e.number : 1);
        return out;
    }
};

struct ParseOptions {
    std::string rc;            // the $HOME/.qorvanerc
    bool tapecopy = false;
    std::int32_t remote_half = 0;
    std::int32_t interactive = 1;
    bool refuse_unbuilt = false;  // the parse alone, as the switch tables read it
};

// The catalogues and log of one install directory for every parse.
inline const InstallDir& parse_install() {
    static InstallDir inst;
    static bool loaded = [] {
        msg = msggetmessages(1, (inst / "cmd_switch").c_str());
        std::snprintf(kvlDir, sizeof kvlDir, "%s", inst.path().c_str());
        qor::set_output_flavour(qor::dump::dump_output_flavour());
        return true;
    }();
    (void)loaded;
    return inst;
}

inline Parsed parse_args(std::vector<std::string> args, const ParseOptions& o = {}) {
    const InstallDir& inst = parse_install();
    TempDir home("qorhome");
    if (!o.rc.empty()) write_file(home / ".qorvanerc", o.rc);
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    Parsed p;
    p.cmd.argv = {o.tapecopy ? "qorcopy" : "qorbackup"};
    p.cmd.argv.insert(p.cmd.argv.end(), args.begin(), args.end());
    p.cmd.tapecopy = o.tapecopy;
    p.cmd.mainpid = 3000000 + getpid() % 1000000;
    p.cmd.install_dir = inst.path();
    p.cmd.apply_signals = false;
    p.cmd.refuse_unbuilt = o.refuse_unbuilt;
    qor::sm1f::remote_half.set(p.sm1.data(), o.remote_half);
    qor::sm1f::interactive.set(p.sm1.data(), o.interactive);
    qor::sm1f::byte_order_flag.set(p.sm1.data(), 1);
    qor::sm1f::list_fd.set(p.sm1.data(), -1);
    qor::sm1f::error_fd.set(p.sm1.data(), -1);
    p.status = qor::dump::process_cmd(qor::layout::Bytes(p.sm1), p.cmd);
    unlink(p.cmd.contact_path.c_str());
    for (auto f : {qor::sm1f::list_fd, qor::sm1f::error_fd, qor::sm1f::mail_detail_fd, qor::sm1f::mail_summary_fd})
        if (p.i(f) > 2) close(p.i(f));
    for (auto f : {qor::sm1f::mail_detail_file, qor::sm1f::mail_summary_file})
        if (!p.t(f).empty()) unlink(p.t(f).c_str());
    setenv("HOME", old_home.c_str(), 1);
    return p;
}

}  // namespace qortest
