// The file reader's entry loop over a real file list and a fixture tree: the
// exact stream it produces, what it skips, list shares and damaged lists, the
// special inputs and the removal of dumped files.
#include "mtdump/filelist.h"
#include "mtdump/freader.h"
#include "tests/mtdump/stream_sink.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/stream_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace qor;
using namespace qor::dump;
namespace st = qor::stream;

namespace {

using TestSink = qortest::StreamSink;

// Keeps both kinds of report in one vector in the order they came: a message is stored as its
// number, a system error as its site negated, so an error at site 7 would read as -7. Questions
// get no answer.
struct Quiet : BuildReporter {
    std::vector<int> messages;
    void syserr(int site, int, std::string_view) override { messages.push_back(-site); }
    void message(int, int number, const std::vector<std::string>&) override { messages.push_back(number); }
    std::optional<std::string> ask(int, int, int) override { return std::nullopt; }
};

// Printed text runs together in one string to be searched, while listing lines stay separate so
// that a test can count and index them.
struct Hooks : ReaderHooks {
    std::string printed;
    std::vector<std::string> lines;
    void print(std::string_view t) override { printed.append(t); }
    void listing(std::string_view l) override { lines.emplace_back(l); }
};

// Names are made from the ids, so 1000 gives "u1000", and the expected bytes do not depend on the
// machine's user database. status_of has to build its names in the same form.
BuildOptions build_options() {
    BuildOptions o;
    o.user_name = [](std::uint32_t id) { return "u" + std::to_string(id); };
    o.group_name = [](std::uint32_t id) { return "g" + std::to_string(id); };
    return o;
}

// The status record the reader must write for a path (not following links).
std::string status_of(const std::string& path, int type) {
    return qortest::status_record(path, type, [](std::uint32_t uid, std::uint32_t gid) {
        return "u" + std::to_string(uid) + "\\g" + std::to_string(gid);
    });
}

std::string head(const std::string& path, int type, const std::string& name) {
    return status_of(path, type) + st::encode_name(name);
}

std::string sob() { return st::encode_empty(st::rec_start_of_block); }
std::string eob() { return st::encode_empty(st::rec_end_of_block); }
// The header only: offset within the file and length. The caller appends the plain data bytes
// itself.
std::string dh(std::int32_t off, std::int32_t len) { return st::encode_data_header({off, len, st::data_plain}); }

// A small tree with one object of each kind the reader treats differently. The directory member is
// constructed before the constructor body runs, so the paths from r() are already valid there.
struct Fixture {
    qortest::TempDir dir{"qorfreader"};
    std::string a, b;
    std::string r(const std::string& n) const { return dir / n; }
    Fixture() {
        a = "hello";
        // One byte more than the 16384 the reader puts in a data record, so the file needs two
        // records: 16384 bytes at offset 0, then the single "z" at offset 16384.
        b = std::string(16385, 'b');
        b[16384] = 'z';
        ::mkdir(r("d").c_str(), 0755);
        ::mkdir(r("d/s").c_str(), 0750);
        qortest::write_file(r("d/a"), a);
        qortest::write_file(r("d/e"), "");
        qortest::write_file(r("d/s/b"), b);
        EXPECT_EQ(::symlink("a", r("d/l").c_str()), 0);
        EXPECT_EQ(::mkfifo(r("d/p").c_str(), 0600), 0);
        EXPECT_EQ(::symlink("a", r("d/swapped").c_str()), 0);
    }
    // The list the walk would write for the tree, with the awkward entries.
    std::string list(bool with_end = true) const {
        std::string l;
        auto add = [&](std::int32_t t, std::uint32_t lv, std::string_view n) { l += encode_entry(t, lv, 0, 0, n); };
        add(fl_directory, 1, r("d"));
        add(fl_file, 2, r("d/a"));
        add(fl_file, 2, r("d/e"));
        // A symbolic link's entry carries its path and target in one name, parted by ">". The
        // d/nolink entry below has no such part and must be skipped.
        add(fl_symlink, 2, r("d/l") + ">a");
        add(fl_directory, 2, r("d/s"));
        add(fl_file, 3, r("d/s/b"));
        // An end entry has no name. Its level is that of the directory it closes, here d/s, which
        // was opened at level 2.
        add(fl_end_dir, 2, "");
        add(fl_other, 2, r("d/p"));
        add(fl_directory, 2, r("d/gone"));   // vanished: its subtree is skipped
        add(fl_file, 3, r("d/gone/x"));
        add(fl_end_dir, 2, "");
        add(fl_file, 2, r("d/swapped"));      // now a link: not followed
        add(fl_symlink, 2, r("d/nolink"));    // no target part
        add(fl_end_dir, 1, "");
        if (with_end) add(fl_end_list, 0, "");
        return l;
    }
    // Builds the expected stream independently of the reader's loop. The entries for d/gone,
    // d/swapped and d/nolink leave no trace in it. It reads the status of the tree at the moment
    // of the call, so it has to be called before a run touches the files.
    std::string golden() const {
        struct stat p;
        EXPECT_EQ(::lstat(r("d/p").c_str(), &p), 0);
        // The types are 12 for a directory, 64 for a file, 0 for a symbolic link and -1 for the
        // pipe. Each directory's closing eob comes after all its children, so d's is the last
        // record. The empty file still gets its block, with no data header in it.
        return head(r("d"), 12, "d") + sob() + head(r("d/a"), 64, "a") + sob() + dh(0, 5) + a + eob() +
               head(r("d/e"), 64, "e") + sob() + eob() + head(r("d/l"), 0, "l") + st::encode_link({0, "a"}) +
               head(r("d/s"), 12, "s") + sob() + head(r("d/s/b"), 64, "b") + sob() + dh(0, 16384) +
               b.substr(0, 16384) + dh(16384, 1) + "z" + eob() + eob() + head(r("d/p"), -1, "p") +
               st::encode_special(static_cast<std::uint32_t>(p.st_rdev)) + eob();
    }
};

// A builder and entry loop with collecting sink, reporter and hooks.
struct Reader {
    // Declaration order matters twice: members are initialised in this order, so the sink and
    // reporter must precede the builder, and the builder and hooks must precede the loop. The
    // tests also unpack all five by position with structured bindings.
    TestSink sink;
    Quiet rep;
    Hooks hooks;
    RecordBuilder b;
    EntryLoop loop;
    explicit Reader(ReaderOptions ro = {}) : b(build_options(), sink, rep), loop(b, hooks, std::move(ro)) {}
};

// Writes the list beside the tree, not inside d, so the list file itself is not part of what is
// dumped. The caller closes the descriptor, which is -1 if the open failed.
int list_fd(const qortest::TempDir& dir, const std::string& list) {
    qortest::write_file(dir / "list", list);
    return ::open((dir / "list").c_str(), O_RDONLY);
}

TEST(FileReader, TurnsTheListIntoTheExactStream) {
    Fixture f;
    std::string want = f.golden();
    ReaderOptions ro;
    ro.listing = true;
    Reader r(ro);
    auto& [sink, rep, hooks, b, loop] = r;
    int fd = list_fd(f.dir, f.list());
    ASSERT_GE(fd, 0);
    // With a budget of -1 no byte count stops the loop; it runs until it meets the list's end
    // entry.
    EXPECT_EQ(loop.filereader(fd, -1), LoopEnd::list_end);
    ::close(fd);
    EXPECT_EQ(sink.out, want);
    EXPECT_TRUE(rep.messages.empty());
    const Counters& c = b.counters();
    // The eight are d, d/a, d/e, d/l, d/s, d/s/b, d/p and d/swapped.
    EXPECT_EQ(c.objects, 8);  // the swapped path is examined, then left out
    // d and d/s. The vanished d/gone is counted as skipped instead.
    EXPECT_EQ(c.directories, 2);
    EXPECT_EQ(c.directories_skipped, 1);
    EXPECT_EQ(c.files_skipped, 2);
    EXPECT_EQ(c.data_bytes, 5.0 + 16385.0);
    EXPECT_NE(hooks.printed.find("Can not stat the file " + f.r("d/gone") + ".\n"), std::string::npos);
    EXPECT_NE(hooks.printed.find("Skip directory/file " + f.r("d/gone/x") + ".\n"), std::string::npos);
    // Errno 40 is ELOOP on Linux, which open returns for a symbolic link when it is told not to
    // follow one.
    EXPECT_NE(hooks.printed.find("Could not open file " + f.r("d/swapped") + " for reading,errno 40.\n"),
              std::string::npos);
    EXPECT_NE(hooks.printed.find(" Skip link file " + f.r("d/nolink")), std::string::npos);
    // One line for each object that reached the stream. In list order the link d/l is the fourth
    // of them, hence index 3 below.
    EXPECT_EQ(hooks.lines.size(), 7u);
    EXPECT_EQ(hooks.lines[3].substr(0, 3 + f.r("d/l").size()), "   " + f.r("d/l"));
    // The link's target goes on a continuation line of its own, indented by 28 spaces.
    EXPECT_NE(hooks.lines[3].find("\n" + std::string(28, ' ') + "--> a"), std::string::npos);
}

TEST(FileReader, FlatStreamsHaveNoNesting) {
    Fixture f;
    ReaderOptions ro;
    // In a flat stream the directory's block closes as soon as it opens, and d/e follows it as a
    // sibling. Nested, d's end of block would come last.
    ro.flat = true;
    Reader r(ro);
    auto& [sink, rep, hooks, b, loop] = r;
    std::string l = encode_entry(fl_directory, 1, 0, 0, f.r("d")) + encode_entry(fl_file, 2, 0, 0, f.r("d/e")) +
                    encode_entry(fl_end_dir, 1, 0, 0, "") + encode_entry(fl_end_list, 0, 0, 0, "");
    // Taken before the run: the reader puts access times back, which moves the change time.
    const std::string want = head(f.r("d"), 12, "d") + sob() + eob() + head(f.r("d/e"), 64, "e") + sob() + eob();
    int fd = list_fd(f.dir, l);
    EXPECT_EQ(loop.filereader(fd, -1), LoopEnd::list_end);
    ::close(fd);
    EXPECT_EQ(sink.out, want);
}

TEST(FileReader, SharesAndDamagedLists) {
    Fixture f;
    std::string l = f.list();
    // The same bytes as the first two entries of the full list, so its size is a budget that runs
    // out exactly after d/a.
    std::string first = encode_entry(fl_directory, 1, 0, 0, f.r("d")) + encode_entry(fl_file, 2, 0, 0, f.r("d/a"));
    // The share after a split inside d/s, and one after a split at the end
    // of d/s/b.
    const std::string deep = encode_entry(fl_file, 3, 0, 0, f.r("d/s/b")) + encode_entry(fl_end_dir, 2, 0, 0, "") +
                             encode_entry(fl_file, 2, 0, 0, f.r("d/e"));
    const std::string after_ends = encode_entry(fl_end_dir, 2, 0, 0, "") + encode_entry(fl_end_dir, 2, 0, 0, "") +
                                   encode_entry(fl_file, 2, 0, 0, f.r("d/e")) +
                                   encode_entry(fl_end_dir, 1, 0, 0, "") + encode_entry(fl_end_list, 0, 0, 0, "");
    // The budget is the number of list bytes the share may read. The expected stream is compared
    // only for cases that finish with list_end.
    struct Case {
        const char* what;
        std::string list;
        std::int64_t budget;
        LoopEnd want;
        std::string stream;
    };
    // In the deep share, d/s/b at level 3 must lie in two directories, so the reader takes d and
    // d/s from its path and writes their heads first. The level 2 end entry then closes d/s, and
    // the end of the share closes d. The cut entry lacks the last three bytes of d/a's name.
    const Case cases[] = {
        {"a share ends after its budget and closes what it opened", l, static_cast<std::int64_t>(first.size()),
         LoopEnd::list_end,
         head(f.r("d"), 12, "d") + sob() + head(f.r("d/a"), 64, "a") + sob() + dh(0, 5) + f.a + eob() + eob()},
        {"a share that begins deep first opens the directories it lies in", deep,
         static_cast<std::int64_t>(deep.size()), LoopEnd::list_end,
         head(f.r("d"), 12, "d") + sob() + head(f.r("d/s"), 12, "s") + sob() + head(f.r("d/s/b"), 64, "b") + sob() +
             dh(0, 16384) + f.b.substr(0, 16384) + dh(16384, 1) + "z" + eob() + eob() + head(f.r("d/e"), 64, "e") +
             sob() + eob() + eob()},
        {"ends of the share before are passed over", after_ends, -2, LoopEnd::list_end,
         head(f.r("d"), 12, "d") + sob() + head(f.r("d/e"), 64, "e") + sob() + eob() + eob()},
        {"an empty share reads nothing", l, 0, LoopEnd::list_end, ""},
        {"a list without its end entry", first, -1, LoopEnd::short_list, ""},
        {"a cut entry", first.substr(0, first.size() - 3), -2, LoopEnd::short_list, ""},
    };
    for (const auto& c : cases) {
        // A new reader for each case, so the output and messages of one cannot satisfy the checks
        // of the next.
        Reader r;
        auto& [sink, rep, hooks, b, loop] = r;
        int fd = list_fd(f.dir, c.list);
        EXPECT_EQ(loop.filereader(fd, c.budget), c.want) << c.what;
        ::close(fd);
        // A short list may already have put records into the sink before it broke off, so the
        // empty stream in those cases is no expectation.
        if (c.want == LoopEnd::list_end) {
            EXPECT_EQ(sink.out, c.stream) << c.what;
        }
        if (c.want == LoopEnd::short_list) {
            EXPECT_NE(hooks.printed.find("ended before its end entry"), std::string::npos) << c.what;
        }
    }
}

TEST(FileReader, RemovesDumpedFilesOnlyWhenAskedAndUnchanged) {
    Fixture f;
    ReaderOptions ro;
    ro.delete_after = true;
    Reader r(ro);
    auto& [sink, rep, hooks, b, loop] = r;
    int fd = list_fd(f.dir, f.list());
    EXPECT_EQ(loop.filereader(fd, -1), LoopEnd::list_end);
    ::close(fd);
    EXPECT_EQ(::access(f.r("d/a").c_str(), F_OK), 0);  // nothing removed before the writer ends
    // A file replaced since it was dumped is kept.
    qortest::write_file(f.r("d/e.new"), "new");
    // The rename puts a different inode with three bytes where the empty dumped file was, so the
    // path no longer names what was dumped.
    ASSERT_EQ(::rename(f.r("d/e.new").c_str(), f.r("d/e").c_str()), 0);
    // d/e is kept because it changed, and d/swapped was never dumped, so neither counts.
    EXPECT_EQ(loop.purge_files(), 4);  // a, l, b, p
    EXPECT_NE(::access(f.r("d/a").c_str(), F_OK), 0);
    EXPECT_NE(::access(f.r("d/s/b").c_str(), F_OK), 0);
    EXPECT_EQ(qortest::read_file(f.r("d/e")), "new");
    EXPECT_EQ(::access(f.r("d/s").c_str(), F_OK), 0);  // directories stay
}

TEST(FileReader, RawDeviceAndNamedPipeInputs) {
    Fixture f;
    {
        Reader r;
        auto& [sink, rep, hooks, b, loop] = r;
        // Regular files take the place of devices here; the entry type alone makes the reader
        // treat them as raw input.
        std::string l = encode_entry(fl_raw, 0, 0, 0, f.r("d/a")) + encode_entry(fl_raw, 0, 0, 0, f.r("d/e")) +
                        encode_entry(fl_end_list, 0, 0, 0, "");
        // Unlike ordinary entries, a raw input is named by its full path. The status comes from
        // the builder under test, so this checks where the record stands rather than its bytes.
        auto raw_head = [&](const std::string& p) {
            struct stat s;
            EXPECT_EQ(::stat(p.c_str(), &s), 0);
            return b.fstat_block(s, st::ent_raw_device) + st::encode_name(p);
        };
        // A raw input closes with an extra data header that has the marker as its offset and the
        // total byte count as its length: 5 for d/a, 0 for d/e. No data follows it.
        const std::string want = raw_head(f.r("d/a")) + sob() + dh(0, 5) + f.a + dh(st::raw_end_marker, 5) + eob() +
                                 raw_head(f.r("d/e")) + sob() + dh(st::raw_end_marker, 0) + eob();
        int fd = list_fd(f.dir, l);
        EXPECT_EQ(loop.filereader(fd, -1), LoopEnd::list_end);
        ::close(fd);
        EXPECT_EQ(sink.out, want);
        EXPECT_EQ(rep.messages, (std::vector<int>{192, 192}));
    }
    {
        // A pipe input made by the reader: a writer feeds it, it is removed after.
        std::string pipe = f.r("in.pipe");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int w = -1;
            // A non-blocking open for writing fails while the pipe does not exist yet and also
            // while nobody has it open for reading, so the child retries every 10 ms, for about
            // five seconds at most.
            for (int i = 0; i < 500 && w < 0; ++i) {
                w = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (w < 0) ::usleep(10000);
            }
            if (w >= 0) {
                (void)!::write(w, "piped", 5);
                ::close(w);
            }
            // Leaves without running destructors; a normal return would let the child remove the
            // fixture tree the parent still uses.
            _exit(0);
        }
        Reader r;
        auto& [sink, rep, hooks, b, loop] = r;
        EXPECT_EQ(loop.dmp_fifo(pipe), LoopEnd::special_done);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto p = st::parse({reinterpret_cast<const std::uint8_t*>(sink.out.data()), sink.out.size()});
        ASSERT_TRUE(p.complete);
        // The data is joined across records because the test does not depend on how the reader
        // splits what it reads from the pipe.
        std::string data;
        for (auto& r : p.records) data.append(r.data.begin(), r.data.end());
        EXPECT_EQ(data, "piped");
        ASSERT_GE(p.records.size(), 4u);
        EXPECT_EQ(st::decode_status(p.records[0].payload)->type, st::ent_pipe_input);
        // A pipe's length is not known when its status is written, so a marker stands in the size
        // field.
        EXPECT_EQ(st::decode_status(p.records[0].payload)->size, st::stream_size_marker);
        EXPECT_EQ(st::decode_status(p.records[0].payload)->mode & 0777, 0600u);
        EXPECT_EQ(rep.messages, (std::vector<int>{233, 234, 230}));
        EXPECT_NE(::access(pipe.c_str(), F_OK), 0);
        // An existing object that is no pipe is refused.
        EXPECT_EQ(loop.dmp_fifo(f.r("d/a")), LoopEnd::fatal);
        EXPECT_EQ(rep.messages.back(), rmsg::not_a_pipe);
    }
}

}  // namespace
