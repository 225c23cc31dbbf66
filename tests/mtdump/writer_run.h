// A dump run around one real volume writer: the test creates the run's
// objects as the engine does, feeds the drive's buffer queue from a child
// process as the file reader does, and runs the installed qorwriter.
#pragma once

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/registry.h"
#include "common/runqueue.h"
#include "common/simtape.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "db/records_fields.h"
#include "tests/db/dbfixture.h"
#include "tests/common/runtest.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"

#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qortest {

// One buffer handed to the writer: its count and flag; its bytes are the
// buffer's number (from 1) repeated.
struct Buf {
    int count;
    int flag;
};

inline constexpr int kBufSize = 4096;
inline constexpr int kTapeBlock = 1024;

class WriterRun {
public:
    // `devices` are the units of the run (the first is the drive's device).
    explicit WriterRun(InstallDir& inst, const std::vector<std::string>& devices,
                       const std::function<void(std::uint8_t*)>& more = {})
        : inst_(inst) {
        load_catalogue();
        const std::int32_t job = make_job_database();
        static int serial = 0;
        run_ = 400000 + (getpid() % 100000) * 8 + (serial++ % 8);
        kvlgetallocsm(run_, [](std::uint8_t* s) { qor::sm1f::buffer_size.set(s, kBufSize); });
        kvlinitmq(run_);
        initshared();
        ps_init(1, 0);
        ps_init(2, 0);
        namespace v = qor::sm1f;
        namespace f = qor::sm1f;
        std::uint8_t* s = sm1;
        f::screen_size.set(s, 2048);
        f::tape_format.set(s, 4);
        v::tape_block.set(s, kTapeBlock);
        v::partition_size.set(s, -1);
        v::capacity.set(s, 20000000000.0);
        v::tape_copy_word.set(s, -1);
        v::device_type.set(s, 2);
        v::prompt_delay.set(s, 600);
        v::date_format.set(s, "%m/%d/%y  %X");
        // Messages reach the writer's standard output; answers come through
        // the run queue, as from the status screens.
        f::interactive.set(s, 1);
        v::job_record.set(s, job);
        f::run_id_copy.set(s, 0);
        f::drives.set(s, static_cast<int>(devices.size()));
        for (std::size_t i = 0; i < devices.size(); ++i) {
            f::unit_table.field(i, v::unit::name).set(s, devices[i]);
            f::unit_table.field(i, v::unit::drive).set(s, 0);
            f::unit_table.field(i, v::unit::volume).set(s, -1);
            f::unit_table.field(i, v::unit::state).set(s, 3);
        }
        qor::bufseg::device_name.set(this_process->sm2, devices.at(0));
        if (more) more(s);
        (void)wrtshared();
    }
    ~WriterRun() {
        kids_.reset();
        if (kvlopeninfo.seg) (void)kvldb_deinit_db();
        qor::dump::remove_run_objects();
        qor::remove_registry();
    }
    // The run has a job record (so that answers come through the run
    // queue): a database in service that holds it.
    std::int32_t make_job_database() {
        namespace J = qor::db::rec::job;
        if (!dbtest::make_database(inst_, "db") || kvldb_init_db(1, (inst_ / "db").c_str(), nullptr) != 0) return -1;
        int sock = -1;
        if (kvldb_open_database((inst_ / "db").c_str(), &sock) != 0) return -1;
        std::vector<std::uint8_t> r(J::kSize, 0);
        J::job_id.set(r.data(), -1);
        J::kind.set(r.data(), J::kBackup);
        const int icc = kvldb_write_record(sock, J::kType, J::kVersion, r.data(), static_cast<int>(r.size()));
        (void)kvldb_close(sock);
        dbtest::reap_servers();
        return icc == 0 ? J::job_id.get(r.data()) : -1;
    }
    WriterRun(const WriterRun&) = delete;
    WriterRun& operator=(const WriterRun&) = delete;

    // Feeds the buffers from a child and runs the writer until it ends.
    RunResult write(const std::vector<Buf>& bufs, const std::vector<std::string>& env = {}) {
        kids_->spawn([bufs] {
            this_process->pwhereto = 1;
            double total = 0;
            int n = 0;
            for (const Buf& b : bufs) {
                int cur = -1;
                get_buffer1(cur);
                auto d = qor::buffer_data(this_process->sm2, cur);
                std::memset(d.data(), ++n, static_cast<std::size_t>(b.count));
                total += b.count;
                put_buffer1(cur, b.count, b.flag, total);
            }
            return 0;
        });
        RunOptions o;
        o.env = env;
        o.timeout = std::chrono::seconds(60);
        return run(inst_.program("qorwriter"), {std::to_string(run_), "0"}, o);
    }

    // Answers the writer's next questions through the run queue, as the
    // status screens and kvlc do.
    void answer_later(std::vector<std::string> answers) {
        kids_->spawn([answers] {
            for (const std::string& a : answers) {
                for (int i = 0; i < 6000 && qor::sm1f::answer_awaited.get(sm1) != 1; ++i) usleep(10000);
                long me = getpid();
                reply_msg(qor::kOperatorAnswerType, std::to_string(me) + " " + a);
                // The acknowledgement carries the time of the answer.
                // The acknowledgement carries the time of the answer; the
                // writer clears its waiting mark before it is sent.
                if (wait_msg(me).size() < 8) return 4;
            }
            return 0;
        });
    }

    int run_id() const { return run_; }

private:
    InstallDir& inst_;
    int run_ = 0;
    std::unique_ptr<Children> kids_ = std::make_unique<Children>();
};

// The data records of a simulated tape image as {length or -1 for a mark}.
inline std::vector<int> tape_shape(const std::string& image) {
    std::vector<int> out;
    for (const auto& it : qor::simtape::read_image(image).items) out.push_back(it.mark ? -1 : static_cast<int>(it.data.size()));
    return out;
}

}  // namespace qortest
