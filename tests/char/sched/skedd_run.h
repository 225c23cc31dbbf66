// The scheduler daemon in a private install directory: a database made
// and put in service by skedd itself, a run list file of the test's own,
// and a stand-in runner that keeps every list it is given.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/shm.h>
#include <vector>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "char/sched/nextrun.h"
#include "char/sched/runlist.h"
#include "common/layout.h"
#include "common/paths.h"
#include "db/client.h"
#include "db/dbseg.h"
#include "db/records_fields.h"
#include "tests/db/dbfixture.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"

namespace skeddtest {

namespace job = qor::db::rec::job;
namespace sched = qor::db::rec::scheduler;
using qor::sched::RunItem;

inline bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

struct Install {
    qortest::InstallDir inst;
    // The destructor's body runs before any member is destroyed, so the daemon is stopped before
    // sound and inst go, in that order. The paths below are built from inst, which therefore has
    // to stay first.
    dbtest::SoundAtEnd sound{inst / "db"};
    std::string list = inst / "skeddexec";
    bool made = dbtest::make_database(inst, "db");
    qortest::RunOptions opt;
    pid_t daemon = -1;
    int c = -1;

    Install() {
        get_path(kvlDir);
        ::setenv("QOR_SKEDDEXEC", list.c_str(), 1);
        opt.timeout = std::chrono::seconds(20);
    }
    // The runner is replaced by a script that appends each list to
    // "taken" and removes it, then exits with `status`; with `take` false
    // it leaves the list.
    void stand_in_runner(int status = 0, bool take = true) {
        // The old entry is unlinked before the script is written. If it is a link to the real
        // program, the link is replaced and the program itself is not overwritten.
        const std::string path = inst / "skedrun";
        ::unlink(path.c_str());
        std::string body = "#!/bin/sh\n";
        // The rm runs only if the cat succeeded, so a list is not removed before it is kept.
        // Appending puts the lists of successive runs one after another, the form that taken()
        // reads.
        if (take) body += "cat \"$QOR_SKEDDEXEC\" >> \"$Qorvane/taken\" && rm -f \"$QOR_SKEDDEXEC\"\n";
        body += "exit " + std::to_string(status) + "\n";
        qortest::write_file(path, body);
        ::chmod(path.c_str(), 0755);
    }
    qortest::RunResult start(const std::vector<std::string>& args = {}) { return qortest::run(inst / "skedd", args, opt); }
    std::string log() const { return qortest::read_file(inst / "log/schedule.log"); }
    // The daemon's pid from its start line.
    pid_t logged_pid() const {
        // The search goes from the end, so after a restart the newest start line counts. The text
        // ", pid " has six characters, and stoi stops at the first character after the digits.
        // Without a start line the result is -1, which alive() treats as not running.
        const std::string l = log();
        const auto at = l.rfind(", pid ");
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::stoi(l.substr(at + 6)));
    }
    bool connect() { return kvldb_open_database((inst / "db").c_str(), &c) == 0; }
    std::int32_t scheduler_pid() {
        std::vector<std::uint8_t> rec(sched::kSize);
        // A missing record gives -99, so that it cannot be confused with the -1 that a record
        // holds once the daemon has ended.
        if (qor::defs::first_record(c, sched::kType, sched::kVersion, sched::kIndex, qor::defs::key_of({0}), false,
                                    rec) != 0)
            return -99;
        return sched::pid.get(rec.data());
    }
    // Reads the id from the first page of the database file and needs no connection, so the
    // destructor can call it after closing.
    std::int32_t segment_in_file() const { return dbtest::first_page_word(inst / "db", qor::db::page0::segment_id.off); }
    // SIGTERM and wait; a daemon that does not end is killed and its
    // segment removed, so that no test leaves one behind.
    bool stop() {
        if (!alive(daemon)) return true;
        ::kill(daemon, SIGTERM);
        const bool ended = qortest::soon([&] { return !alive(daemon); });
        // A killed daemon cannot clean up after itself; the false returned here makes the
        // destructor look for its segment.
        if (!ended) ::kill(daemon, SIGKILL);
        return ended;
    }
    ~Install() {
        if (c >= 0) (void)kvldb_close(c);
        dbtest::reap_servers();
        const bool ended = stop();
        if (!ended || segment_in_file() >= 0) {
            // System V shared memory outlives the processes that used it and has to be removed by
            // hand. 0 is a valid segment id, so only a negative value means that there is none.
            if (const int id = segment_in_file(); id >= 0) ::shmctl(id, IPC_RMID, nullptr);
        }
        ::unsetenv("QOR_SKEDDEXEC");
    }

    // A queued job {definition or source job, kind} due at `start`; its id.
    std::int32_t queue_job(std::int32_t object, std::int32_t kind, std::int32_t start, std::int32_t order = 0) {
        std::vector<std::uint8_t> r(job::kSize, 0);
        job::state.set(r.data(), 12);
        job::start_time.set(r.data(), start);
        job::kind.set(r.data(), kind);
        job::pending.set(r.data(), -2);
        job::launcher_word.set(r.data(), object);
        qor::layout::put_i32(r.data() + 52, order);
        // The write fills the new id into the buffer, from which it is returned below.
        EXPECT_EQ(kvldb_write_record(c, job::kType, job::kVersion, r.data(), static_cast<int>(r.size())), 0);
        (void)kvldb_unlock_all(c);
        return job::job_id.get(r.data());
    }
    std::vector<std::uint8_t> job_record(std::int32_t id) {
        std::vector<std::uint8_t> rec(job::kSize);
        EXPECT_EQ(qor::defs::first_record(c, job::kType, job::kVersion, job::kIdIndex, qor::defs::key_of({id}), false,
                                          rec),
                  0);
        return rec;
    }

    // Every list the stand-in runner was given, in turn.
    std::vector<std::vector<RunItem>> taken() const {
        const std::string bytes = qortest::read_file(inst / "taken");
        std::vector<std::vector<RunItem>> lists;
        std::size_t at = 0;
        auto word = [&](std::size_t off) { return qor::layout::get_i32(bytes.data() + off); };
        // A list is a 32-bit count followed by that many items of eight 32-bit words, 32 bytes
        // each. Two items take 4 + 64 = 68 bytes, so the next list starts at offset 68. A count of
        // 0 still adds an empty list.
        while (at + 4 <= bytes.size()) {
            const std::int32_t n = word(at);
            at += 4;
            std::vector<RunItem> items;
            // The second condition keeps the reading inside the file: if it ends in the middle of
            // a list, the list gets only its complete items.
            for (std::int32_t i = 0; i < n && at + 32 <= bytes.size(); ++i, at += 32)
                items.push_back({word(at), word(at + 4), word(at + 8), word(at + 12), word(at + 16), word(at + 20),
                                 word(at + 24), word(at + 28)});
            lists.push_back(items);
        }
        return lists;
    }
};

// A schedule record (holidays move its runs a day forward) and a time row.
inline int write_schedule(int c, int cycle, const std::string& name, int length = 0, const std::string& start = "",
                          int hold = 0) {
    std::vector<std::uint8_t> s(qor::defs::schedrec::kSize, 0);
    qor::defs::schedrec::cycle.set(s.data(), cycle);
    qor::defs::schedrec::length.set(s.data(), length);
    qor::defs::schedrec::holiday.set(s.data(), qor::sched::kHolidayForward);
    qor::defs::schedrec::start_date.set(s.data(), start);
    qor::defs::schedrec::name.set(s.data(), name);
    qor::defs::schedrec::hold.set(s.data(), hold);
    EXPECT_EQ(kvldb_write_record(c, qor::defs::schedrec::kType, qor::defs::schedrec::kVersion, s.data(),
                                 static_cast<int>(s.size())),
              0);
    (void)kvldb_unlock_all(c);
    return qor::defs::schedrec::id.get(s.data());
}

// The schedule is the id that write_schedule returned, and job goes into the row's reference
// field. ASSERT ends only this function, so the calling test goes on after a failed write.
inline void write_row(int c, int schedule, int day, const char* time, int job, int order = 0, int dependency = 0) {
    std::vector<std::uint8_t> r(qor::defs::timerec::kSize, 0);
    qor::defs::timerec::schedule.set(r.data(), schedule);
    qor::defs::timerec::day.set(r.data(), day);
    qor::defs::timerec::reference.set(r.data(), job);
    qor::defs::timerec::order.set(r.data(), order);
    qor::defs::timerec::dependency.set(r.data(), dependency);
    qor::defs::timerec::time.set(r.data(), time);
    ASSERT_EQ(kvldb_write_record(c, qor::defs::timerec::kType, qor::defs::timerec::kVersion, r.data(),
                                 static_cast<int>(r.size())),
              0);
    (void)kvldb_unlock_all(c);
}

inline std::string show(const RunItem& i) {
    std::string s;
    // The eight words are joined by single blanks with none in front: order 0 and object 7 begin
    // the text "0 7".
    for (std::int32_t w : {i.order, i.object, i.run_time, i.schedule, i.dependency, i.job_id, i.kind, i.state})
        s += (s.empty() ? "" : " ") + std::to_string(w);
    return s;
}

// Gives one string per item, so that a failed comparison prints the items in readable form.
inline std::vector<std::string> show(const std::vector<RunItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(show(i));
    return out;
}

}  // namespace skeddtest
