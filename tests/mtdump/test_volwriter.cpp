// qor-test-class: slow
#include "mtdump/volstart.h"
#include "mtdump/volwriter.h"
#include "tests/mtdump/writer_run.h"

#include <gtest/gtest.h>
#include <utility>
#include <fcntl.h>
#include <sys/resource.h>

namespace v = qor::sm1f;
namespace lay = qor::layout;
using qortest::Buf;
using qortest::kBufSize;
using qortest::kTapeBlock;

namespace {

// These go into the second member of a Buf, where 0 marks plain data. The first member is the byte
// count and may be 0 when the buffer carries nothing but its flag.
constexpr int kEnd = -1, kDriveEnd = -2, kEmpty = -1000, kSave = -2000, kSaveEos = -3000;
constexpr Buf kFull{kBufSize, 0};

std::string log_text(const qortest::InstallDir& inst) { return qortest::read_file(inst / "log/backup.log"); }

// Whether the writer showed catalogue message n (its text before the first
// argument).
bool shown(const qortest::RunResult& r, int n) {
    // Every argument is replaced by one control character, so the first one in the message text
    // shows where the fixed part ends. The comparison then uses that part, cut to 30 characters.
    static char mark[] = "\x01";
    char* saved[5];
    for (int i = 0; i < 5; ++i) saved[i] = std::exchange(msgargs[i], mark);
    std::string t = qortest::catalogue_text(n);
    // The arguments are shared by the whole process and must be put back before other messages are
    // made.
    for (int i = 0; i < 5; ++i) msgargs[i] = saved[i];
    t = t.substr(0, std::min<std::size_t>(t.find('\x01'), 30));
    // An empty prefix would be found in every output, so a message that starts with an argument
    // counts as not shown.
    return !t.empty() && r.out.find(t) != std::string::npos;
}

// A buffer the writer wrote holds its number repeated.
void expect_filled(const std::vector<std::uint8_t>& d, int number, std::size_t count) {
    ASSERT_GE(d.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        if (d[i] != static_cast<std::uint8_t>(number)) {
            // One report is enough; without the return a wrong buffer would give thousands of
            // failures.
            ADD_FAILURE() << "byte " << i << " of buffer " << number;
            return;
        }
}

struct FlagCase {
    const char* name;
    std::vector<Buf> bufs;
    int partition;
    std::vector<int> tape;  // record lengths, -1 a file mark
    std::size_t disk;       // bytes on a disk file
};

}  // namespace

TEST(VolumeWriter, FlagSequencesGiveTheirDeviceImages) {
    // In "stream end" the tape gets 4096, 4096 and 1000 bytes, a file mark, then a buffer of
    // capacity records and its mark. The disk file holds the data alone: 4096 + 4096 + 1000 =
    // 9192. A drive end writes a 16-byte end block in place of the capacity records. With
    // partitions of 8192 bytes the first mark comes after the third buffer, and the empty last
    // buffer adds a mark of its own right behind the partition's.
    const std::vector<FlagCase> cases = {
        {"stream end", {kFull, kFull, {1000, kEnd}}, -1, {4096, 4096, 1000, -1, 4096, -1}, 9192},
        {"drive end", {kFull, {500, kDriveEnd}}, -1, {4096, 500, -1, 16, -1}, 4596},
        {"save mark", {kFull, {0, kSave}, kFull, {0, kEnd}}, -1, {4096, -1, 4096, -1, 4096, -1}, 4096},
        {"save mark with end block", {kFull, {0, kSaveEos}, kFull, {0, kEnd}}, -1,
         {4096, -1, 16, -1, 4096, -1, 4096, -1}, 4096},
        {"empty buffer", {kFull, {0, kEmpty}, kFull, {0, kEnd}}, -1, {4096, 4096, -1, 4096, -1}, 8192},
        {"partition marks", {kFull, kFull, kFull, kFull, kFull, {0, kEnd}}, 2 * kBufSize,
         {4096, 4096, 4096, -1, 4096, 4096, -1, -1, 4096, -1}, 5 * 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same buffers go once to a tape and once to a disk file, each time in a fresh
        // directory. A file has no marks, so its size is the only thing compared.
        for (bool tape : {true, false}) {
            qortest::InstallDir inst;
            std::string dev = tape ? "/dev/nst0" : inst / "out.vol";
            qortest::write_file(inst / "simtape", "/dev/nst0 t.img\n");
            qortest::WriterRun wr(inst, {dev}, [&](std::uint8_t* s) { v::partition_size.set(s, c.partition); });
            auto r = wr.write(c.bufs);
            ASSERT_EQ(r.status, 0) << r.out << r.err << log_text(inst);
            if (!tape) {
                std::string d = qortest::read_file(dev);
                EXPECT_EQ(d.size(), c.disk);
                continue;
            }
            EXPECT_EQ(qortest::tape_shape(inst / "t.img"), c.tape);
            auto items = qor::simtape::read_image(inst / "t.img").items;
            int number = 0;
            for (const auto& it : items) {
                if (it.mark) continue;
                // The length of 16 identifies an end block, since no data buffer in the table has
                // that size. It carries no buffer number, so the count is left alone.
                if (it.data.size() == 16) {
                    EXPECT_EQ(lay::get_bei32(it.data.data()), qor::writer::kEosType);
                    EXPECT_EQ(lay::get_bei32(it.data.data() + 8), 1);
                    continue;
                }
                // When the stream ends with kEnd, the last item is a file mark and the one before
                // it is the capacity buffer. Its content is not a repeated buffer number, so it
                // must not reach the check below.
                if (&it == &items[items.size() - 2] && c.bufs.back().flag == kEnd) {
                    // Capacity records, one per tape block of the buffer.
                    for (int k = 0; k < kBufSize / kTapeBlock; ++k) {
                        // The records lie 512 bytes apart although there is one per 1024-byte
                        // block. The four of a 4096-byte buffer start at 0, 512, 1024 and 1536.
                        const std::uint8_t* p = it.data.data() + 512 * k;
                        EXPECT_EQ(lay::get_bei32(p), qor::writer::kCapacityKilobytes);
                        EXPECT_EQ(lay::get_bei32(p + 4), 4);
                        EXPECT_GT(lay::get_bei32(p + 8), 19999000);
                    }
                    continue;
                }
                // Buffers without data leave no record on the tape, so their numbers are skipped.
                // In "save mark" buffer 2 is empty, and the second data record must be filled with
                // 3.
                do ++number;
                while (c.bufs[static_cast<std::size_t>(number - 1)].count == 0);
                expect_filled(it.data, number, static_cast<std::size_t>(c.bufs[static_cast<std::size_t>(number - 1)].count));
            }
        }
    }
}

// With an index, each buffer's write descriptor names the tape block the
// buffer starts at: a 4096-byte buffer covers four 1024-byte blocks.
TEST(VolumeWriter, WriteDescriptorsNameTheTapeBlockOfEachBuffer) {
    namespace is = qor::idxseg;
    qortest::InstallDir inst;
    qortest::write_file(inst / "simtape", "/dev/nst0 t.img\n");
    qortest::WriterRun wr(inst, {"/dev/nst0"}, [](std::uint8_t* s) { v::index_flag.set(s, 1); });
    // Called after the run is set up and before the write, because the writer's descriptors are
    // collected from the index segment afterwards.
    li_init();
    auto r = wr.write({kFull, kFull, {1000, kEnd}});
    ASSERT_EQ(r.status, 0) << r.out << r.err << log_text(inst);
    std::vector<std::int32_t> blocks;
    // Takes entries until the queue is empty. Other entry types may be mixed in and are passed
    // over.
    for (int i; qor::dequeuei(this_process->sm3, is::full_queue, i) == 0;) {
        const auto at = static_cast<std::size_t>(i);
        if (is::entries.field(at, is::entry::type).get(this_process->sm3) != qor::writer::kIndexWrite) continue;
        ASSERT_EQ(is::entries.field(at, is::entry::length).get(this_process->sm3), 16);
        // {volume, tape file, block, blocks of the buffer}
        blocks.push_back(lay::get_i32(this_process->sm3 + is::slots.at(at) + 8));
    }
    // The full buffers start at blocks 0 and 4 and the 1000-byte one at 8. The capacity buffer
    // that follows on the tape gets no descriptor of this type.
    EXPECT_EQ(blocks, (std::vector<std::int32_t>{0, 4, 8}));
}

TEST(VolumeWriter, EndBlocksAndCapacityValues) {
    auto eos = qor::writer::eos_block(2);
    // Four big-endian words: the type 15, the length 16, the argument plus one, and zero.
    EXPECT_EQ(eos, (std::vector<std::uint8_t>{0, 0, 0, 15, 0, 0, 0, 16, 0, 0, 0, 3, 0, 0, 0, 0}));
    struct Cap {
        double remaining;
        std::int32_t type, value;
    };
    // From 2e9 up the value is in thousands with its own type: 18999967232 becomes 18999967. Just
    // below that it is in single bytes, with the fraction dropped. 5e13 would give 5e10, too much
    // for 32 bits, and is held at 2000000000. A negative remainder becomes 0.
    for (const Cap& c : {Cap{2e10 - 1e9 - 32768, 71799, 18999967}, Cap{1999999999.5, 72787, 1999999999},
                         Cap{5e13, 71799, 2000000000}, Cap{-5, 72787, 0}}) {
        auto b = qor::writer::capacity_block(32768, 1024, c.remaining);
        ASSERT_EQ(b.size(), 32768u);
        // 32768 / 1024 makes 32 records at 512-byte steps. The first and the last are checked, and
        // the place where a 33rd would start must be zero.
        for (int k : {0, 31}) {
            EXPECT_EQ(lay::get_bei32(b.data() + 512 * k), c.type);
            EXPECT_EQ(lay::get_bei32(b.data() + 512 * k + 8), c.value);
        }
        EXPECT_EQ(lay::get_bei32(b.data() + 512 * 32), 0);
    }
    auto f = qor::writer::filler_block(512);
    EXPECT_EQ(lay::get_bei32(f.data()), 11);
    // Read as a C string, so the filler text must end in a zero byte within the block.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data() + 8)), "KVL BAD BLOCK KVL BAD BLOCK KVL BAD BLOCK");
}

TEST(VolumeWriter, FullDiskIsCutAtTheLastWholeBufferAndGoesOnTheNextUnit) {
    qortest::InstallDir inst;
    std::string first = inst / "a.vol", second = inst / "b.vol";
    // The file size limit would also bind the database's server: this run
    // has no job record.
    qortest::WriterRun wr(inst, {first, second}, [](std::uint8_t* s) { v::job_record.set(s, 0); });
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Two buffers make 8192 bytes, and the third would end at 12288, past this limit. Only the
    // soft limit is lowered, so it can be raised again without privileges.
    small.rlim_cur = 10000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = wr.write({kFull, kFull, kFull, {100, kEnd}});
    // Put back before anything else is asserted: an early exit would leave the small limit on the
    // rest of this process.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(r.status, 0) << r.out << r.err << log_text(inst);
    std::string a = qortest::read_file(first), b = qortest::read_file(second);
    // Whatever part of the third buffer fitted is cut off again: two whole buffers and the 8-byte
    // marker give 8200.
    ASSERT_EQ(a.size(), 8200u);
    std::uint8_t marker[8];
    lay::put_i32(marker, qor::writer::kDiskEndWord0);
    lay::put_i32(marker + 4, qor::writer::kDiskEndWord1);
    EXPECT_EQ(a.substr(8192), std::string(reinterpret_cast<char*>(marker), 8));
    if (!lay::host_is_big) {
        // The length is given because the second byte is zero and would otherwise end the string.
        // The marker is in host byte order, so this literal holds only on little-endian hosts.
        EXPECT_EQ(a.substr(8192), std::string("\x01\x00\x02\x31\x01\xFF\xFF\xFF", 8));
    }
    // The cut buffer is written again in full on the second unit: buffer 3 with 4096 bytes and
    // buffer 4 with 100.
    ASSERT_EQ(b.size(), 4196u);
    EXPECT_EQ(b[0], 3);
    EXPECT_EQ(b[4096], 4);
}

TEST(VolumeWriter, FullTapeGoesOnThePremountedUnitWithAStartOfTapeBlock) {
    struct Case {
        const char* name;
        std::string map;
        std::vector<std::string> env;
        int partition;
        std::vector<int> first;
    };
    // Both cases end the first tape after three buffers, one by the size of the image and one by
    // the simulated end of tape. A capacity of 12288 is exactly 3 * 4096, so the fourth buffer is
    // the first to go on.
    for (const Case& c : {Case{"capacity", "/dev/nst0 a.img capacity=12288\n", {}, -1, {4096, 4096, 4096, -1}},
                          Case{"simulated end of tape", "/dev/nst0 a.img\n", {"FAKE_EOT0=1", "FAKE_EOT1=0"}, 8192,
                               {4096, 4096, 4096, -1}}}) {
        SCOPED_TRACE(c.name);
        qortest::InstallDir inst;
        qortest::write_file(inst / "simtape", c.map + "/dev/nst1 b.img\n");
        qortest::WriterRun wr(inst, {"/dev/nst0", "/dev/nst1"},
                              [&](std::uint8_t* s) { v::partition_size.set(s, c.partition); });
        auto r = wr.write({kFull, kFull, kFull, kFull, {0, kEnd}}, c.env);
        ASSERT_EQ(r.status, 0) << r.out << r.err << log_text(inst);
        EXPECT_EQ(qortest::tape_shape(inst / "a.img"), c.first);
        auto second = qor::simtape::read_image(inst / "b.img").items;
        // The next tape opens with one block of 1024 bytes that holds the start-of-tape record;
        // the data begins behind it with buffer 4.
        ASSERT_EQ(qortest::tape_shape(inst / "b.img"), (std::vector<int>{kTapeBlock, 4096, -1, 4096, -1}));
        const std::uint8_t* sot = second[0].data.data();
        EXPECT_EQ(lay::get_bei32(sot), 10);
        EXPECT_EQ(lay::get_bei32(sot + 4), kTapeBlock - 8);
        EXPECT_EQ(lay::get_bei32(sot + 8), 5);
        EXPECT_EQ(lay::get_bei32(sot + 16), 1);
        expect_filled(second[1].data, 4, 4096);
        EXPECT_TRUE(shown(r, 105));
        // Message 306 asks the operator for a unit. With a second unit named from the start it
        // must not appear.
        EXPECT_FALSE(shown(r, 306)) << "no question";
    }
}

TEST(VolumeWriter, OperatorAnswersThroughTheRunQueue) {
    {
        qortest::InstallDir inst;
        qortest::write_file(inst / "simtape", "/dev/nst0 a.img capacity=8192\n/dev/nst1 b.img\n");
        qortest::WriterRun wr(inst, {"/dev/nst0"});
        // The answer has to be arranged first, since the write does not return until the run is
        // over. Only one unit is named, so the full tape leads to the question.
        wr.answer_later({"go /dev/nst1"});
        auto r = wr.write({kFull, kFull, kFull, {0, kEnd}});
        ASSERT_EQ(r.status, 0) << r.out << r.err << log_text(inst);
        EXPECT_TRUE(shown(r, 306));
        EXPECT_EQ(qortest::tape_shape(inst / "b.img"), (std::vector<int>{kTapeBlock, 4096, -1, 4096, -1}));
        // The device from the answer is entered as unit 1, behind the one the run started with.
        EXPECT_EQ(qor::sm1f::unit_table.field(1, v::unit::name).get(sm1), "/dev/nst1");
    }
    {
        qortest::InstallDir inst;
        qortest::write_file(inst / "simtape", "/dev/nst0 a.img capacity=8192\n");
        qortest::WriterRun wr(inst, {"/dev/nst0"});
        wr.answer_later({"quit"});
        auto r = wr.write({kFull, kFull, kFull, {0, kEnd}});
        // Quitting at the volume question ends with status 252 and run state 124, unlike the 254
        // and 126 of quitting after a hard write error. The writer's process slot is set to -1.
        EXPECT_EQ(r.status, 252) << r.out << r.err;
        EXPECT_EQ(qor::sm1f::run_state.get(sm1), 124);
        EXPECT_EQ(qor::sm1f::writer_pids.field(0, qor::sm1f::I32{0}).get(sm1), -1);
    }
}

TEST(VolumeWriter, MountedVolumeIsCheckedBeforeWriting) {
    // Builds the first block of a dump volume: type 1, length 148, version 5, then the retention
    // days and the start time, with the pool name at 28.
    auto own = [](int retention_days, std::int32_t start, const char* pool = "") {
        std::vector<std::uint8_t> b(kTapeBlock);
        std::memcpy(b.data() + 28, pool, std::strlen(pool));
        lay::put_bei32(b.data(), 1);
        lay::put_bei32(b.data() + 4, 148);
        lay::put_bei32(b.data() + 8, 5);
        lay::put_bei32(b.data() + 12, retention_days);
        lay::put_bei32(b.data() + 20, start);
        return b;
    };
    const std::int32_t now = static_cast<std::int32_t>(time(nullptr));
    std::vector<std::uint8_t> tar(kTapeBlock);
    std::memcpy(tar.data() + 257, "ustar", 5);
    // A continuation volume written with another block size.
    std::vector<std::uint8_t> sot(4096);
    lay::put_bei32(sot.data(), 10);
    lay::put_bei32(sot.data() + 4, 4096 - 8);
    lay::put_bei32(sot.data() + 12, 30);
    lay::put_bei32(sot.data() + 20, now);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> first;
        int scratch;
        bool written;
        bool append = false;
    };
    // The expired volumes began a day and 60 seconds ago and are kept for one day, so they ran out
    // a minute before the test. The scratch switch lets even unexpired and tar volumes be
    // overwritten; append writes behind them.
    for (const Case& c : {Case{"unexpired own volume", own(10, now), 0, false},
                          Case{"continuation of another dump", sot, 0, false},
                          Case{"unexpired, scratch", own(10, now), 1, true},
                          Case{"expired today", own(1, now - 86400 - 60), 0, true},
                          Case{"tar volume", tar, 0, false}, Case{"tar volume, scratch", tar, 1, true},
                          Case{"unexpired, appended", own(10, now), 0, true, true},
                          // A pool the database does not know has nothing to clean.
                          Case{"expired, of an unknown pool", own(1, now - 86400 - 60, "weekly"), 0, true}}) {
        SCOPED_TRACE(c.name);
        qortest::InstallDir inst;
        qortest::write_file(inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n");
        {
            // The old volume is put on the image directly through the drive, as one record of its
            // own size, and closed before the writer opens the same device.
            auto cfg = qor::simtape::lookup("/dev/nst0");
            ASSERT_TRUE(cfg);
            auto d = qor::simtape::Drive::open(*cfg, O_RDWR);
            ASSERT_TRUE(d);
            ASSERT_EQ(d->write(c.first.data(), c.first.size()), static_cast<ssize_t>(c.first.size()));
            d->close();
        }
        qortest::WriterRun wr(inst, {"/dev/nst0"}, [&](std::uint8_t* s) {
            v::scratch.set(s, c.scratch);
            v::append.set(s, c.append ? 1 : 0);
        });
        // A refusal makes the run ask for another volume, so an answer must be waiting. The
        // upper-case "GO" works like the lower-case one.
        if (!c.written) wr.answer_later({"GO /dev/nst1"});
        auto r = wr.write({kFull, {0, kEnd}});
        ASSERT_EQ(r.status, 0) << r.out << r.err << log_text(inst);
        auto a = qor::simtape::read_image(inst / "a.img").items;
        ASSERT_FALSE(a.empty());
        if (c.append) {
            // The dump goes behind the end of the recorded data.
            EXPECT_EQ(qortest::tape_shape(inst / "a.img"), (std::vector<int>{kTapeBlock, -1, 4096, -1, 4096, -1}));
            // The old first block is item 0 and a file mark item 1, so the new data is looked for
            // at item 2.
            EXPECT_EQ(a[0].data, c.first);
            expect_filled(a[2].data, 1, 4096);
        } else if (c.written) {
            expect_filled(a[0].data, 1, 4096);
        } else {
            EXPECT_EQ(a[0].data, c.first) << "the refused volume is left as it was";
            EXPECT_TRUE(shown(r, qor::volstart::msgs::refused_job));
            // Mounted again for the same position: still the first volume.
            EXPECT_EQ(qortest::tape_shape(inst / "b.img"), (std::vector<int>{4096, -1, 4096, -1}));
        }
    }
}

// An expired volume of a pool: the database decides. Its pool's record
// there keeps it from a run of another pool; in the run's own pool its old
// job is forgotten and the volume becomes the run's.
TEST(VolumeWriter, ExpiredPoolVolumesGoByTheirRecords) {
    namespace R = qor::db::rec;
    const std::int32_t now = static_cast<std::int32_t>(time(nullptr));
    // A start record one minute past its single day of retention, from pool "weekly" and named
    // "WK001". The date alone would allow writing, so the outcome depends on the database.
    std::vector<std::uint8_t> head(kTapeBlock);
    lay::put_bei32(head.data(), 1);
    lay::put_bei32(head.data() + 4, 148);
    lay::put_bei32(head.data() + 8, 5);
    lay::put_bei32(head.data() + 12, 1);
    lay::put_bei32(head.data() + 20, now - 86400 - 60);
    std::memcpy(head.data() + 28, "weekly", 6);
    std::memcpy(head.data() + 60, "WK001", 5);
    for (bool run_pool : {false, true}) {
        SCOPED_TRACE(run_pool ? "the run's pool" : "another pool");
        qortest::InstallDir inst;
        qortest::write_file(inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n");
        {
            auto d = qor::simtape::Drive::open(*qor::simtape::lookup("/dev/nst0"), O_RDWR);
            ASSERT_TRUE(d);
            ASSERT_EQ(d->write(head.data(), head.size()), static_cast<ssize_t>(head.size()));
            d->close();
        }
        qortest::WriterRun wr(inst, {"/dev/nst0"}, [&](std::uint8_t* s) {
            // Without the list flag and the pool name the run belongs to no pool, and the volume
            // counts as another pool's.
            if (!run_pool) return;
            v::volume_list_flag.set(s, 1);
            v::volume_pool.set(s, "weekly");
        });
        int sock = -1;
        ASSERT_EQ(kvldb_open_database((inst / "db").c_str(), &sock), 0);
        std::vector<std::uint8_t> pool(R::pool::kSize, 0), vol(R::vol::kSize, 0), job(R::job::kSize, 0),
            use(R::voluse::kSize, 0);
        // An id of -1 asks for a new record; the write puts the assigned id back into the buffer.
        // That fixes the order: pool before volume, and volume and job before the record that
        // links them.
        R::pool::pool_id.set(pool.data(), -1);
        R::pool::name.set(pool.data(), "weekly");
        R::pool::prefix.set(pool.data(), "WK");
        R::pool::max_uses.set(pool.data(), 9);
        ASSERT_EQ(kvldb_write_record(sock, R::pool::kType, R::pool::kVersion, pool.data(), R::pool::kSize), 0);
        R::vol::volume_id.set(vol.data(), -1);
        R::vol::pool_id.set(vol.data(), R::pool::pool_id.get(pool.data()));
        R::vol::capacity_millions.set(vol.data(), 100);
        R::vol::remaining_millions.set(vol.data(), 40);
        // Deliberately not the starting value, so that the reset to 1 checked below is visible.
        R::vol::next_file.set(vol.data(), 3);
        R::vol::max_uses.set(vol.data(), 9);
        R::vol::name.set(vol.data(), "WK001");
        ASSERT_EQ(kvldb_write_record(sock, R::vol::kType, R::vol::kVersion, vol.data(), R::vol::kSize), 0);
        R::job::job_id.set(job.data(), -1);
        R::job::kind.set(job.data(), R::job::kBackup);
        ASSERT_EQ(kvldb_write_record(sock, R::job::kType, R::job::kVersion, job.data(), R::job::kSize), 0);
        // Kept aside as the keys for the queries after the run, which look up these same records.
        const std::int32_t old_job = R::job::job_id.get(job.data()), vid = R::vol::volume_id.get(vol.data());
        R::voluse::job_id.set(use.data(), old_job);
        R::voluse::volume_id.set(use.data(), vid);
        ASSERT_EQ(kvldb_write_record(sock, R::voluse::kType, R::voluse::kVersion, use.data(), R::voluse::kSize), 0);
        (void)kvldb_unlock_all(sock);

        if (!run_pool) wr.answer_later({"GO /dev/nst1"});
        auto r = wr.write({kFull, {0, kEnd}});
        ASSERT_EQ(r.status, 0) << r.out << r.err << log_text(inst);
        auto a = qor::simtape::read_image(inst / "a.img").items;
        ASSERT_FALSE(a.empty());
        std::vector<std::vector<std::uint8_t>> jobs, vols;
        ASSERT_EQ(dbtest::fetch_all(sock, R::job::kType, R::job::kVersion,
                                    qor::db::index_condition(R::job::kIdIndex, dbtest::host32(old_job)), R::job::kSize,
                                    jobs),
                  0);
        ASSERT_EQ(dbtest::fetch_all(sock, R::vol::kType, R::vol::kVersion,
                                    qor::db::index_condition(R::vol::kIdIndex, dbtest::host32(vid)), R::vol::kSize, vols),
                  0);
        ASSERT_EQ(vols.size(), 1u);
        if (!run_pool) {
            EXPECT_TRUE(shown(r, qor::volstart::msgs::other_pool_registered)) << r.out;
            EXPECT_EQ(a[0].data, head) << "the refused volume is left as it was";
            EXPECT_EQ(jobs.size(), 1u) << "a volume that is not written keeps its jobs";
        } else {
            expect_filled(a[0].data, 1, 4096);
            EXPECT_TRUE(jobs.empty()) << "the old job is forgotten";
            // Taking over the volume starts it afresh: the next file goes from 3 back to 1, and
            // the use count stands at 1.
            EXPECT_EQ(dbtest::word(vols[0], R::vol::next_file.off), 1);
            EXPECT_EQ(dbtest::word(vols[0], R::vol::job_mark.off), 0);
            EXPECT_EQ(dbtest::word(vols[0], R::vol::use_count.off), 1);
            std::vector<std::vector<std::uint8_t>> uses;
            ASSERT_EQ(dbtest::fetch_all(sock, R::voluse::kType, R::voluse::kVersion,
                                        qor::db::index_condition(R::voluse::kVolumeIndex, dbtest::host32(vid)),
                                        R::voluse::kSize, uses),
                      0);
            ASSERT_EQ(uses.size(), 1u);
            // Exactly one use is left and it names another job, so the old link was removed and
            // not merely added to.
            EXPECT_NE(dbtest::word(uses[0], R::voluse::job_id.off), old_job);
        }
        (void)kvldb_close(sock);
        // Clears away the database server processes before the next round sets up its own
        // database.
        dbtest::reap_servers();
    }
}

TEST(VolumeWriter, HardWriteErrors) {
    struct Case {
        const char* name;
        int action;
        std::vector<std::string> answers;
        int status;
        int state;
    };
    // Action 1 goes on without asking, 2 ends the run, and 0 asks the operator. After "retry" the
    // write fails again and the question comes back, which is why a second answer, "new", is
    // needed.
    for (const Case& c : {Case{"skip", 1, {}, 0, 0}, Case{"quit", 2, {}, 254, 126},
                          Case{"answered retry, then new volume", 0, {"retry", "new"}, 0, 0},
                          Case{"answered quit", 0, {"QUIT"}, 254, 126}}) {
        SCOPED_TRACE(c.name);
        qortest::InstallDir inst;
        // The first five records of tape file 0 succeed and the sixth write fails with an I/O
        // error.
        qortest::write_file(inst / "simtape", "/dev/nst0 a.img eio=0:5\n/dev/nst1 b.img\n");
        qortest::WriterRun wr(inst, {"/dev/nst0", "/dev/nst1"}, [&](std::uint8_t* s) {
            v::tape_error_action.set(s, c.action);
            v::tape_error_copy.set(s, c.action);
        });
        if (!c.answers.empty()) wr.answer_later(c.answers);
        auto r = wr.write({kFull, kFull, kFull, kFull, kFull, kFull, kFull, {0, kEnd}});
        EXPECT_EQ(r.status, c.status) << r.out << r.err << log_text(inst);
        auto a = qor::simtape::read_image(inst / "a.img").items;
        ASSERT_GE(a.size(), 5u);
        // Whatever the answer was, the five buffers written before the error stay intact on the
        // first tape.
        for (int i = 0; i < 5; ++i) expect_filled(a[static_cast<std::size_t>(i)].data, i + 1, 4096);
        EXPECT_EQ(shown(r, qor::writer::wmsg::bad_block), c.action != 2);
        if (c.status == 0) {
            auto shape = qortest::tape_shape(inst / "b.img");
            // Nothing is lost in the change of volume: behind the start-of-tape block come buffers
            // 6 and 7, the failed one first, then a mark, the capacity buffer and its mark.
            EXPECT_EQ(shape, (std::vector<int>{kTapeBlock, 4096, 4096, -1, 4096, -1}));
            auto b = qor::simtape::read_image(inst / "b.img").items;
            expect_filled(b[1].data, 6, 4096);
        } else {
            EXPECT_EQ(qor::sm1f::run_state.get(sm1), c.state);
        }
    }
}
