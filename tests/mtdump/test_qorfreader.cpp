// The installed file reader under a harness that plays the engine and the
// volume writer: real run segments, semaphores and queue, a real file list;
// the drive's buffer segment must receive exactly the stream of the tree.
#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/device.h"
#include "common/registry.h"
#include "common/runqueue.h"
#include "common/stream.h"
#include "common/users.h"
#include "mtdump/filelist.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/stream_status.h"

#include <csignal>
#include <functional>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bs = qor::bufseg;
namespace f1 = qor::sm1f;
namespace st = qor::stream;
using namespace qor::dump;

namespace {

void switches(std::uint8_t* s) {
    f1::buffer_size.set(s, 32768);
    f1::screen_size.set(s, 2048);
    f1::writer_low_water.set(s, -1);
    f1::tape_format.set(s, 4);
    f1::compress.set(s, 0);
    f1::tape_device.set(s, 0);
    f1::disk_error_action.set(s, 1);
    f1::run_id_copy.set(s, 0);  // no engine to signal
    f1::start_byte.set(s, -1);
    f1::end_byte.set(s, -1);
    f1::tape_copy_word.set(s, -1);
}

// A run id of this test process's own, in a range apart from the pids that
// other tests' runs take as their ids (their registry and contact files
// under /tmp are named after the id).
int own_run(int k) { return 8000000 + static_cast<int>(getpid()) * 10 + k; }

std::string status_of(const std::string& path, int type) {
    return qortest::status_record(path, type, [](std::uint32_t uid, std::uint32_t gid) {
        return std::string(get_usernme(static_cast<std::int32_t>(uid))) + "\\" +
               std::string(get_grpname(static_cast<std::int32_t>(gid)));
    });
}

// Takes full buffers as the volume writer does until the stream's end; the
// flags of the buffers other than ordinary full ones are noted.
std::string drain(int& end_flag, std::vector<int>* flags = nullptr) {
    std::string out;
    for (;;) {
        int cur = -1;
        get_pswbuf(cur);
        auto d = [&](auto f) { return bs::descriptors.field(static_cast<std::size_t>(cur), f).get(this_process->sm2); };
        int count = d(bs::desc::count), flag = d(bs::desc::flag);
        auto data = qor::buffer_data(this_process->sm2, cur);
        out.append(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(count));
        put_pswbuf(cur);
        if (flag != 0 && flags) flags->push_back(flag);
        if (flag == bs::kFlagSaveMark || flag == bs::kFlagSaveMarkEos) {
            // The writer has the stream; the index builder has its end.
            wakeup(qor::dwake::reader_savemark(0));
            wakeup(qor::dwake::reader_index_done(0));
        }
        if (flag == bs::kFlagEnd || flag == bs::kFlagDriveEnd) {
            end_flag = flag;
            return out;
        }
    }
}

// Starts the installed file reader of drive 0 over the whole list.
pid_t start_reader(qortest::Children& kids, const qortest::InstallDir& inst, int run, const std::string& list) {
    const std::string prog = inst.program("qorfreader"), run_text = std::to_string(run);
    return kids.spawn([=] {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        execl(prog.c_str(), "qorfreader", run_text.c_str(), "0", list.c_str(), "0", "-1", nullptr);
        return 127;
    });
}

// The run's objects as the engine makes them for one drive.
void make_run(int run, const std::function<void(std::uint8_t*)>& extra = {}) {
    kvlgetallocsm(run, switches);
    if (extra) extra(sm1);
    kvlinitmq(run);
    initshared();
    ps_init(1, 0);
    ps_init(2, 0);
}

TEST(QorFreader, FillsTheBufferSegmentWithTheTreesStream) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::TempDir tree("qorfrtree");
    std::string big(40000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
    ASSERT_EQ(::mkdir((tree / "d").c_str(), 0755), 0);
    qortest::write_file(tree / "d/big", big);
    qortest::write_file(tree / "d/empty", "");
    ASSERT_EQ(::symlink("big", (tree / "d/ln").c_str()), 0);
    std::string list = encode_entry(fl_directory, 1, 0, 0, tree / "d") +
                       encode_entry(fl_file, 2, 40000, 0, tree / "d/big") +
                       encode_entry(fl_file, 2, 0, 0, tree / "d/empty") +
                       encode_entry(fl_symlink, 2, 0, 0, tree / "d/ln" + ">big") + encode_entry(fl_end_dir, 1, 0, 0, "") +
                       encode_entry(fl_end_list, 0, 0, 0, "");
    qortest::write_file(tree / "list", list);

    read_ug(4);
    const std::string sob = st::encode_empty(st::rec_start_of_block), eob = st::encode_empty(st::rec_end_of_block);
    auto dh = [](std::int32_t o, std::int32_t l) { return st::encode_data_header({o, l, st::data_plain}); };
    const std::string want =
        status_of(tree / "d", 12) + st::encode_name("d") + sob + status_of(tree / "d/big", 64) + st::encode_name("big") +
        sob + dh(0, 16384) + big.substr(0, 16384) + dh(16384, 16384) + big.substr(16384, 16384) + dh(32768, 7232) +
        big.substr(32768) + eob + status_of(tree / "d/empty", 64) + st::encode_name("empty") + sob + eob +
        status_of(tree / "d/ln", 0) + st::encode_name("ln") + st::encode_link({0, "big"}) + eob +
        st::encode_empty(st::rec_end_of_dump);

    const int run = own_run(7);
    qor::dump::RunObjectsGuard guard;
    make_run(run);

    qortest::Children kids;
    pid_t reader = start_reader(kids, inst, run, tree / "list");
    f1::reader_pids.field(0, f1::I32{0}).set(sm1, reader);

    int end_flag = 0;
    std::string got = drain(end_flag);
    EXPECT_EQ(end_flag, bs::kFlagEnd);
    // The stream opens with the start-of-dump record, then the tree.
    ASSERT_GE(got.size(), 156u);
    EXPECT_EQ(got.substr(0, 12), std::string("\0\0\0\x01\0\0\0\x94\0\0\0\x05", 12));
    EXPECT_EQ(got.substr(156), want);
    wakeup(qor::dwake::reader_savemark(0));
    int status = kids.wait(reader);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;  // the reader's normal end
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(f1::reader_pids.field(0, f1::I32{0}).get(sm1), -1);
    EXPECT_EQ(f1::run_state.get(sm1), 1);
    // The stream counters of the drive.
    using F = qor::layout::Field<std::int32_t>;
    EXPECT_EQ(F{572}.get(this_process->sm2), 1);
    EXPECT_EQ(F{576}.get(this_process->sm2), 4);
    EXPECT_EQ(qor::layout::Field<double>{588}.get(this_process->sm2), 40000.0);
    EXPECT_EQ(bs::bytes_put.get(this_process->sm2), static_cast<double>(want.size() + 156));
}

// A list that breaks off fails the run: the reader marks the run failed.
TEST(QorFreader, ABrokenListFailsTheRun) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::TempDir tree("qorfrtree");
    std::string list = encode_entry(fl_directory, 1, 0, 0, tree.path());
    qortest::write_file(tree / "list", list);
    const int run = own_run(8);
    qor::dump::RunObjectsGuard guard;
    make_run(run);
    qortest::Children kids;
    pid_t reader = start_reader(kids, inst, run, tree / "list");
    int status = kids.wait(reader);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(f1::run_state.get(sm1), 126);
}

}  // namespace

namespace {

// The tape copy personality: the source volume's blocks reach the stream
// unchanged, a save mark (the writer's file mark) after each of its tape
// files when the output is a tape, and the copy ends at the source's two
// file marks.
TEST(QorFreader, TapeCopyPassesTheSourceVolumeBlockByBlock) {
    struct Case {
        const char* what;
        std::vector<std::vector<int>> files;  // record lengths by tape file
        bool output_tape;
        std::vector<int> flags;
    };
    const Case cases[] = {
        {"two tape files onto a disk file", {{1024, 1024, 1024}, {1024, 512}}, false, {bs::kFlagEnd}},
        {"two tape files onto a tape", {{1024, 1024}, {700}}, true, {bs::kFlagSaveMark, bs::kFlagSaveMark, bs::kFlagEnd}},
        {"an empty first tape file", {{}}, false, {bs::kFlagEnd}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qortest::InstallDir inst;
        qortest::load_catalogue();
        qortest::write_file(inst / "simtape", "/dev/nst0 src.img\n");
        std::string want;
        {
            int fd = qor::dev::dev_open("/dev/nst0", O_RDWR);
            ASSERT_GE(fd, 0);
            char ch = 'a';
            for (const auto& f : c.files) {
                for (int len : f) {
                    std::string rec(static_cast<std::size_t>(len), ch++);
                    ASSERT_EQ(qor::dev::dev_write(fd, rec.data(), rec.size()), len);
                    want += rec;
                }
                ASSERT_EQ(qor::dev::dev_mtop(fd, MTWEOF, 1), 0);
            }
            ASSERT_EQ(qor::dev::dev_mtop(fd, MTREW, 1), 0);
            ASSERT_EQ(qor::dev::dev_close(fd), 0);
        }
        qortest::TempDir tree("qorfrtree");
        qortest::write_file(tree / "list", encode_entry(fl_copy, 0, 0, 0, "/dev/nst0") + encode_entry(fl_end_list, 0, 0, 0, ""));
        const int run = own_run(9);
        qor::dump::RunObjectsGuard guard;
        make_run(run, [&](std::uint8_t* s) {
            f1::tape_copy.set(s, 1);
            f1::tape_block.set(s, 1024);
            f1::tape_device.set(s, c.output_tape ? 1 : 0);
        });
        qortest::Children kids;
        pid_t reader = start_reader(kids, inst, run, tree / "list");
        int end_flag = 0;
        std::vector<int> flags;
        EXPECT_EQ(drain(end_flag, &flags), want);
        EXPECT_EQ(flags, c.flags);
        int status = kids.wait(reader);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
}

}  // namespace

namespace {

// With the index kept on a tape volume: index entries for every record, the
// save mark after the stream, and the index file appended as raw bytes after
// the index builder has finished.
TEST(QorFreader, AppendsTheIndexToATapeStream) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::TempDir tree("qorfrtree");
    ASSERT_EQ(::mkdir((tree / "d").c_str(), 0755), 0);
    qortest::write_file(tree / "d/f", "data");
    qortest::write_file(tree / "index", "INDEX-FILE-BYTES");
    qortest::write_file(tree / "list", encode_entry(fl_directory, 1, 0, 0, tree / "d") +
                                           encode_entry(fl_file, 2, 4, 0, tree / "d/f") +
                                           encode_entry(fl_end_dir, 1, 0, 0, "") +
                                           encode_entry(fl_end_list, 0, 0, 0, ""));
    const int run = getpid() * 10 + 6;
    qor::dump::RunObjectsGuard guard;
    const std::string index_path = tree / "index";
    kvlgetallocsm(run, switches);
    f1::index_flag.set(sm1, 1);
    f1::index_ontape.set(sm1, 1);
    f1::tape_device.set(sm1, 1);
    f1::device_type.set(sm1, 2);
    f1::index_path.set(sm1, index_path);
    kvlinitmq(run);
    initshared();
    li_init();
    ps_init(1, 0);
    ps_init(2, 0);
    qortest::Children kids;
    pid_t reader = start_reader(kids, inst, run, tree / "list");

    std::string got;
    std::vector<int> flags;
    int end_flag = 0;
    got = drain(end_flag, &flags);  // up to the save mark's end... then the index
    ASSERT_EQ(flags.front(), bs::kFlagSaveMark);
    std::string tail = got.substr(got.size() - 16);
    EXPECT_EQ(tail, "INDEX-FILE-BYTES");
    EXPECT_EQ(end_flag, bs::kFlagEnd);
    wakeup(qor::dwake::reader_savemark(0));
    int status = kids.wait(reader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(f1::run_state.get(sm1), 1);
    // The start-of-dump record; d: status, name, start; f: status, name,
    // start, end; end of d; end of dump; end of this stream.
    EXPECT_EQ(qor::layout::Field<std::int32_t>{qor::idxseg::full_queue + 8}.get(this_process->sm3), 11);
    auto p = st::parse({reinterpret_cast<const std::uint8_t*>(got.data()), got.size() - 16});
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.records.back().type, st::rec_end_of_dump);
}

}  // namespace
