/*
 * Serves status requests for a running dump by handing the shared status server a table of
 * main-segment fields and callbacks. qordstatus_main starts the server, loads the switch catalogue
 * and finds the segments, and builds the table last because it copies the ::sm1 pointer. The
 * dump's own additions are a debug text that walks both index queues and a quit that cancels the
 * run and then kills this process.
 */
#include "mtdump/dstatus.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/proc.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "common/semlock.h"
#include "mtdump/findshared.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/sm1_volume.h"
#include "mtdump/statusblock.h"

namespace qor::dump {
namespace {

namespace f1 = qor::sm1f;
namespace is = qor::idxseg;

// One index queue: "<name>,num=%d,head=%d,tail=%d,off,prev,next\n" and the
// entries along it (own index, previous, next).
std::string queue_text(const std::uint8_t* sm3, std::size_t header, const char* name) {
    using I32 = layout::Field<std::int32_t>;
    // A queue header is three words: head, tail at 4 and count at 8.
    const std::int32_t count = I32{header + 8}.get(sm3);
    std::int32_t at = I32{header}.get(sm3);
    char line[160];
    std::snprintf(line, sizeof line, "%s,num=%d,head=%d,tail=%d,off,prev,next\n", name, count, at,
                  I32{header + 4}.get(sm3));
    std::string t = line;
    // Both the count and the table bounds stop the walk, so a link of -1, a damaged index or a
    // loop cannot carry it away. A count of 3 prints three entries at most.
    for (std::int32_t k = 0; k < count && at >= 0 && at < static_cast<std::int32_t>(is::kEntries); ++k) {
        auto e = [&](I32 f) { return is::entries.field(static_cast<std::size_t>(at), f).get(sm3); };
        std::snprintf(line, sizeof line, " %d,%d,%d", e(is::entry::self), e(is::entry::prev), e(is::entry::next));
        t += line;
        at = e(is::entry::next);
    }
    return t + "\n";
}

void quit_run() {
    // The operator's quit: the run ends cancelled, and this server with it.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    // Both signals are ignored by now, so the SIGTERM sent to the run cannot stop this process
    // halfway if it arrives here too.
    if (::sm1) {
        const std::int32_t st = f1::run_state.get(::sm1);
        // A run that has already failed stays failed. The state is stored before the signal goes
        // out, so the run finds it when the signal arrives.
        if (st != state_failed) f1::run_state.set(::sm1, state_cancelled);
        const pid_t run = f1::run_id.get(::sm1);
        if (run != 0) (void)signal_run_id(run, SIGTERM);
    }
    // SIGKILL runs no exit handlers and flushes nothing, so buffered output has to go out first.
    std::fflush(nullptr);
    ::kill(::getpid(), SIGKILL);
}

}  // namespace

std::string getdstatbuf(const std::uint8_t* sm1, const std::uint8_t* sm3) {
    if (!sm1 || !sm3) return {};
    char head[160];
    // On a 64-bit host the cast keeps only the low 32 bits of the segment's address.
    std::snprintf(head, sizeof head, "wait_space=%d,index_date=%d,sm3=%d\n", is::producers_waiting.get(sm3),
                  f1::index_wakeups.get(sm1), static_cast<int>(reinterpret_cast<std::uintptr_t>(sm3)));
    std::string t = head;
    (void)lockit(dsem::index_full);
    // Each queue is read under its own semaphore, not both at once. An entry that moves between
    // the two reads can show up in both lists or in neither.
    t += queue_text(sm3, is::full_queue, "qdescfi");
    unlockit(dsem::index_full);
    (void)lockit(dsem::index_free);
    t += queue_text(sm3, is::free_queue, "qdescei");
    unlockit(dsem::index_free);
    return t;
}

statsrv::Flavour status_flavour() {
    statsrv::Flavour f;
    f.dump_side = true;
    f.seg = ::sm1;
    f.unit_count = f1::drives;
    f.units = f1::unit_table;
    f.unit_semaphore = dsem::operator_dialogue;
    // Fixed when the table is built. Units are counted for a run that is not parallel, the same
    // condition under which updunitstat raises the drive count.
    f.count_units = ::sm1 && f1::parallel.get(::sm1) == 0;
    f.answer_awaited = f1::answer_awaited;
    f.date_format = f1::date_format;
    f.status_text = [] { return getstatbuf(); };
    f.status_block = [](bstat::Block b) {
        int length = 0;
        getbstatbuf(b, length);
    };
    // The segment pointers are looked up at each request here, while f.seg above is a copy.
    f.debug_text = [] { return getdstatbuf(::sm1, this_process->sm3); };
    f.quit = quit_run;
    f.unit_name = [](std::size_t i, std::string_view name) { f1::set_unit_device(::sm1, i, name); };
    return f;
}

int qordstatus_main(int argc, char** argv) {
    if (statsrv::start_server(argc, argv, true) < 0) return 2;
    set_output_flavour(dump_output_flavour());
    ::swtch = msggetmessages(1, kvlDirPath("dmp_switch").c_str());
    (void)findshared(-2);
    statsrv::debug_wait(f1::debug_status.get(::sm1) != 0);
    statsrv::serve(status_flavour());
}

}  // namespace qor::dump
