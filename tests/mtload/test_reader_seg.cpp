#include "mtload/reader_seg.h"
#include "common/runobjects.h"
#include "mtload/restore_run.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <tuple>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qor;

namespace {

// One process plays both sides: whenever the engine would wait for a full
// buffer, the "reader" queues the next prepared chunks while buffers are free.
struct Harness : sm2::Sync {
    std::vector<std::uint8_t> seg;
    std::deque<std::pair<std::int32_t, std::string>> chunks;  // length word, data
    std::vector<long> woken;
    int block = 0;
    Harness(int units, std::int32_t size, std::int32_t wanted_offset = 0, bool restarted = false)
        : seg(sm2::header_size + static_cast<std::size_t>(units) * sm2::unit) {
        sm2::init(seg.data(), 42, units, size, wanted_offset, restarted);
    }
    int free_count() { return sm2::I32{sm2::free_queue + 8}.get(seg.data()); }
    void lock(int) override {}
    void unlock(int) override {}
    void wake(long type) override { woken.push_back(type); }
    void sleep(long type) override {
        ASSERT_EQ(type, sm2::wake_engine_full);
        while (!chunks.empty() && free_count() > 0) {
            int idx;
            sm2::get_gsbuf(seg.data(), *this, idx);
            auto [len, bytes] = chunks.front();
            chunks.pop_front();
            std::copy(bytes.begin(), bytes.end(), sm2::data(seg.data(), idx).begin());
            sm2::put_gsbuf(seg.data(), *this, idx, {0, 1, block++, len});
        }
    }
    void add(const std::string& s) { chunks.emplace_back(static_cast<std::int32_t>(s.size()), s); }
    void marker(std::int32_t len) { chunks.emplace_back(len, std::string()); }
};

std::string read(sm2::Source& src, std::size_t n) {
    std::string s(n, '\0');
    EXPECT_TRUE(src.getsome(std::span(reinterpret_cast<std::uint8_t*>(s.data()), n)));
    return s;
}

}  // namespace

TEST(ReaderSegment, BytesJoinAcrossBuffersAndVolumes) {
    Harness h(2, 512);  // two buffers of 512 bytes
    EXPECT_EQ(sm2::nbuffers.get(h.seg.data()), 2);
    h.add("abcde12345");
    h.add("678");
    h.marker(sm2::end_of_volume);  // the next volume follows seamlessly
    h.add("xyz");
    h.marker(sm2::stop);
    sm2::Source src(h.seg.data(), h, 512, true);
    EXPECT_EQ(read(src, 7), "abcde12");
    EXPECT_EQ(read(src, 6), "345678");  // split 3 + 3 over two buffers
    EXPECT_EQ(h.free_count(), 1);        // the first buffer went back before the second was read out
    EXPECT_EQ(read(src, 2), "xy");
    EXPECT_EQ(std::count(h.woken.begin(), h.woken.end(), sm2::wake_reader_go_on), 1);
    std::uint8_t b[2];
    EXPECT_FALSE(src.getsome(b));  // one byte left, then the stop
}

TEST(ReaderSegment, RestartOffsetAndTheRing) {
    struct Case {
        std::int32_t wanted;
        char first;
    } cases[] = {{1, 'a'}, {0, 'a'}, {-5, 'a'}, {4, 'd'}};
    for (const auto& c : cases) {
        Harness h(1, 512, c.wanted, true);
        h.add("abcdefgh");
        sm2::Source src(h.seg.data(), h, 512, false);
        EXPECT_EQ(read(src, 1)[0], c.first) << c.wanted;
    }

    Harness h(4, 512);
    std::string data;
    for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
    h.add(data.substr(0, 512));
    h.add(data.substr(512));
    sm2::Source src(h.seg.data(), h, 512, false);
    EXPECT_EQ(read(src, 10), data.substr(0, 10));
    src.record(true);
    EXPECT_EQ(read(src, 300), data.substr(10, 300));
    const auto before = src.position();
    EXPECT_EQ(before.offset, 11);
    src.rewind();
    EXPECT_EQ(read(src, 100), data.substr(10, 100));
    // Reads served from the ring do not move the start position.
    EXPECT_EQ(src.position().block, before.block);
    EXPECT_EQ(src.position().offset, before.offset);
    EXPECT_EQ(read(src, 250), data.substr(110, 250));
    EXPECT_EQ(read(src, 10), data.substr(360, 10));
}

TEST(ReaderSegment, CreationHalvesRefusedSizes) {
    static std::vector<std::size_t> tried;
    auto refuse_all = [](key_t, std::size_t size, int flags) {
        if (!(flags & IPC_CREAT)) {
            errno = ENOENT;
            return -1;
        }
        tried.push_back((size - sm2::header_size) / sm2::unit);
        errno = EINVAL;
        return -1;
    };
    sm2::Created c;
    qor::ipc::set_shmget(refuse_all);
    EXPECT_EQ(sm2::create(5000, c), -1);
    qor::ipc::set_shmget(nullptr);
    EXPECT_EQ(tried, (std::vector<std::size_t>{960, 480, 240, 120, 60, 30, 15, 7, 3}));

    // A real segment under the first free key; keys in use are passed over.
    const int base = 0x51A70000 + static_cast<int>(getpid() % 4096) * 4;
    int taken = shmget(base, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(taken, 0);
    struct Gone {
        int id;
        ~Gone() { shmctl(id, IPC_RMID, nullptr); }
    } g1{taken};
    ASSERT_EQ(sm2::create(base, c), 0);
    Gone g2{c.id};
    EXPECT_EQ(c.key, base + 1);
    EXPECT_EQ(c.size, sm2::max_size);
}

// Each wake-up the engine takes comes off the pending count, so that every
// buffer handed into the empty full queue wakes it: a count left standing
// would stop the wake-ups after two.
TEST(ReaderSegment, EveryWakeupTakenComesOffThePendingCount) {
    Harness h(1, 512);
    for (int i = 0; i < 5; ++i) h.add(std::string(10, static_cast<char>('a' + i)));
    for (int i = 0; i < 5; ++i) {
        int idx = -1;
        auto s = sm2::get_buffer(h.seg.data(), h, idx);
        EXPECT_EQ(s.length, 10);
        EXPECT_EQ(sm2::data(h.seg.data(), idx)[0], 'a' + i);
        EXPECT_EQ(sm2::pending_full.get(h.seg.data()), 0) << "take " << i;
        sm2::put_buffer(h.seg.data(), h, idx);
    }
    EXPECT_EQ(std::count(h.woken.begin(), h.woken.end(), sm2::wake_engine_full), 5);
}

// Buffers the engine gives back wake a reader waiting for one once half of
// them are free again, or when the engine hands the held-back wake-up on
// before it waits: never per buffer, never lost.
TEST(ReaderSegment, FreeBuffersWakeTheReaderInBatches) {
    Harness h(4, 512);  // four buffers
    ASSERT_EQ(sm2::nbuffers.get(h.seg.data()), 4);
    auto take_all = [&] {
        std::vector<int> taken;
        for (int i = 0; i < 4; ++i) {
            int idx = -1;
            sm2::get_gsbuf(h.seg.data(), h, idx);
            taken.push_back(idx);
        }
        return taken;
    };
    auto wakes = [&] { return std::count(h.woken.begin(), h.woken.end(), sm2::wake_reader_free); };
    bool owed = false;
    auto taken = take_all();
    sm2::put_buffer(h.seg.data(), h, taken[0], &owed);
    EXPECT_TRUE(owed);
    EXPECT_EQ(wakes(), 0);
    sm2::put_buffer(h.seg.data(), h, taken[1], &owed);
    EXPECT_FALSE(owed);
    EXPECT_EQ(wakes(), 1);
    sm2::put_buffer(h.seg.data(), h, taken[2], &owed);
    sm2::put_buffer(h.seg.data(), h, taken[3], &owed);
    EXPECT_EQ(wakes(), 1) << "the queue did not leave empty again";

    taken = take_all();
    sm2::put_buffer(h.seg.data(), h, taken[0], &owed);
    sm2::hand_on_free(h.seg.data(), h, owed);
    EXPECT_FALSE(owed);
    sm2::hand_on_free(h.seg.data(), h, owed);
    EXPECT_EQ(wakes(), 2);
}

TEST(ReaderSegment, WhatFollowsIsShownWithoutBeingTaken) {
    Harness h(4, 512);
    h.add("abcdefgh");
    h.add("ijkl");
    h.marker(sm2::end_of_volume);
    h.add("mnop");
    sm2::Source src(h.seg.data(), h, 512, false);
    EXPECT_EQ(src.ahead().at, -1) << "nothing is known before the first read";
    EXPECT_EQ(read(src, 3), "abc");
    auto shown = [](const restore::Lookahead& a) {
        std::string s;
        for (auto p : a.parts) s.append(p.begin(), p.end());
        return s;
    };
    const restore::Lookahead a = src.ahead();
    EXPECT_EQ(a.at, 3);
    // The current buffer's rest and the full buffers up to the volume's end.
    EXPECT_EQ(shown(a), "defghijkl");
    EXPECT_EQ(read(src, 7), "defghij");
    EXPECT_EQ(src.ahead().at, 10);
    EXPECT_EQ(shown(src.ahead()), "kl");
    // While the recovery's ring is given again the next bytes are not the
    // segment's.
    src.record(true);
    EXPECT_EQ(read(src, 1), "k");
    src.rewind();
    EXPECT_EQ(src.ahead().at, -1);
    EXPECT_EQ(read(src, 3), "klm");
}

// Bytes taken where they lie are those a copy gives, with the same read
// position and the same bytes after them; what is not in one piece in the
// current buffer, or comes while the recovery records, is left to getsome.
TEST(ReaderSegment, BytesTakenInPlaceAreThoseACopyGives) {
    auto fill = [](Harness& h) {
        h.add("abcdefgh");
        h.add("ijkl");
        h.marker(sm2::end_of_volume);
        h.add("mnopqrst");
        h.marker(sm2::stop);
    };
    Harness hp(4, 512), hc(4, 512);
    fill(hp);
    fill(hc);
    sm2::Source in_place(hp.seg.data(), hp, 512, false), copied(hc.seg.data(), hc, 512, false);
    struct Step {
        std::size_t n;
        bool in_place;  // whether it can be taken where it lies
    } steps[] = {{2, false}, {3, true}, {3, true}, {1, false}, {3, true}, {5, false}, {2, true}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.n);
        const std::string want = read(copied, s.n);
        const auto got = in_place.take_in_place(s.n);
        EXPECT_EQ(!got.empty(), s.in_place);
        EXPECT_EQ(got.empty() ? read(in_place, s.n) : std::string(got.begin(), got.end()), want);
        const restore::ListPosition a = in_place.position(), b = copied.position();
        EXPECT_EQ(std::tie(a.volume, a.tape_file, a.block, a.offset), std::tie(b.volume, b.tape_file, b.block, b.offset));
    }
    // While the recovery records, every byte goes through its ring.
    in_place.record(true);
    EXPECT_TRUE(in_place.take_in_place(1).empty());
    EXPECT_EQ(read(in_place, 1), "t");
}

// The run's queue semaphores are tokens and its other semaphores locks: the
// exchange's Sync keeps two processes out of each other's hold on either
// kind, and a token a stopped process left held is made free again.
TEST(ReaderSegment, RunLocksOfBothKindsKeepTwoProcessesApart) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::PrivateSems sems(25);
    this_process->sem_id = sems.id();
    ASSERT_TRUE(restore::free_queue_tokens());
    struct Shared {
        std::atomic<int> holder, overlaps, taken;
    };
    void* page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    Shared* sh = new (page) Shared{};
    const int unit_table = 9;  // a lock, not a queue's token
    for (int sem : {sm2::sem_full, unit_table}) {
        SCOPED_TRACE(sem);
        sh->overlaps = sh->taken = 0;
        qortest::Children kids;
        auto worker = [&] {
            restore::RunSync sync;
            for (int i = 0; i < 200; ++i) {
                sync.lock(sem);
                if (sh->holder.exchange(getpid()) != 0) sh->overlaps++;
                usleep(50);
                if (sh->holder.exchange(0) != getpid()) sh->overlaps++;
                sh->taken++;
                sync.unlock(sem);
            }
            return 0;
        };
        pid_t a = kids.spawn(worker), b = kids.spawn(worker);
        const int sa = kids.wait(a), sb = kids.wait(b);
        ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb));
        EXPECT_EQ(sh->overlaps.load(), 0);
        EXPECT_EQ(sh->taken.load(), 400);
        EXPECT_EQ(sems.value(sem), sem == unit_table ? 0 : 1);  // free
    }
    // A token left held by a process that was stopped.
    qortest::Children kids;
    const int st = kids.wait(kids.spawn([] {
        restore::RunSync().lock(sm2::sem_full);
        return 0;
    }));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(sems.value(sm2::sem_full), 0);
    ASSERT_TRUE(restore::free_queue_tokens(std::array{sm2::sem_full}));
    restore::RunSync sync;
    sync.lock(sm2::sem_full);
    sync.unlock(sm2::sem_full);
    EXPECT_EQ(sems.value(sm2::sem_full), 1);
    munmap(page, sizeof(Shared));
}
