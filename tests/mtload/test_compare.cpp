/*
 * Drives the compare of a volume's entries against the disk with everything in one process, so
 * that what it reports can be checked exactly. Records builds the stream a volume would give,
 * FileDisk answers the compare's read requests from real files in a temporary directory, and
 * compare_all passes the records one by one to a Comparer and collects its complaints. A table of
 * cases lists the expected complaints and restarts. Further tests cover a file that shrinks before
 * its read, the complaint texts, and the shared segment through which records travel. Records must
 * outlive the compare, because the records hold spans into its storage.
 */
#include "mtload/compare.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/bufq.h"
#include "common/layout.h"
#include "common/stream.h"
#include "tests/fixture/fixture.h"

using namespace qor::restore;
namespace st = qor::stream;
namespace vseg = qor::vseg;

namespace {

// The bytes lie between 1 and 251 and are never zero, so data cannot pass for a hole. Seed 1
// begins 2, 9, 16. As 251 is prime the sequence repeats only after 251 bytes, and seeds less than
// 251 apart differ at every position.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(1 + (seed + i * 7) % 251);
    return s;
}

// There is no O_TRUNC, so a second call on the same path keeps what is there, and a write past the
// end leaves a hole that reads as zeros. A failed ASSERT here leaves only this helper, not the
// test that called it.
void put_at(const std::string& path, const std::string& data, off_t at) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    close(fd);
}

// The disk reader as a test sees it: each request is read at once into
// packets of `packet` bytes (an error or an end packet as the real one posts
// them); a restart throws away what is left.
class FileDisk : public DiskSide {
public:
    // `packet` must be above zero, or the loop that cuts up the data would not advance.
    explicit FileDisk(std::size_t packet) : packet_(packet) {}
    // Queues every packet before returning. For 10000 bytes and packets of 2048 that is five
    // packets, at 0, 2048, 4096, 6144 and 8192, the last of 1808 bytes. An end packet follows only
    // when the file gave fewer bytes than were asked for.
    void request(std::string_view path, std::int32_t size) override {
        ++requests;
        int fd = open(std::string(path).c_str(), O_RDONLY);
        if (fd < 0) {
            push({}, 0, errno);
            return;
        }
        std::string data(static_cast<std::size_t>(size), '\0');
        ssize_t n = read(fd, data.data(), data.size());
        close(fd);
        // A failed read returns -1, which is raised to 0 before it can become a huge unsigned
        // size.
        data.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        for (std::size_t at = 0; at < data.size(); at += packet_) push(data.substr(at, packet_), static_cast<std::int32_t>(at), 0);
        // The end packet has no bytes and no error; its position is the number of bytes the file
        // really had.
        if (data.size() < static_cast<std::size_t>(size)) push({}, static_cast<std::int32_t>(data.size()), 0);
    }
    vseg::Packet next() override {
        if (queue_.empty()) {
            ADD_FAILURE() << "the compare waits for a packet that never comes";
            return {};  // an end: the compare stops
        }
        auto& [bytes, p] = queue_.front();
        // The bytes move to their lasting place before the span is taken. A short string may keep
        // its characters inside the object, so a span into the queue's copy would dangle after the
        // pop.
        store_.push_back(std::move(bytes));
        p.bytes = std::span(reinterpret_cast<const std::uint8_t*>(store_.back().data()), store_.back().size());
        // `p` refers to the queue's front element, so it is copied out before pop_front destroys
        // it.
        vseg::Packet out = p;
        queue_.pop_front();
        return out;
    }
    // Nothing is recycled: bytes handed out stay in store_ until the FileDisk goes away.
    void done(int) override {}
    void restart() override {
        // Only packets not yet taken are dropped; store_ is left alone, so spans already handed
        // out remain valid.
        queue_.clear();
        ++restarts;
    }
    int requests = 0, restarts = 0;

private:
    void push(std::string bytes, std::int32_t position, std::int32_t error) {
        vseg::Packet p;
        // Packets handed out plus packets waiting. Taking one moves it from one count to the
        // other, so the numbers run on without a gap; after a restart those of the dropped packets
        // are used again.
        p.index = static_cast<int>(store_.size() + queue_.size());
        // The length is read here because the string is moved away below. The span stays empty
        // until next() fills it in.
        p.length = static_cast<std::int32_t>(bytes.size());
        p.position = position;
        p.error = error;
        queue_.emplace_back(std::move(bytes), p);
    }
    std::size_t packet_;
    std::deque<std::pair<std::string, vseg::Packet>> queue_;
    // A deque, since growing at its end leaves the earlier strings, and the spans into them, where
    // they are.
    std::deque<std::string> store_;
};

// The records the engine sends, kept alive while the compare reads them.
struct Records {
    // The spans in `list` point into these vectors, which a deque does not move as it grows. A
    // copied Records would still point into the original, so it is passed by reference.
    std::deque<std::vector<std::uint8_t>> keep;
    std::vector<vseg::Record> list;
    std::span<const std::uint8_t> hold(const std::string& s) {
        keep.emplace_back(s.begin(), s.end());
        return keep.back();
    }
    // The status image is zero except for two four-byte words, the type and the size, which are
    // found by their word numbers.
    Records& entry(std::int32_t type, std::int32_t size, const std::string& path) {
        std::vector<std::uint8_t> img(vseg::cmp::status_size, 0);
        qor::layout::put_i32(img.data() + 4 * vseg::cmp::status_word_type, type);
        qor::layout::put_i32(img.data() + 4 * vseg::cmp::status_word_size, size);
        keep.push_back(img);
        vseg::Record r;
        r.kind = vseg::cmp::kind_entry;
        // Taken before hold() is called, which appends the path and so changes what keep.back()
        // means.
        r.status = keep.back();
        r.bytes = hold(path + std::string(1, '\0'));
        list.push_back(r);
        return *this;
    }
    // A negative `size` stands for the length of `data`; `from` is the file offset of the first
    // piece.
    Records& file(const std::string& path, const std::string& data, std::size_t piece = 2048, std::int64_t from = 0,
                  std::int32_t size = -1) {
        entry(st::ent_regular, size < 0 ? static_cast<std::int32_t>(data.size()) : size, path);
        return pieces(data, piece, from);
    }
    // Each piece carries its own file offset, and holes get no record: the compare can tell them
    // only from the jump between offsets or from the recorded size. Empty data adds nothing.
    Records& pieces(const std::string& data, std::size_t piece, std::int64_t from) {
        for (std::size_t at = 0; at < data.size(); at += piece) {
            vseg::Record r;
            r.kind = vseg::cmp::kind_data;
            r.offset = static_cast<std::int32_t>(from + static_cast<std::int64_t>(at));
            r.bytes = hold(data.substr(at, piece));
            list.push_back(r);
        }
        return *this;
    }
    Records& link(const std::string& text) { return simple(vseg::cmp::kind_link, text + std::string(1, '\0')); }
    Records& problem() { return simple(vseg::cmp::kind_problem, ""); }
    Records& simple(std::int32_t kind, const std::string& bytes) {
        vseg::Record r;
        r.kind = kind;
        r.bytes = hold(bytes);
        list.push_back(r);
        return *this;
    }
};

struct Outcome {
    std::vector<Complaint> complaints;
    int restarts = 0, requests = 0;
};

// Appends the end record itself, so a Records can go through here only once.
Outcome compare_all(Records& recs, std::size_t packet = 2048, bool foreign = false) {
    FileDisk disk(packet);
    Outcome o;
    Comparer c(disk, [&](const Complaint& k) { o.complaints.push_back(k); }, [foreign] { return foreign; });
    recs.simple(vseg::cmp::kind_end, "");
    std::size_t n = 0;
    for (const auto& r : recs.list) {
        // Counted before the call, so that the record that stops the loop is included; a compare
        // that stopped early would leave `n` below the list's size.
        ++n;
        if (!c.record(r)) break;
    }
    EXPECT_EQ(n, recs.list.size()) << "the end record ends the compare";
    EXPECT_EQ(c.complaints(), static_cast<std::int64_t>(o.complaints.size()));
    o.restarts = disk.restarts;
    o.requests = disk.requests;
    return o;
}

// For kinds and sizes `a` is the recorded value and `b` the one on disk. For data `a` is a file
// position: the start of the stretch that differed, or for a hole its end.
struct Expect {
    std::string leaf;  // the complaint's entry, below the case's directory
    int code;
    std::int64_t a, b;
    int location;
};

}  // namespace

// Each case builds its disk side, sends the records a volume would give, and
// expects exactly the complaints listed; the entry after the one that
// differs ("next") always compares clean.
TEST(Compare, EachDifferenceIsReportedOnceAndTheNextEntryComparesClean) {
    // The two differ at every byte, so a packet left over from `big` would show up when "next" is
    // compared with `other`.
    const std::string big = pattern(10000, 1), other = pattern(10000, 2);
    std::string flipped = big;
    // Byte 5000 lies in the third packet of 2048 bytes, 4096 to 6143, hence the expected position
    // 4096 rather than 5000.
    flipped[5000] ^= 1;
    struct Case {
        const char* name;
        std::function<void(const std::string& d, Records& r)> build;
        std::vector<Expect> expect;
        // One for each file given up while its data was being compared; differences found from the
        // status or a link's text expect none.
        int restarts = 0;
        std::size_t packet = 2048;
        bool foreign = false;
    } cases[] = {
        {"identical", [&](const std::string& d, Records& r) { put_at(d + "/f", big, 0); r.file(d + "/f", big); }, {}},
        {"bytes differ in the third packet",
         [&](const std::string& d, Records& r) {
             put_at(d + "/f", flipped, 0);
             r.file(d + "/f", big);
         },
         {{"f", cmp_data, 4096, 0, at_data}},
         1},
        {"a record's bytes over three short packets",
         [&](const std::string& d, Records& r) {
             // The first record takes the packets at 0 and 700 and 648 bytes of the one at 1400.
             // The 52 bytes left belong to the next record, so the compare has to carry them over.
             put_at(d + "/f", big, 0);
             r.file(d + "/f", big, 2048);
         },
         {},
         0,
         700},
        {"a difference in the second short packet of a record",
         [&](const std::string& d, Records& r) {
             // The record at 4096 uses the last 104 bytes of the packet at 3500, then those at
             // 4200 and 4900. Byte 5000 is in the last, so 4900 is reported.
             put_at(d + "/f", flipped, 0);
             r.file(d + "/f", big, 2048);
         },
         {{"f", cmp_data, 4900, 0, at_data}},
         1,
         700},
        {"size differs: no data read",
         [&](const std::string& d, Records& r) {
             // The data records still follow the entry, and the compare has to pass over them
             // without a further complaint.
             put_at(d + "/f", big.substr(0, 100), 0);
             r.file(d + "/f", big);
         },
         {{"f", cmp_size, 10000, 100, at_size}}},
        {"missing file",
         [&](const std::string& d, Records& r) { r.file(d + "/f", big); },
         {{"f", ENOENT, 0, 0, at_status}}},
        {"a file that is a directory on disk",
         [&](const std::string& d, Records& r) {
             mkdir((d + "/f").c_str(), 0755);
             r.file(d + "/f", big);
         },
         {{"f", cmp_kind, st::ent_regular, st::ent_directory, at_kind}}},
        {"hole on disk holds a byte",
         [&](const std::string& d, Records& r) {
             // The last write ends at 8100, so the sizes agree and only the byte at 3000, inside
             // the hole, differs.
             put_at(d + "/f", "x", 3000);
             put_at(d + "/f", big.substr(0, 100), 8000);
             r.entry(st::ent_regular, 8100, d + "/f").pieces(big.substr(0, 100), 2048, 8000);
         },
         {{"f", cmp_data, 8000, 0, at_data}},
         1},
        {"sparse file whose holes are zeros on disk",
         [&](const std::string& d, Records& r) {
             put_at(d + "/f", big.substr(0, 100), 8000);
             // Lengthens the file, so it has a hole at the end as well as one before the data.
             ASSERT_EQ(truncate((d + "/f").c_str(), 20000), 0);
             r.entry(st::ent_regular, 20000, d + "/f").pieces(big.substr(0, 100), 2048, 8000);
         },
         {}},
        {"trailing hole holds a byte",
         [&](const std::string& d, Records& r) {
             put_at(d + "/f", big.substr(0, 100), 0);
             // This byte makes the file exactly 20000 long, so the size agrees. No data record
             // follows the hole, so it must be checked when the entry ends.
             put_at(d + "/f", "x", 19999);
             r.entry(st::ent_regular, 20000, d + "/f").pieces(big.substr(0, 100), 2048, 0);
         },
         {{"f", cmp_data, 20000, 0, at_data}},
         1},
        {"symbolic link text differs",
         [&](const std::string& d, Records& r) {
             // Both texts have four characters, so the size matches and only the text can differ.
             ASSERT_EQ(symlink("abcd", (d + "/l").c_str()), 0);
             r.entry(st::ent_symlink, 4, d + "/l").link("abce");
         },
         {{"l", cmp_link, 0, 0, at_link}}},
        {"tar or cpio: a link's recorded size is no difference",
         [&](const std::string& d, Records& r) {
             ASSERT_EQ(symlink("abcd", (d + "/l").c_str()), 0);
             r.entry(st::ent_symlink, 0, d + "/l").link("abcd");
         },
         {},
         0,
         2048,
         true},
        {"hard link names another file",
         [&](const std::string& d, Records& r) {
             // Both files have the same content and size; what differs is which file the link
             // belongs to.
             put_at(d + "/a", "a", 0);
             put_at(d + "/b", "a", 0);
             r.entry(st::ent_hardlink, 1, d + "/h");
             ASSERT_EQ(link((d + "/a").c_str(), (d + "/h").c_str()), 0);
             r.link(d + "/b");
         },
         {{"h", cmp_link, 0, 0, at_link}}},
        {"hard link whose target is gone",
         [&](const std::string& d, Records& r) {
             // The target is never created. The complaint names the link, with the location of a
             // link check, not the missing target.
             put_at(d + "/h", "a", 0);
             r.entry(st::ent_hardlink, 1, d + "/h").link(d + "/a");
         },
         {{"h", ENOENT, 0, 0, at_link}}},
        {"damaged input in the middle of a file",
         [&](const std::string& d, Records& r) {
             // The records stop at 4096 while the disk side goes on to 10000, so packets are still
             // waiting when the problem record comes.
             put_at(d + "/f", big, 0);
             r.entry(st::ent_regular, 10000, d + "/f").pieces(big.substr(0, 4096), 2048, 0).problem();
         },
         {{"f", cmp_stream_problem, 0, 0, at_data}},
         1},
        {"after a difference, later files and links are still compared in full",
         [&](const std::string& d, Records& r) {
             // `g` compares clean between two files that are given up, which shows that a restart
             // loses nothing of the file after it.
             put_at(d + "/f", flipped, 0);
             r.file(d + "/f", big);
             put_at(d + "/g", big, 0);
             r.file(d + "/g", big);
             put_at(d + "/h", flipped, 0);
             r.file(d + "/h", big);
             ASSERT_EQ(symlink("abcd", (d + "/l").c_str()), 0);
             r.entry(st::ent_symlink, 4, d + "/l").link("abce");
         },
         {{"f", cmp_data, 4096, 0, at_data}, {"h", cmp_data, 4096, 0, at_data}, {"l", cmp_link, 0, 0, at_link}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::TempDir dir("qorcmp");
        Records r;
        c.build(dir.path(), r);
        const std::string next = dir / "next";
        // Added after each case's own records: a packet or a state left over from the case would
        // bring a complaint too many.
        put_at(next, other, 0);
        r.file(next, other);
        Outcome o = compare_all(r, c.packet, c.foreign);
        // Must hold before the loop indexes both lists; a failure ends the whole test, later cases
        // included.
        ASSERT_EQ(o.complaints.size(), c.expect.size());
        for (std::size_t i = 0; i < c.expect.size(); ++i) {
            const Complaint& k = o.complaints[i];
            EXPECT_EQ(k.path, dir / c.expect[i].leaf);
            EXPECT_EQ(k.code, c.expect[i].code);
            EXPECT_EQ(k.a, c.expect[i].a);
            EXPECT_EQ(k.b, c.expect[i].b);
            EXPECT_EQ(k.location, c.expect[i].location);
        }
        EXPECT_EQ(o.restarts, c.restarts);
    }
}

// The disk reader's end packet: a file that shrank between the size check
// and its reading is reported, not waited for.
TEST(Compare, AFileThatShrankBeforeItWasReadIsASizeDifference) {
    qortest::TempDir dir("qorcmp");
    const std::string big = pattern(10000, 3), path = dir / "f";
    put_at(path, big, 0);
    // Checked at 10000 bytes, read at 3000.
    class Shrinking : public FileDisk {
    public:
        Shrinking(std::string p) : FileDisk(2048), path_(std::move(p)) {}
        void request(std::string_view path, std::int32_t size) override {
            // Runs after the compare has accepted the size and before any byte is read. The base
            // class then queues packets of 2048 and 952 bytes and an end packet at 3000, which
            // becomes `b` of the complaint.
            EXPECT_EQ(truncate(path_.c_str(), 3000), 0);
            FileDisk::request(path, size);
        }
        std::string path_;
    } disk(path);
    std::vector<Complaint> got;
    Comparer c(disk, [&](const Complaint& k) { got.push_back(k); }, [] { return false; });
    Records r;
    r.file(path, big).simple(vseg::cmp::kind_end, "");
    for (const auto& rec : r.list) c.record(rec);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, cmp_size);
    EXPECT_EQ(got[0].a, 10000);
    EXPECT_EQ(got[0].b, 3000);
    EXPECT_EQ(disk.restarts, 0) << "the disk reader had finished with the file";
}

TEST(Compare, ComplaintTexts) {
    struct Case {
        Complaint c;
        int message;
        std::string detail;
    } cases[] = {
        {{"p", cmp_kind, 64, 12, at_kind}, 6, "(64<>12)"},
        {{"p", cmp_size, 5, 3, at_size}, 7, "(5<>3)"},
        {{"p", cmp_link, 0, 0, at_link}, 8, ""},
        {{"p", cmp_data, 0, 0, at_data}, 9, ""},
        {{"p", cmp_stream_problem, 0, 0, at_data}, 12, ""},
        {{"p", ENOENT, 0, 0, at_status}, 13, "No such file or directory"},
    };
    for (const auto& c : cases) {
        // System errors share the code field with the compare's own codes, so ENOENT must map to
        // the message for errors and have the system's text as its detail.
        EXPECT_EQ(complaint_message(c.c.code), c.message);
        EXPECT_EQ(complaint_detail(c.c), c.detail);
    }
    EXPECT_EQ(ermsg(-1), "Invalid error message number");
    EXPECT_EQ(ermsg(100000), "Invalid error message number");
}

namespace {

// The exchanges of one process with itself: nothing ever waits.
struct NoWait : vseg::Sync {
    void lock(int) override {}
    void unlock(int) override {}
    // With a single process nobody could wake a sleeper, so a sleep fails the test instead of
    // hanging it.
    void sleep(long) override { ADD_FAILURE() << "a take found its queue empty"; }
    void wake(long type) override { wakes.push_back(type); }
    std::vector<long> wakes;
};

}  // namespace

// Records travel through the compare segment whole: a data piece of 2,048
// bytes fills its buffer exactly, the end record carries nothing, and the
// taker is woken once per empty-to-full change, not once per record.
TEST(CompareSegment, RecordsTravelWholeAndWakeTheTakerOnce) {
    // Filled with a nonzero byte, so init_cmp has to set up whatever it needs and cannot lean on
    // fresh zeros.
    std::vector<std::uint8_t> seg(vseg::cmp::size(vseg::cmp::max_buffers), 0xee);
    vseg::init_cmp(seg.data(), 77, vseg::cmp::max_buffers);
    NoWait sync;
    const std::string piece = pattern(vseg::cmp::piece_max, 5);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    vseg::cmp_request(seg.data(), sync, vseg::cmp::kind_data, bytes, 4096);
    vseg::cmp_request(seg.data(), sync, vseg::cmp::kind_end, {});
    // The second request finds the queue already holding a record, so it adds no wake.
    EXPECT_EQ(sync.wakes, std::vector<long>{vseg::cmp::wake_full});

    int i = vseg::get_cmpbuf(seg.data(), sync);
    vseg::Record r = vseg::record_of(seg.data(), i);
    EXPECT_EQ(r.kind, vseg::cmp::kind_data);
    EXPECT_EQ(r.offset, 4096);
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), piece);
    // The first record is checked before its buffer goes back for reuse.
    vseg::put_cmpbuf(seg.data(), sync, i);
    i = vseg::get_cmpbuf(seg.data(), sync);
    EXPECT_EQ(vseg::record_of(seg.data(), i).kind, vseg::cmp::kind_end);
    EXPECT_TRUE(vseg::record_of(seg.data(), i).bytes.empty());

    // A queue header of all zeros is an empty queue.
    std::vector<std::uint8_t> fresh(vseg::dd::size, 0);
    int index = 7;
    // With every link zero, the result must be -1 for empty and not descriptor 0.
    EXPECT_EQ(qor::link_dequeue(fresh.data(), vseg::dd::data_queue, vseg::dd::descriptors, index, vseg::desc::self.off), -1);
}
