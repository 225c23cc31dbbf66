/*
 * Finds the daemon through the single scheduler record, which write_scheduler_record fills and
 * kvlsigback reads under the same fixed key.
 */
#include "char/launch/wakeup.h"

#include <array>
#include <csignal>
#include <string>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "common/proc.h"
#include "common/rio.h"
#include "common/layout.h"
#include "db/protocol.h"
#include "db/records_fields.h"

namespace qor::launch {

namespace sched = db::rec::scheduler;

namespace {

// Asks the agent of `host` to send SIGHUP to `pid`: the status of its
// answer, or -1 when it cannot be reached.
int hang_up_through_agent(const std::string& host, std::int32_t pid) {
    const int sock = strt_rkvlio(host.c_str());
    if (sock < 0) return kAgentUnreachable;
    // The request carries the pid alone, as four bytes in big-endian order.
    std::array<std::uint8_t, 4> payload{};
    layout::BeField<std::int32_t>{0}.set(payload.data(), pid);
    rio::GenericReply reply;
    (void)remoteGenericRequest(sock, rio::gen_hangup, {reinterpret_cast<const char*>(payload.data()), payload.size()},
                               reply);
    (void)kill_rkvlio(sock);
    return reply.status;
}

}  // namespace

int kvlsigback(int connection) {
    std::array<std::uint8_t, sched::kSize> rec{};
    const int icc = defs::first_record(connection, sched::kType, sched::kVersion, sched::kIndex,
                                       defs::key_of({sched::kKey}), false, rec);
    if (icc != db::ICC_OK) return icc;
    const std::int32_t pid = sched::pid.get(rec.data());
    // Besides the mark for no daemon this keeps out 0 and 1: a signal to pid 0 would reach the
    // caller's own process group, and 1 is the system's first process.
    if (pid < 2) return 0;
    const std::string host = sched::host.str(rec.data());
    // Tried only when the record names this host; when it fails, control falls through to the
    // agent of the same host.
    if (host == defs::this_host() && signal_run_process(pid, SIGHUP, "skedd") == 0) return 0;
    return hang_up_through_agent(host, pid);
}

int write_scheduler_record(int connection, std::int32_t pid, const char* host) {
    std::array<std::uint8_t, sched::kSize> rec{};
    sched::key.set(rec.data(), sched::kKey);
    sched::pid.set(rec.data(), pid);
    sched::host.set(rec.data(), host);
    const auto key = defs::key_of({sched::kKey});
    // Modifying comes first because there is one record for this key; only the not-found status
    // leads to a write, and any other error is returned as it is.
    int icc = kvldb_modify_record(connection, sched::kType, sched::kVersion, sched::kIndex, key.data(),
                                  static_cast<int>(key.size()), rec.data(), static_cast<int>(rec.size()));
    if (icc == db::ICC_NOTFOUND)
        icc = kvldb_write_record(connection, sched::kType, sched::kVersion, rec.data(), static_cast<int>(rec.size()));
    return icc;
}

}  // namespace qor::launch
