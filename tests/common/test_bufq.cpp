/*
 * Checks how a producer and a writer pass buffers, and how index entries travel, through queues
 * kept in a shared segment, and the linked lists of the kind such queues use. The functions under
 * test find their semaphores, message queue and segments through this_process, so each queue test
 * points those globals at private ones first and clears the segment pointers when done. Tests that
 * stay in one process use Segment, in ordinary memory; those that fork use SharedRun, whose
 * mapping the children share. Waiting is either simulated, by setting the waiting flags and
 * counting the wake-up messages, or real, with a child process that blocks.
 */
#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"

#include <gtest/gtest.h>
#include <array>
#include <numeric>
#include <stdexcept>
#include <poll.h>
#include <sys/msg.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace bs = qor::bufseg;
namespace is = qor::idxseg;

namespace {

// A buffer segment in this process's memory, set up as the engine does,
// with the producer's first buffer taken.
struct Segment {
    static constexpr int kSize = 1000;
    static constexpr int kBuffers = 10;
    qortest::PrivateSems sems{9};
    qortest::PrivateQueue queue;
    std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(bs::kFullSize);
    // The order matters: the queue functions work on this_process, so the ids and sm2 are set
    // first, and the queues must exist before get_buffer1 can take from them. The buffer number
    // left in cur is dropped because tests read it back from producer_current.
    Segment() {
        this_process->sem_id = sems.id();
        this_process->msgid = queue.id();
        this_process->sm2 = mem.data();
        this_process->pwhereto = 1;
        qor::set_bufq_main({});
        bs::drive.set(this_process->sm2, 0);
        qor::init_buffer_queues(this_process->sm2, kBuffers, kSize);
        int cur = -1;
        get_buffer1(cur);
    }
    // Runs before mem is freed, so the global does not point at released memory between tests.
    ~Segment() { this_process->sm2 = nullptr; }
};

// A copy of one descriptor as the writer would see it. For a data buffer, flag is the number of
// bytes of the same append still to come, and total the bytes handed on so far, this buffer
// included.
struct Handed {
    int count, flag;
    double total;
    bool operator==(const Handed&) const = default;
};

// The run's semaphores and queue for this test, and a segment of `size`
// bytes shared with the processes the test forks.
struct SharedRun {
    qortest::PrivateSems sems{9};
    qortest::PrivateQueue queue;
    std::size_t size;
    std::uint8_t* mem;
    // A shared anonymous mapping starts as zeros and stays common to parent and children after a
    // fork, which a vector's memory would not. If it fails, the exception leaves the constructor,
    // and the members already built are still destroyed.
    explicit SharedRun(std::size_t n)
        : size(n), mem(static_cast<std::uint8_t*>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
        if (mem == MAP_FAILED) throw std::runtime_error("mmap failed");
        this_process->sem_id = sems.id();
        this_process->msgid = queue.id();
    }
    // Unmaps but leaves sm2 and sm3 alone, so a test must clear whichever it pointed here.
    ~SharedRun() { munmap(mem, size); }
    // A copy would unmap the same memory a second time.
    SharedRun(const SharedRun&) = delete;
    SharedRun& operator=(const SharedRun&) = delete;
};

// Empties the full queue in order and gives each buffer back once its descriptor has been read,
// since a free buffer may be filled again. seg has to be this_process->sm2, because put_pswbuf is
// not told which segment to use.
std::vector<Handed> drain(std::uint8_t* seg) {
    std::vector<Handed> out;
    int i;
    while (qor::dequeue(seg, bs::full_queue, i) == 0) {
        auto d = [&](auto f) { return bs::descriptors.field(static_cast<std::size_t>(i), f).get(seg); };
        out.push_back({d(bs::desc::count), d(bs::desc::flag), d(bs::desc::total)});
        int back = i;
        put_pswbuf(back);
    }
    return out;
}

// gtest finds this through the type's namespace and prints readable values when two lists of
// Handed differ.
std::ostream& operator<<(std::ostream& o, const Handed& h) {
    return o << "{" << h.count << ", " << h.flag << ", " << h.total << "}";
}

}  // namespace

TEST(BufferHandOver, PutSomeCases) {
    // appends are the lengths given to put_some, handed the descriptors expected on the full
    // queue, fill what stays in the producer's buffer. A full buffer waits for the next append.
    // Appending 2500 hands on 1000 with 1500 to come, then 1000 with 500 to come, and keeps 500.
    // After 400, an append of 601 puts 600 in the started buffer and hands it on with flag 1.
    // Lengths -1 and -2 carry no bytes: they hand on the buffer as it is, with the length as its
    // flag.
    struct Case {
        const char* name;
        std::vector<int> appends;
        std::vector<Handed> handed;
        int fill;
    } cases[] = {
        {"exactly the free room stays", {1000}, {}, 1000},
        {"the next append hands the full one on with flag 0", {1000, 10}, {{1000, 0, 1000}}, 10},
        {"two and a half buffers", {2500}, {{1000, 1500, 1000}, {1000, 500, 2000}}, 500},
        {"filling up a started buffer", {400, 600}, {}, 1000},
        {"one byte over", {400, 601}, {{1000, 1, 1000}}, 1},
        {"end on an empty buffer", {-1}, {{0, -1, 0}}, 0},
        {"end of the drive's part", {300, -2}, {{300, -2, 300}}, 0},
        {"nothing for 0 and below -2", {0, -3, 5}, {}, 5},
        {"exact multiple", {3000}, {{1000, 2000, 1000}, {1000, 1000, 2000}}, 1000},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segment seg;
        std::vector<std::uint8_t> data;
        std::size_t sent = 0;
        for (int a : c.appends) {
            // Marker lengths get an empty chunk, as they bring no data.
            std::vector<std::uint8_t> chunk(a > 0 ? a : 0);
            // The bytes continue the pattern of the earlier appends, modulo 256: after 400 bytes
            // the next chunk starts at 144. Since 1000 is not a multiple of 256, buffers swapped
            // or repeated would not compare equal.
            std::iota(chunk.begin(), chunk.end(), static_cast<std::uint8_t>(sent));
            data.insert(data.end(), chunk.begin(), chunk.end());
            int len = a;
            put_some(chunk.data(), len);
            if (a > 0) sent += a;
        }
        std::vector<std::uint8_t> got;
        int i;
        std::vector<Handed> handed;
        // Unlike drain, this keeps the buffers, because their contents are read too. No case hands
        // on more than two, so the ten do not run out.
        while (qor::dequeue(this_process->sm2, bs::full_queue, i) == 0) {
            auto d = [&](auto f) {
                return bs::descriptors.field(static_cast<std::size_t>(i), f).get(this_process->sm2);
            };
            handed.push_back({d(bs::desc::count), d(bs::desc::flag), d(bs::desc::total)});
            auto b = qor::buffer_data(this_process->sm2, i);
            got.insert(got.end(), b.begin(), b.begin() + d(bs::desc::count));
        }
        EXPECT_EQ(handed, c.handed);
        EXPECT_EQ(bs::producer_fill.get(this_process->sm2), c.fill);
        int cur = bs::producer_current.get(this_process->sm2);
        auto b = qor::buffer_data(this_process->sm2, cur);
        // What has not been handed on still lies in the producer's own buffer. Handed buffers and
        // this rest together must give the appended bytes, none lost or doubled.
        got.insert(got.end(), b.begin(), b.begin() + bs::producer_fill.get(this_process->sm2));
        EXPECT_EQ(got, data);
        // Markers and ignored lengths add nothing to either counter: the case {0, -3, 5} ends at
        // 5.
        EXPECT_EQ(bs::bytes_put.get(this_process->sm2), static_cast<double>(sent));
        EXPECT_EQ(bs::bytes_put32.get(this_process->sm2), sent);
    }
}

TEST(BufferHandOver, CompressorBytesAreCountedApartAndSaveMarksCarryTheirFlag) {
    Segment seg;
    std::vector<std::uint8_t> main(64);
    // A stand-alone main area with two fields, compress at offset 0 and wakeups at 4. With
    // compress set to 1, put_some adds to comptotalseen and leaves bytes_put at zero.
    qor::layout::Field<std::int32_t> compress{0}, wakeups{4};
    compress.set(main.data(), 1);
    qor::set_bufq_main({main.data(), wakeups, compress});
    // This total belongs to the process and not to the segment, so an earlier test could have left
    // a value in it.
    this_process->comptotalseen = 0;
    std::vector<std::uint8_t> chunk(1500, 7);
    int len = 1500;
    put_some(chunk.data(), len);
    EXPECT_EQ(this_process->comptotalseen, 1500.0);
    EXPECT_EQ(bs::bytes_put.get(this_process->sm2), 0.0);
    // Of the 1500 bytes, 1000 have gone on and 500 wait in the producer's buffer. The first mark
    // sends those 500 with its flag; the second finds a fresh buffer and sends it empty. That
    // makes three buffers.
    put_savemark(-1);
    put_savemark(0);
    auto h = drain(this_process->sm2);
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[1].count, 500);
    EXPECT_EQ(h[1].flag, bs::kFlagSaveMark);
    EXPECT_EQ(h[2].count, 0);
    EXPECT_EQ(h[2].flag, bs::kFlagSaveMarkEos);
    // The main area is a local vector, so the queue code must let go of it before the test
    // returns.
    qor::set_bufq_main({});
}

// Counts by receiving, so the messages are gone afterwards and a second call sees just those sent
// since. IPC_NOWAIT ends the loop on an empty queue instead of blocking. The size passed leaves
// out the leading type, as msgrcv requires. The pending counts in the segment are not touched.
int wakeups_waiting(long type) {
    struct {
        long type;
        char b[8];
    } m;
    int n = 0;
    while (msgrcv(this_process->msgid, &m, sizeof m.b, qor::wake_wire_type(type), IPC_NOWAIT) >= 0) ++n;
    return n;
}

// A consumer that waits is woken once half the buffers are there for it,
// at a flagged buffer, or when the producer is about to wait: never per
// buffer, never one that does not wait, never more than the pending bound.
TEST(BufferHandOver, WakeupsGoInBatchesAndStayBounded) {
    std::vector<std::uint8_t> chunk(1000, 1);
    // Each append fills one buffer exactly, and it goes on at the next append. From a fresh
    // segment, n calls therefore leave n - 1 buffers on the full queue and one with the producer.
    auto hand_on = [&](int buffers) {
        for (int i = 0; i < buffers; ++i) {
            int len = 1000;
            put_some(chunk.data(), len);
        }
    };
    const long full = qor::dwake::writer_full(0);
    // Sets the flag a waiting writer would set, so no second process is needed.
    auto writer_waits = [] { bs::consumer_waiting.set(this_process->sm2, 1); };
    {
        SCOPED_TRACE("half of the ten buffers");
        Segment seg;
        writer_waits();
        hand_on(5);  // the fifth stays the producer's own
        EXPECT_EQ(wakeups_waiting(full), 0);
        // The sixth append hands on the fifth buffer, and five is half of ten, so one wake-up goes
        // out.
        hand_on(1);
        EXPECT_EQ(wakeups_waiting(full), 1);
        // The first wake-up was received but is still counted as pending, since no real writer has
        // taken it off. One more brings the count to two, and the rest of these buffers send none.
        hand_on(3);
        EXPECT_EQ(bs::pending_full2.get(this_process->sm2), 2) << "at most two on their way";
    }
    {
        SCOPED_TRACE("a writer that does not wait");
        Segment seg;
        // Eight buffers are full, and the end marker adds a flagged one. Both would be grounds for
        // a wake-up, as would before_blocking, but consumer_waiting is not set.
        hand_on(9);
        int end = bs::kFlagEnd;
        put_some(nullptr, end);
        qor::before_blocking();
        EXPECT_EQ(wakeups_waiting(full), 0);
    }
    {
        SCOPED_TRACE("the end of the stream");
        Segment seg;
        writer_waits();
        // One full buffer is far below half; it is the flag on the next that has to wake the
        // writer.
        hand_on(2);
        int end = bs::kFlagEnd;
        put_some(nullptr, end);
        EXPECT_EQ(wakeups_waiting(full), 1);
    }
    {
        SCOPED_TRACE("the producer about to wait");
        Segment seg;
        writer_waits();
        // Again one full buffer, too few for a wake-up, until before_blocking sends the one held
        // back. Without it both sides could wait for each other.
        hand_on(2);
        EXPECT_EQ(wakeups_waiting(full), 0);
        qor::before_blocking();
        EXPECT_EQ(wakeups_waiting(full), 1);
    }
    {
        SCOPED_TRACE("the writer gives buffers back");
        Segment seg;
        int cur = -1;
        std::vector<int> taken;
        // Segment already took one of the ten, which leaves nine.
        for (int i = 0; i < 9; ++i) {  // every free buffer
            get_buffer1(cur);
            taken.push_back(cur);
        }
        bs::producer_waiting.set(this_process->sm2, 1);
        const long free = qor::dwake::producer_free(0);
        // Four free buffers are short of half; the fifth, given back below, reaches it.
        for (int i = 0; i < 4; ++i) put_pswbuf(taken[i]);
        EXPECT_EQ(wakeups_waiting(free), 0);
        put_pswbuf(taken[4]);
        EXPECT_EQ(wakeups_waiting(free), 1);
    }
}

// The writer takes what is full under one hold of the lock, in order, never
// more than it asks for, and gives several back at once with one wake-up
// for a producer that waits.
TEST(BufferHandOver, TheWriterTakesAndGivesBackSeveralBuffersAtOnce) {
    Segment seg;
    int cur = bs::producer_current.get(this_process->sm2);
    // The counts 1, 2 and 3 serve as labels that show the order later on. Afterwards three buffers
    // are full, one is the producer's and six are free.
    for (int count = 1; count <= 3; ++count) {
        put_buffer1(cur, count, 0, 0);
        get_buffer1(cur);
    }
    const int takes = bs::consumer_takes.get(this_process->sm2);
    std::array<int, 2> two{};
    // The span's size is the most that is taken: two of the three here. The next call asks for
    // eight and comes back with the one that is left instead of waiting for more.
    ASSERT_EQ(get_pswbufs(two), 2);
    std::array<int, 8> rest{};
    ASSERT_EQ(get_pswbufs(rest), 1);
    // consumer_takes counts buffers, not calls: two calls, three takes.
    EXPECT_EQ(bs::consumer_takes.get(this_process->sm2), takes + 3);
    std::vector<int> taken{two[0], two[1], rest[0]}, counts;
    for (int b : taken) counts.push_back(bs::descriptors.field(static_cast<std::size_t>(b), bs::desc::count).get(this_process->sm2));
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(qor::queued_hint(this_process->sm2, bs::full_queue), 0);

    // Six of the ten free: the producer that waits is woken once.
    std::vector<int> held;
    while (qor::queued_hint(this_process->sm2, bs::free_queue) > 0) {
        get_buffer1(cur);
        held.push_back(cur);
    }
    held.insert(held.end(), taken.begin(), taken.end());
    bs::producer_waiting.set(this_process->sm2, 1);
    // These are exactly the six taken from the free queue just above. They pass the half-way mark
    // within a single call, so one message is expected.
    put_pswbufs(std::span<const int>(held).first(6));
    EXPECT_EQ(wakeups_waiting(qor::dwake::producer_free(0)), 1);
    EXPECT_EQ(qor::queued_hint(this_process->sm2, bs::free_queue), 6);
    int first = -1;
    ASSERT_EQ(qor::dequeue(this_process->sm2, bs::free_queue, first), 0);
    // The free queue is first in, first out, so the order of the span shows in the order of reuse.
    EXPECT_EQ(first, held[0]) << "given back in order";
}

// The buffers a waiting writer is woken for may come from more than one
// process: one that put the first buffer and ended must not leave the
// writer asleep.
TEST(BufferHandOver, AWaitingWriterIsWokenWhoeverFilledItsQueue) {
    SharedRun run(bs::kFullSize);
    // Set before the fork, so that the child inherits the pointer to the shared mapping.
    this_process->sm2 = run.mem;
    this_process->pwhereto = 1;
    qor::set_bufq_main({});
    bs::drive.set(this_process->sm2, 0);
    qor::init_buffer_queues(this_process->sm2, 10, 100);
    bs::consumer_waiting.set(this_process->sm2, 1);
    // Hands on a descriptor with count 1; no data is written, as this test looks at wake-ups
    // alone.
    auto put_one = [] {
        int cur = -1;
        get_buffer1(cur);
        put_buffer1(cur, 1, 0, 0);
    };
    qortest::Children kids;
    pid_t first = kids.spawn([&] {
        put_one();
        return 0;
    });
    // The child has ended before the parent puts anything. Its one buffer and the parent's four
    // reach five, so the decision has to rest on the count in the segment: a count kept per
    // process would stop at four.
    EXPECT_EQ(WEXITSTATUS(kids.wait(first)), 0);
    for (int i = 0; i < 4; ++i) put_one();  // five buffers wait: half of ten
    EXPECT_EQ(wakeups_waiting(qor::dwake::writer_full(0)), 1);
    this_process->sm2 = nullptr;
}

TEST(IndexQueue, EntriesTravelAndOversizeIsRefused) {
    SharedRun run(is::kSize);
    this_process->sm3 = run.mem;
    // Only sm3 is shared. The main area and sm2 are private, so a forked child works on its own
    // copies, and wakeups is checked before the fork.
    std::vector<std::uint8_t> main(64), seg2(bs::kFullSize);
    qor::layout::Field<std::int32_t> wakeups{4};
    qor::set_bufq_main({main.data(), wakeups, qor::layout::Field<std::int32_t>{0}});
    this_process->sm2 = seg2.data();
    // The drive number is stored with each entry as its stream, which is checked below.
    bs::drive.set(this_process->sm2, 3);
    qor::init_index_queues(this_process->sm3);

    std::vector<std::uint8_t> big(601, 1), ok(600, 2);
    // One byte over the limit of 600 is refused and takes up no slot, since 128 entries still fit
    // afterwards.
    EXPECT_FALSE(addindex(5, big.data(), 601, 1.0));
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(addindex(7, ok.data(), 600, i));
    // Filling all 128 slots counted a single wake-up, not one per entry.
    EXPECT_EQ(wakeups.get(main.data()), 1);

    // The free queue is empty: a producer waits until the builder gives a
    // slot back.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    qortest::Children kids;
    // The child blocks inside addindex, and its byte in the pipe tells the parent that the call
    // has returned. Type 11 and position -1.0 set its entry apart from the others.
    pid_t p = kids.spawn([&] {
        std::uint8_t d[3] = {9, 8, 7};
        bool r = addindex(11, d, 3, -1.0);
        char c = r ? 'y' : 'n';
        return write(pipefd[1], &c, 1) == 1 ? 0 : 1;
    });
    pollfd pf{pipefd[0], POLLIN, 0};
    // A result of 0 means 300 ms went by without a byte, so the child is still waiting.
    EXPECT_EQ(poll(&pf, 1, 300), 0) << "the producer must wait for a free slot";
    int idx = -1;
    get_libuf(idx);
    EXPECT_EQ(idx, 0);
    auto e = [&](int i, auto f) { return is::entries.field(static_cast<std::size_t>(i), f).get(this_process->sm3); };
    EXPECT_EQ(e(idx, is::entry::type), 7);
    EXPECT_EQ(e(idx, is::entry::length), 600);
    EXPECT_EQ(e(idx, is::entry::stream), 3);
    // Giving slot 0 back lets the child go on; the read below blocks until it has.
    put_libuf(idx);
    char c = 0;
    ASSERT_EQ(read(pipefd[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_EQ(WEXITSTATUS(kids.wait(p)), 0);
    // 127 old entries, then the waiter's.
    for (int i = 1; i < 128; ++i) {
        get_libuf(idx);
        put_libuf(idx);
    }
    // The waiter's entry comes last although it went into a slot that had been freed, so the order
    // is that of the queue and not of the slot numbers.
    get_libuf(idx);
    EXPECT_EQ(e(idx, is::entry::type), 11);
    EXPECT_EQ(e(idx, is::entry::position), -1.0);
    // One is the number waiting now, back at zero; the other keeps counting, and one wait took
    // place.
    EXPECT_EQ(is::producers_waiting.get(this_process->sm3), 0);
    EXPECT_EQ(is::producer_waits.get(this_process->sm3), 1);
    close(pipefd[0]);
    close(pipefd[1]);
    this_process->sm3 = nullptr;
    this_process->sm2 = nullptr;
    qor::set_bufq_main({});
}

TEST(LinkedQueues, OrderLinksAndARepairedHeader) {
    // Four 12-byte elements after a 12-byte header.
    std::vector<std::uint8_t> seg(12 + 4 * 12);
    // Offset, element size and number of elements, so element 1 starts at 12 + 12 = 24. The
    // header's three words are first, last and count; an element begins with its previous and next
    // links, and -1 means none.
    const qor::layout::Table elems{12, 12, 4};
    auto word = [&](std::size_t off) { return qor::layout::get_i32(seg.data() + off); };
    for (int i = 0; i < 4; ++i) qor::layout::put_i32(seg.data() + elems.at(i) + 8, i);
    qor::layout::put_i32(seg.data(), -1);
    qor::layout::put_i32(seg.data() + 4, -1);
    // The result tells whether the queue was empty before: -1 if so, 0 if not. Adding 2, 0 and 3
    // keeps queue order different from memory order, so only the links can give it back.
    EXPECT_EQ(qor::link_enqueue(seg.data(), 0, elems, 2), -1) << "was empty";
    EXPECT_EQ(qor::link_enqueue(seg.data(), 0, elems, 0), 0);
    EXPECT_EQ(qor::link_enqueue(seg.data(), 0, elems, 3), 0);
    EXPECT_EQ(word(0), 2);
    EXPECT_EQ(word(4), 3);
    EXPECT_EQ(word(8), 3);
    EXPECT_EQ(word(elems.at(0)), 2) << "previous of 0";
    EXPECT_EQ(word(elems.at(0) + 4), 3) << "next of 0";
    int got = -1;
    std::vector<int> order;
    while (qor::link_dequeue(seg.data(), 0, elems, got) == 0) order.push_back(got);
    EXPECT_EQ(order, (std::vector<int>{2, 0, 3}));
    EXPECT_EQ(word(0), -1);
    EXPECT_EQ(word(8), 0);
    // A count without a first element reads as empty and is put right.
    qor::layout::put_i32(seg.data() + 8, 2);
    EXPECT_EQ(qor::link_dequeue(seg.data(), 0, elems, got), -1);
    EXPECT_EQ(word(8), 0);
    // The count starts again from the repaired 0 and ends at 1; with the stale 2 left in place it
    // would be 3.
    EXPECT_EQ(qor::link_enqueue(seg.data(), 0, elems, 1), -1);
    EXPECT_EQ(word(8), 1);
}

using qortest::soon;

// A waiter woken for a buffer takes its wake-up off the pending count: a
// count left standing stops the wake-ups after two and the waiter sleeps for
// good.  The writer waiting for full buffers and the producer waiting for
// free ones are each woken five times, by another process.
TEST(BufferHandOver, EveryWokenWaiterTakesItsWakeupOffThePendingCount) {
    SharedRun run(bs::kFullSize);
    this_process->sm2 = run.mem;
    this_process->pwhereto = 1;
    qor::set_bufq_main({});
    bs::drive.set(this_process->sm2, 0);
    constexpr int kRounds = 5;
    // The third word of the queue's header, its count of queued buffers.
    const qor::layout::Field<std::int32_t> full_count{bs::full_queue + 8};
    {
        SCOPED_TRACE("the writer waits for full buffers");
        qor::init_buffer_queues(this_process->sm2, 2, 100);
        qortest::Children kids;
        pid_t writer = kids.spawn([] {
            for (int i = 0; i < kRounds; ++i) {
                int cur = -1;
                get_pswbuf(cur);
                put_pswbuf(cur);
            }
            return 0;
        });
        for (int i = 0; i < kRounds; ++i) {
            // consumer_waits rises each time the writer goes to wait. Holding the buffer back
            // until it reaches i + 1 makes every round a real wake-up; a writer that found a
            // buffer ready would prove nothing.
            ASSERT_TRUE(soon([&] { return bs::consumer_waits.get(this_process->sm2) == i + 1; })) << "round " << i;
            int cur = -1;
            get_buffer1(cur);
            put_buffer1(cur, 1, 0, i);
        }
        EXPECT_EQ(kids.wait(writer, std::chrono::seconds(10)), 0);
        EXPECT_EQ(bs::pending_full2.get(this_process->sm2), 0);
    }
    {
        SCOPED_TRACE("the producer waits for free buffers");
        // With a single buffer, the producer has to wait for it again after each put.
        qor::init_buffer_queues(this_process->sm2, 1, 100);
        qortest::Children kids;
        pid_t producer = kids.spawn([] {
            // Six puts for five rounds: the first finds the buffer free, the other five wait for
            // it. The sixth buffer stays on the full queue at the end.
            for (int i = 0; i <= kRounds; ++i) {
                int cur = -1;
                get_buffer1(cur);
                put_buffer1(cur, 1, 0, i);
            }
            return 0;
        });
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(soon([&] {
                // Both conditions are needed: the buffer has been handed on, and the producer is
                // already waiting for it to come back.
                return full_count.get(this_process->sm2) == 1 && bs::producer_waiting.get(this_process->sm2) == 1;
            })) << "round "
                << i;
            int cur = -1;
            // Taken straight off the queue, since the check above has shown that one buffer is
            // there and the parent need not wait as a writer.
            ASSERT_EQ(qor::dequeue(this_process->sm2, bs::full_queue, cur), 0);
            put_pswbuf(cur);
        }
        EXPECT_EQ(kids.wait(producer, std::chrono::seconds(10)), 0);
        EXPECT_EQ(bs::pending_free2.get(this_process->sm2), 0);
    }
    // Cleared before run goes out of scope and unmaps the memory.
    this_process->sm2 = nullptr;
}
