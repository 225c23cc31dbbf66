// qor-test-class: slow
// Index files of real backup runs: every position record points at the
// file's status record on the volume (a disk file, compressed, and a
// simulated tape whose partitions put file marks between the files), a
// parallel run's index holds its streams in order, and a restore given the
// index reads only the part of the volume the wanted file is in.
#include <gtest/gtest.h>
#include "common/codec.h"

#include <algorithm>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/indexfile.h"
#include "common/layout.h"
#include "common/runctl.h"
#include "tests/fixture/console.h"
#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"
#include "tests/fixture/procs.h"
#include "tests/fixture/runprocs.h"
#include "tests/fixture/operator_run.h"
#include "tests/fixture/tree.h"
#include "tests/fixture/xinetd.h"

namespace fs = std::filesystem;
namespace ix = qor::indexfile;

namespace {

void make_tree(const std::string& d) {
    std::mt19937 g(7);
    for (const std::string dir : {"/d1", "/d2", "/d3"}) {
        fs::create_directories(d + dir + "/sub");
        for (int i = 0; i < 6; ++i) {
            std::string data(static_cast<std::size_t>(i * 9000 + 300), '\0');
            for (auto& c : data) c = static_cast<char>(g() % 7 + 'a');  // packs well
            qortest::write_file(d + dir + (i % 2 ? "/sub/f" : "/f") + std::to_string(i), data);
        }
    }
    ASSERT_EQ(symlink("d1/f0", (d + "/link").c_str()), 0);
}

struct Rec {
    std::uint32_t type;
    std::string payload;
};

std::vector<Rec> read_index(const std::string& path) {
    std::vector<Rec> out;
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return out;
    ix::Reader r(fd);
    std::uint32_t t;
    std::vector<std::uint8_t> p;
    ix::Reader::Next n;
    while ((n = r.next(t, p)) == ix::Reader::Next::record) out.push_back({t, std::string(p.begin(), p.end())});
    EXPECT_EQ(n, ix::Reader::Next::end);
    ::close(fd);
    return out;
}

// The data of each tape file of a simulated tape image, records joined.
std::vector<std::string> tape_files(const std::string& image) {
    const std::string img = qortest::read_file(image);
    std::vector<std::string> files(1);
    for (std::size_t p = 40; p + 4 <= img.size();) {
        const std::uint32_t len = qor::layout::get_be32(img.data() + p);
        if (len == 0xFFFFFFFFu) {
            files.emplace_back();
            p += 8;  // a mark is the length word twice
            continue;
        }
        files.back().append(img, p + 4, len);
        p += 8 + len;
    }
    return files;
}

// Checks that every position record of the index is followed by a status
// record whose bytes stand at that place of the volume.  Returns the number
// of positions checked.
int check_positions(const std::vector<Rec>& recs, const std::vector<std::string>& files, int block) {
    int checked = 0;
    for (std::size_t i = 0; i + 1 < recs.size(); ++i) {
        if (recs[i].type != ix::rec_position) continue;
        auto pos = ix::decode_position({reinterpret_cast<const std::uint8_t*>(recs[i].payload.data()), 12});
        EXPECT_TRUE(pos);
        if (!pos) continue;
        EXPECT_EQ(recs[i + 1].type, qor::stream::rec_status);
        const std::size_t f = pos->on_tape() ? pos->tape_file : 0;
        EXPECT_LT(f, files.size());
        if (f >= files.size()) continue;
        const std::string want = qor::stream::encode_record(qor::stream::rec_status, recs[i + 1].payload);
        const std::size_t at = static_cast<std::size_t>(pos->block) * static_cast<std::size_t>(block) + pos->offset - 1;
        EXPECT_EQ(at < files[f].size() ? files[f].substr(at, want.size()) : std::string(), want) << "tape file " << f << " block " << pos->block << " offset "
                                                          << pos->offset;
        ++checked;
    }
    return checked;
}

// The entries of an index with their stream and whole path below the
// backup's start directory.
struct IndexEntry {
    int stream;
    std::string path;
    bool dir;
};
std::vector<IndexEntry> index_entries(const std::vector<Rec>& recs) {
    std::vector<IndexEntry> out;
    std::vector<std::string> dirs;
    std::string last;
    int stream = 0;
    bool dir = false;
    for (const auto& r : recs) {
        if (r.type == ix::rec_position)
            stream = ix::decode_position({reinterpret_cast<const std::uint8_t*>(r.payload.data()), 12})->stream;
        if (r.type == qor::stream::rec_status)
            dir = qor::stream::decode_status({reinterpret_cast<const std::uint8_t*>(r.payload.data()), r.payload.size()})
                      ->type == qor::stream::ent_directory;
        if (r.type == qor::stream::rec_name) {
            last.clear();
            for (const auto& d : dirs) last += d + "/";
            last += r.payload.c_str();
            out.push_back({stream, last, dir});
        }
        if (r.type == qor::stream::rec_start_of_block) dirs.push_back(out.empty() ? "" : out.back().path.substr(out.back().path.rfind('/') + 1));
        if (r.type == qor::stream::rec_end_of_block && !dirs.empty()) dirs.pop_back();
        if (r.type == qor::stream::rec_end_of_dump) dirs.clear();
    }
    return out;
}

// Three big files of random bytes in big/ and small/wanted.
void big_files_and_a_small_one(const std::string& src, unsigned seed) {
    fs::create_directories(src + "/big");
    fs::create_directories(src + "/small");
    std::mt19937 g(seed);
    for (const char* f : {"/big/one", "/big/two", "/big/three"}) {
        std::string data(3 << 20, '\0');
        for (auto& ch : data) ch = static_cast<char>(g());
        qortest::write_file(src + f, data);
    }
    qortest::write_file(src + "/small/wanted", "the file wanted\n");
}

struct Road {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorix"};
    std::string src = work / "src", index = work / "run.idx";
    Road() { make_tree(src); }
    qortest::RunResult backup(std::vector<std::string> switches, const std::string& devices, const qortest::RunId& id) {
        switches.insert(switches.end(), {"-index", index, "-p", src, devices, id.word()});
        return qortest::run(e.inst.program("qorddisk"), switches, e.opts());
    }
    std::string log() const { return qortest::read_file(e.inst / "log/backup.log"); }
};

// A backup's volume: its switches and, for a tape, the simulated tape map.
struct VolumeCase {
    const char* name;
    std::vector<std::string> switches;
    std::string tapes;
};
const VolumeCase plain_disk{"plain disk file", {"-compress", "none"}, ""};
// Partitions put file marks between the files.
const VolumeCase small_partitions{"tape with small partitions",
                                  {"-compress", "none", "-partition", "65536", "-tapeblock", "8192"},
                                  "/dev/nst0 a.img\n"};

}  // namespace

TEST(IndexRoad, EveryPositionPointsAtTheFilesStatusRecord) {
    const VolumeCase cases[] = {plain_disk, {"compressed disk file", {}, ""}, small_partitions};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        const bool tape = !c.tapes.empty();
        if (tape) qortest::write_file(road.e.inst / "simtape", c.tapes);
        const std::string vol = road.work / "vol";
        qortest::RunId id(1);
        auto r = road.backup(c.switches, tape ? "/dev/nst0" : vol, id);
        ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
        EXPECT_FALSE(id.leftovers());
        EXPECT_FALSE(fs::exists("/tmp/qor.index." + std::to_string(id.id) + ".0"));

        struct stat st{};
        ASSERT_EQ(stat(road.index.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        auto recs = read_index(road.index);
        ASSERT_GE(recs.size(), 3u);
        EXPECT_EQ(recs[0].type, ix::rec_header);
        const std::string header =
            ix::decode_header({reinterpret_cast<const std::uint8_t*>(recs[0].payload.data()), recs[0].payload.size()});
        EXPECT_NE(header.find("Directory: " + road.src), std::string::npos) << header;
        EXPECT_EQ(recs[1].type, ix::rec_start_of_dump);
        EXPECT_EQ(recs.back().type, qor::stream::rec_end_of_dump);

        std::vector<std::string> files = tape ? tape_files(road.e.inst / "a.img") : std::vector{qortest::read_file(vol)};
        if (tape) {
            EXPECT_GT(files.size(), 3u) << "the partitions should put file marks between the files";
        }
        const int positions = check_positions(recs, files, tape ? 8192 : 32768);
        int names = 0;
        for (const auto& rec : recs) names += rec.type == qor::stream::rec_name;
        EXPECT_EQ(positions, names);
        EXPECT_GE(positions, 22);  // 18 files, 6 directories, the link and the top
    }
}

TEST(IndexRoad, AParallelRunsIndexHoldsItsStreamsInOrder) {
    Road road;
    qortest::write_file(road.e.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n/dev/nst2 c.img\n");
    qortest::RunId id(2);
    auto r = road.backup({"-compress", "none", "-N"}, "/dev/nst0 /dev/nst1 /dev/nst2", id);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
    auto recs = read_index(road.index);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].type, ix::rec_header);
    // The start-of-dump copy comes first; positions name their stream, which
    // never goes back.
    std::vector<int> order;
    int stream = -1;
    std::map<int, std::vector<std::string>> files;
    for (std::size_t i = 1; i < recs.size(); ++i) {
        if (recs[i].type == ix::rec_start_of_dump) order.push_back(-1);
        if (recs[i].type != ix::rec_position) continue;
        auto pos = ix::decode_position({reinterpret_cast<const std::uint8_t*>(recs[i].payload.data()), 12});
        ASSERT_TRUE(pos);
        if (pos->stream != stream) order.push_back(stream = pos->stream);
    }
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2}));
    std::map<int, std::vector<std::string>> tapes;
    for (int s = 0; s < 3; ++s) tapes[s] = tape_files(road.e.inst / (std::string(1, static_cast<char>('a' + s)) + ".img"));
    // Every position lies on its own stream's tape.
    for (int s = 0; s < 3; ++s) {
        std::vector<Rec> mine;
        for (std::size_t i = 0; i + 1 < recs.size(); ++i) {
            if (recs[i].type != ix::rec_position) continue;
            auto pos = ix::decode_position({reinterpret_cast<const std::uint8_t*>(recs[i].payload.data()), 12});
            if (pos->stream == s) mine.insert(mine.end(), {recs[i], recs[i + 1]});
        }
        EXPECT_GT(check_positions(mine, tapes[s], 32768), 0) << "stream " << s;
    }
    EXPECT_FALSE(id.leftovers());
}

// A backup that reports positions without keeping an index: every file's
// line ends in the byte of the volume where its status record begins, and
// no index file is made.
TEST(IndexRoad, APositionReportNamesWhereEachFileBegins) {
    Road road;
    const std::string vol = road.work / "vol", list = road.work / "list";
    qortest::RunId id(8);
    auto r = qortest::run(road.e.inst.program("qorddisk"),
                          {"-compress", "none", "-report", "position", "-listfile", list, "-p", road.src, vol,
                           id.word()},
                          road.e.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
    EXPECT_FALSE(fs::exists(road.index));
    EXPECT_FALSE(fs::exists("/tmp/qor.index." + std::to_string(id.id) + ".0"));
    const std::string volume = qortest::read_file(vol), text = qortest::read_file(list);
    // Each entry: a line with its name, and the date, size and place on it
    // or (a long name) on the line after it; the place is the last word.
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        rows.emplace_back(std::istream_iterator<std::string>(w), std::istream_iterator<std::string>());
    }
    int lines = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].empty() || rows[i][0].rfind(road.src, 0) != 0) continue;
        const auto& row = rows[i].size() == 1 && i + 1 < rows.size() ? rows[i + 1] : rows[i];
        const long byte = std::atol(row.back().c_str());
        ASSERT_GT(byte, 0) << rows[i][0];
        ASSERT_LT(static_cast<std::size_t>(byte) + 4, volume.size()) << rows[i][0];
        EXPECT_EQ(qor::layout::get_be32(volume.data() + byte - 1), qor::stream::rec_status) << rows[i][0];
        ++lines;
    }
    EXPECT_GE(lines, 22) << text;
}

// Two big files and a small one in directories of their own: whichever
// comes first on the volume, a restore of the small one through the index
// reads a small part of the volume and restores that file alone, from a
// disk file and from a simulated tape whose records hold four blocks each;
// a template the index does not hold restores nothing.
TEST(IndexRoad, ARestoreThroughTheIndexReadsOnlyWhatItNeeds) {
    struct Case {
        const char* name;
        std::string tapes;             // simulated tape map, when the volume is a tape
        std::vector<std::string> sizes;  // buffer and block switches of both runs
    } cases[] = {
        {"disk file", "", {}},
        {"tape, four blocks a record", "/dev/nst0 a.img\n", {"-progbuffer", "131072", "-tapeblock", "32768"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::EngineInstall e;
        qortest::TempDir work{"qorixr"};
        const bool tape = !c.tapes.empty();
        if (tape) qortest::write_file(e.inst / "simtape", c.tapes);
        const std::string src = work / "src", out = work / "out", idx = work / "idx";
        const std::string vol = tape ? "/dev/nst0" : work / "vol", image = tape ? e.inst / "a.img" : vol;
        big_files_and_a_small_one(src, 3);
        fs::create_directory(out);
        qortest::RunId dump(3), load(4), none(5);
        std::vector<std::string> args = c.sizes;
        args.insert(args.end(), {"-compress", "none", "-index", idx, "-p", src, vol, dump.word()});
        auto r = qortest::run(e.inst.program("qorddisk"), args, e.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        auto restore = [&](const std::string& tmpl, const qortest::RunId& id) {
            qortest::Console con;
            std::vector<std::string> a = c.sizes;
            a.insert(a.end(), {"-omessagedev", con.arg(), "-index", idx, "-p", out, vol, tmpl, id.word()});
            auto res = qortest::run(e.inst.program("qorltape"), a, e.opts());
            EXPECT_FALSE(id.leftovers());
            return std::make_pair(res.status, con.text() + res.out + res.err);
        };
        auto [status, shown] = restore("small/wanted", load);
        ASSERT_EQ(status, 0) << shown;
        EXPECT_EQ(qortest::read_file(out + "/small/wanted"), "the file wanted\n");
        EXPECT_FALSE(fs::exists(out + "/big/one"));
        EXPECT_FALSE(fs::exists(out + "/big/two"));
        const std::string key = "Blocks of 512 bytes: ";
        const auto at = shown.find(key);
        ASSERT_NE(at, std::string::npos) << shown;
        const long blocks = std::atol(shown.c_str() + at + key.size());
        EXPECT_LT(blocks * 8, static_cast<long>(fs::file_size(image) / 512)) << shown;

        // The last file of the stream, from the middle of a record on the tape.
        std::string last;
        for (const auto& rec : read_index(idx))
            if (rec.type == qor::stream::rec_name) last = rec.payload.c_str();
        const std::string last_path = last == "wanted" ? "/small/wanted" : "/big/" + last;
        qortest::RunId again(7);
        auto [status3, shown3] = restore(last_path.substr(1), again);
        EXPECT_EQ(status3, 0) << shown3;
        EXPECT_EQ(qortest::read_file(out + last_path), qortest::read_file(src + last_path)) << last;

        // The first and the last file of a directory, with a big file
        // between them that is not read: the reader starts again at the last
        // one, and the directory the first leg made is taken up again.
        std::vector<std::string> big;
        for (const auto& en : index_entries(read_index(idx)))
            if (!en.dir && en.path.starts_with("big/")) big.push_back(en.path);
        ASSERT_EQ(big.size(), 3u);
        fs::remove_all(out);
        fs::create_directory(out);
        qortest::RunId both(6);
        auto [status4, shown4] = restore(big[0] + " " + big[2], both);
        ASSERT_EQ(status4, 0) << shown4;
        for (const auto& f : {big[0], big[2]}) EXPECT_EQ(qortest::read_file(out + "/" + f), qortest::read_file(src + "/" + f)) << f;
        EXPECT_FALSE(fs::exists(out + "/" + big[1]));
        const auto at4 = shown4.find(key);
        ASSERT_NE(at4, std::string::npos) << shown4;
        // The figure counts what was read and what was written.
        const long blocks4 = std::atol(shown4.c_str() + at4 + key.size());
        const long written = static_cast<long>(fs::file_size(src + "/" + big[0]) + fs::file_size(src + "/" + big[2]));
        EXPECT_LT(blocks4 * 512 - written, static_cast<long>(fs::file_size(image)) - (2 << 20)) << shown4;
        EXPECT_EQ(shown4.find("File exists"), std::string::npos) << shown4;
        struct stat made {}, was {};
        ASSERT_EQ(stat((out + "/big").c_str(), &made), 0);
        ASSERT_EQ(stat((src + "/big").c_str(), &was), 0);
        EXPECT_EQ(made.st_mtime, was.st_mtime);

        auto [status2, shown2] = restore("nothing/here", none);
        EXPECT_EQ(status2, 0) << shown2;
        EXPECT_NE(shown2.find(qortest::catalogue_text(e.inst, 132, {idx})), std::string::npos) << shown2;
    }
}

// -index PATH ontape: the index goes also onto the tape, as the tape file
// that follows the backup's; a restore without the index still reads the
// backup whole and stops before that copy.
TEST(IndexRoad, AnIndexOnTheTapeFollowsTheBackupAndARestoreReadsTheBackupWhole) {
    Road road;
    qortest::write_file(road.e.inst / "simtape", "/dev/nst0 a.img\n");
    qortest::RunId dump(8), load(9);
    auto r = qortest::run(road.e.inst.program("qorddisk"),
                          {"-compress", "none", "-index", road.index, "ontape", "-p", road.src, "/dev/nst0", dump.word()},
                          road.e.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
    const std::string index = qortest::read_file(road.index);
    ASSERT_FALSE(index.empty());
    const auto files = tape_files(road.e.inst / "a.img");
    ASSERT_GE(files.size(), 2u);
    EXPECT_EQ(files[1].substr(0, index.size()), index) << "the index is the tape file behind the backup";
    EXPECT_TRUE(std::all_of(files[1].begin() + static_cast<std::ptrdiff_t>(index.size()), files[1].end(),
                            [](char ch) { return ch == '\0'; }));

    const std::string out = road.work / "out";
    fs::create_directory(out);
    qortest::Console con;
    auto res = qortest::run(road.e.inst.program("qorltape"), {"-omessagedev", con.arg(), "-p", out, "/dev/nst0", load.word()},
                            road.e.opts());
    ASSERT_EQ(res.status, 0) << con.text() << res.out << res.err;
    int compared = 0;
    for (const auto& f : fs::recursive_directory_iterator(road.src))
        if (f.is_regular_file() && !f.is_symlink()) {
            const std::string rel = fs::relative(f.path(), road.src).string();
            EXPECT_EQ(qortest::read_file(out + "/" + rel), qortest::read_file(f.path().string())) << rel;
            ++compared;
        }
    EXPECT_EQ(compared, 18);
}

// A listing of the index on the tape /dev/nst0, with `switches` before the
// rest, names every file of the backup into `listed`.
void expect_the_volume_index_lists_every_file(qortest::EngineInstall& e, std::vector<std::string> switches,
                                              const std::string& listed, const qortest::RunId& id) {
    switches.insert(switches.end(), {"-omessagedev", "null", "-listfile", listed, "-index", "ontape", "/dev/nst0",
                                     "-LISTINDEX", id.word()});
    auto res = qortest::run(e.inst.program("qorltape"), switches, e.opts());
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    const std::string text = qortest::read_file(listed);
    for (const char* name : {"small/wanted", "big/one", "big/two", "big/three"})
        EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
    EXPECT_FALSE(fs::exists(qor::indexfile::volume_copy_name(id.id)));
    EXPECT_FALSE(id.leftovers());
}

// -index ontape with the index file gone: the restore takes the index from
// the tape file behind the backup and reads only the part of the volume the
// wanted file is in, from plain records and from a compressed backup whose
// small partitions put file marks between the files; given with an index
// file's name it still reads the volume's.  A volume without an index behind
// its backup stops the run, nothing restored.
TEST(IndexRoad, ARestoreTakesTheIndexFromTheTapeBehindTheBackup) {
    struct Case {
        const char* name;
        std::vector<std::string> sizes, dump_switches;
    } cases[] = {
        {"plain records", {}, {"-compress", "none"}},
        {"small partitions, compressed", {"-tapeblock", "8192"}, {"-partition", "262144"}},
    };
    const std::string key = "Blocks of 512 bytes: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::EngineInstall e;
        qortest::TempDir work{"qorixt"};
        qortest::write_file(e.inst / "simtape", "/dev/nst0 a.img\n");
        const std::string src = work / "src", out = work / "out", idx = work / "idx", image = e.inst / "a.img";
        big_files_and_a_small_one(src, 5);
        fs::create_directory(out);
        qortest::RunId dump(1);
        std::vector<std::string> args = c.sizes;
        args.insert(args.end(), c.dump_switches.begin(), c.dump_switches.end());
        args.insert(args.end(), {"-index", idx, "ontape", "-p", src, "/dev/nst0", dump.word()});
        auto r = qortest::run(e.inst.program("qorddisk"), args, e.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(fs::remove(idx));

        for (const std::vector<std::string>& index : {std::vector<std::string>{"ontape"}, {work / "bogus", "ontape"}}) {
            SCOPED_TRACE(index.size() == 1 ? "-index ontape" : "-index FILE ontape");
            qortest::write_file(work / "bogus", "not an index\n");
            fs::remove_all(out);
            fs::create_directory(out);
            qortest::RunId load(index.size() == 1 ? 2 : 3);
            qortest::Console con;
            std::vector<std::string> a = c.sizes;
            a.insert(a.end(), {"-omessagedev", con.arg(), "-index"});
            a.insert(a.end(), index.begin(), index.end());
            a.insert(a.end(), {"-p", out, "/dev/nst0", "small/wanted", load.word()});
            auto res = qortest::run(e.inst.program("qorltape"), a, e.opts());
            const std::string shown = con.text() + res.out + res.err;
            ASSERT_EQ(res.status, 0) << shown;
            EXPECT_EQ(qortest::read_file(out + "/small/wanted"), "the file wanted\n");
            EXPECT_FALSE(fs::exists(out + "/big"));
            EXPECT_NE(shown.find(qortest::catalogue_text(e.inst, 131, {"/dev/nst0"})), std::string::npos) << shown;
            const auto at = shown.find(key);
            ASSERT_NE(at, std::string::npos) << shown;
            EXPECT_LT(std::atol(shown.c_str() + at + key.size()) * 8, static_cast<long>(fs::file_size(image) / 512))
                << shown;
            EXPECT_FALSE(fs::exists(qor::indexfile::volume_copy_name(load.id)));
            EXPECT_FALSE(load.leftovers());
        }
        // A listing of the index on the tape names every file of the backup.
        qortest::RunId list(4);
        expect_the_volume_index_lists_every_file(e, c.sizes, work / "listed", list);
    }

    // A tape whose backup kept its index only in the file, and a disk file.
    Road road;
    qortest::write_file(road.e.inst / "simtape", "/dev/nst0 a.img\n");
    qortest::RunId dump(4);
    auto r = road.backup({"-compress", "none"}, "/dev/nst0", dump);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
    const std::string vol = road.work / "vol";
    qortest::RunId disk(5);
    r = qortest::run(road.e.inst.program("qorddisk"), {"-compress", "none", "-p", road.src, vol, disk.word()},
                     road.e.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
    for (const std::string& device : {std::string("/dev/nst0"), vol}) {
        SCOPED_TRACE(device);
        const std::string out = road.work / "out";
        fs::create_directories(out);
        qortest::RunId load(6);
        qortest::Console con;
        auto res = qortest::run(road.e.inst.program("qorltape"),
                                {"-omessagedev", con.arg(), "-index", "ontape", "-p", out, device, "d1/f0", load.word()},
                                road.e.opts());
        const std::string shown = con.text() + res.out + res.err;
        EXPECT_NE(res.status, 0) << shown;
        EXPECT_NE(shown.find(qortest::catalogue_text(road.e.inst, 3476, {device})), std::string::npos) << shown;
        EXPECT_TRUE(fs::is_empty(out));
        EXPECT_FALSE(fs::exists(qor::indexfile::volume_copy_name(load.id)));
        EXPECT_FALSE(load.leftovers());
    }
}

// An index file that is there already: YES (a leading part will do) writes
// over it, another answer asks for a new name, and QUIT in any case ends
// the run.  The header names the command line with the key masked.
TEST(IndexRoad, AnExistingIndexFileIsReplacedOnlyWhenTheOperatorSaysSo) {
    struct Case {
        const char* name;
        std::vector<qortest::Answer> answers;
        int status;
        bool replaced, renamed;
    };
    const Case cases[] = {
        {"yes", {{"exists already", "Y"}}, 0, true, false},
        {"another name", {{"exists already", "NO"}, {"Name of the index", "@new"}}, 0, false, true},
        {"quit", {{"exists already", "NO"}, {"Name of the index", "quit"}}, 255, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        const std::string renamed = road.work / "renamed.idx";
        qortest::write_file(road.index, "old contents");
        std::vector<qortest::Answer> answers = c.answers;
        for (auto& a : answers)
            if (a.answer == "@new") a.answer = renamed;
        qortest::RunId id(6);
        auto o = qortest::run_with_operator(road.e, "qorddisk",
                                            {"-encrypt", "native", "sekrit12", "-index", road.index, "-p", road.src,
                                             road.work / "vol"},
                                            id, answers);
        EXPECT_EQ(o.answered, answers.size()) << o.shown;
        EXPECT_EQ(o.status, c.status) << o.shown << road.log();
        EXPECT_EQ(qortest::read_file(road.index) == "old contents", !c.replaced);
        EXPECT_EQ(fs::exists(renamed), c.renamed);
        const std::string made = c.replaced ? road.index : c.renamed ? renamed : "";
        if (!made.empty()) {
            auto recs = read_index(made);
            ASSERT_GE(recs.size(), 2u);
            const std::string header = ix::decode_header(
                {reinterpret_cast<const std::uint8_t*>(recs[0].payload.data()), recs[0].payload.size()});
            EXPECT_NE(header.find("-encrypt native ******** -index"), std::string::npos) << header;
            EXPECT_EQ(header.find("sekrit12"), std::string::npos) << header;
            EXPECT_EQ(recs[1].type, ix::rec_start_of_dump);
        }
        EXPECT_FALSE(id.leftovers());
    }
}


// Files on every stream of a parallel backup: the restore reads each
// stream from its first wanted file, has the operator mount the other
// streams' tapes, and restores those files alone, byte for byte.
TEST(IndexRoad, ARestoreThroughTheIndexReachesEveryStreamOfAParallelBackup) {
    Road road;
    qortest::write_file(road.e.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n/dev/nst2 c.img\n");
    qortest::RunId dump(8), load(9);
    auto r = road.backup({"-compress", "none", "-N"}, "/dev/nst0 /dev/nst1 /dev/nst2", dump);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
    // The last file of each stream.
    std::map<int, std::string> wanted;
    for (const auto& en : index_entries(read_index(road.index)))
        if (!en.dir) wanted[en.stream] = en.path;
    ASSERT_EQ(wanted.size(), 3u);
    const std::string out = road.work / "out";
    fs::create_directory(out);
    std::vector<std::string> args = {"-index", road.index, "-p", out, "/dev/nst0"};
    for (const auto& [s, p] : wanted) args.push_back(p);
    auto o = qortest::run_with_operator(road.e, "qorltape", args, load,
                                        {{"Mount volume", "GO /dev/nst1"}, {"Mount volume", "GO /dev/nst2"}});
    const std::string log = qortest::read_file(road.e.inst / "log/restore.log");
    EXPECT_EQ(o.answered, 2u) << o.shown << log;
    ASSERT_EQ(o.status, 0) << o.shown << log;
    std::size_t files = 0;
    for (auto& en : fs::recursive_directory_iterator(out))
        if (en.is_regular_file()) ++files;
    EXPECT_EQ(files, 3u) << o.shown;
    // The directories an earlier leg made are taken again without a word.
    EXPECT_EQ(o.shown.find("File exists"), std::string::npos) << o.shown;
    for (const auto& [s, p] : wanted)
        EXPECT_EQ(qortest::read_file(out + "/" + p), qortest::read_file(road.src + "/" + p)) << "stream " << s << " " << p;
    EXPECT_FALSE(load.leftovers());

    // A verify through the index compares the files of every leg, and one
    // changed on the last stream makes it end with errors.
    for (bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed" : "unchanged");
        if (changed) qortest::write_file(road.src + "/" + wanted[2], "changed\n");
        std::vector<std::string> v = {"-index", road.index, "-p", road.src, "/dev/nst0"};
        for (const auto& [s, p] : wanted) v.push_back(p);
        v.push_back("-VERIFY");
        qortest::RunId check(changed ? 11 : 10);
        auto vo = qortest::run_with_operator(road.e, "qorltape", v, check,
                                             {{"Mount volume", "GO /dev/nst1"}, {"Mount volume", "GO /dev/nst2"}});
        EXPECT_EQ(vo.answered, 2u) << vo.shown;
        EXPECT_EQ(vo.status, changed ? qor::kExitCompletedWithErrors : 0) << vo.shown;
        EXPECT_FALSE(check.leftovers());
    }
}

// The records of a simulated tape's image laid end to end (its file marks
// left out): the stream as the drive was given it.
std::string tape_stream(const std::string& image) {
    const std::string img = qortest::read_file(image);
    std::string out;
    for (std::size_t at = 40; at + 4 <= img.size();) {
        const std::uint32_t len = qor::layout::get_be32(reinterpret_cast<const std::uint8_t*>(img.data()) + at);
        if (len == 0xFFFFFFFFu) {
            at += 4;
            continue;
        }
        if (at + 8 + len > img.size()) break;
        out.append(img, at + 4, len);
        at += 8 + len;
    }
    return out;
}

// The nonces of the AES blocks of a stream, found by their headers.
std::vector<std::string> aes_nonces(const std::string& stream) {
    namespace bl = qor::codec::block_layout;
    std::vector<std::string> out;
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data());
    for (std::size_t at = 0; at + qor::codec::header_size <= stream.size(); ++at) {
        if (bl::header_length.get(p + at) != 24u || bl::version.get(p + at) != 1u ||
            bl::end_mark.get(p + at) != qor::codec::block_end_mark || bl::method.get(p + at) / 10 != 3u)
            continue;
        const std::size_t nonce = at + qor::codec::header_size + bl::payload_length.get(p + at);
        if (nonce + qor::codec::aes_trailer > stream.size() ||
            bl::block_length.get(p + at) != nonce - at + qor::codec::aes_trailer)
            continue;
        out.push_back(stream.substr(nonce, 12));
    }
    return out;
}

// An AES backup in parallel: the streams' blocks share no nonce, and a
// restore through the index reads every stream with the key.
TEST(IndexRoad, AParallelAesBackupsStreamsShareNoNonce) {
    Road road;
    qortest::write_file(road.e.inst / "simtape", "/dev/nst0 a.img\n/dev/nst1 b.img\n");
    qortest::RunId dump(12), load(13);
    auto r = road.backup({"-encrypt", "k1pass", "-N"}, "/dev/nst0 /dev/nst1", dump);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
    std::set<std::string> nonces;
    std::size_t blocks = 0;
    for (const char* image : {"a.img", "b.img"}) {
        const auto found = aes_nonces(tape_stream(road.e.inst / image));
        EXPECT_GT(found.size(), 2u) << image;
        blocks += found.size();
        nonces.insert(found.begin(), found.end());
    }
    EXPECT_EQ(nonces.size(), blocks);
    std::map<int, std::string> wanted;
    for (const auto& en : index_entries(read_index(road.index)))
        if (!en.dir) wanted[en.stream] = en.path;
    ASSERT_EQ(wanted.size(), 2u);
    const std::string out = road.work / "out";
    fs::create_directory(out);
    std::vector<std::string> args = {"-encrypt", "k1pass", "-index", road.index, "-p", out, "/dev/nst0"};
    for (const auto& [s, p] : wanted) args.push_back(p);
    auto o = qortest::run_with_operator(road.e, "qorltape", args, load, {{"Mount volume", "GO /dev/nst1"}});
    EXPECT_EQ(o.status, 0) << o.shown << qortest::read_file(road.e.inst / "log/restore.log");
    for (const auto& [s, p] : wanted)
        EXPECT_TRUE(qortest::read_file(out + "/" + p) == qortest::read_file(road.src + "/" + p)) << "stream " << s;
    EXPECT_FALSE(load.leftovers());
}

// A directory of the indexes of three backups: each template is restored
// from the newest backup that holds it (-revision first: the oldest), the
// operator naming the volume of another backup when one is needed.
TEST(IndexRoad, ADirectoryOfIndexesRestoresFromTheNewestBackupThatHoldsAFile) {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorixd"};
    const std::string src = work / "src", idx = work / "idx";
    fs::create_directories(src + "/d");
    fs::create_directory(idx);
    qortest::write_file(idx + "/notes.txt", "not an index\n");
    std::vector<std::string> vols;
    const char* texts[] = {"one\n", "two\n", "three\n"};
    for (int k = 0; k < 3; ++k) {
        qortest::write_file(src + "/d/f", texts[k]);
        if (k == 0) qortest::write_file(src + "/d/gone", "only in the first\n");
        if (k == 1) fs::remove(src + "/d/gone");
        vols.push_back(work / ("vol" + std::to_string(k + 1)));
        qortest::RunId id(10 + k);
        auto r = qortest::run(e.inst.program("qorddisk"),
                              {"-compress", "none", "-index", idx + "/b" + std::to_string(k + 1) + ".idx", "-p", src,
                               vols.back(), id.word()},
                              e.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // A backup's date is a second of its run: the next one starts in a
        // second after this one ended.
        const time_t ended = time(nullptr);
        while (time(nullptr) == ended) usleep(20000);
    }
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::string volume;
        std::vector<std::string> templates;
        std::vector<qortest::Answer> answers;
        std::string f, gone;  // what is restored ("" nothing)
        std::string used;     // the index named as the one used first
    };
    const Case cases[] = {
        {"newest first", {}, vols[2], {"d/f"}, {}, "three\n", "", "b3.idx"},
        {"oldest first", {"-revision", "first"}, vols[0], {"d/f"}, {}, "one\n", "", "b1.idx"},
        {"a file of an older backup", {}, vols[2], {"d/f", "d/gone"}, {{"Mount volume", "GO " + vols[0]}}, "three\n",
         "only in the first\n", "b3.idx"},
        {"another backup's volume named", {}, vols[0], {"d/f"},
         {{"holds another backup", "GO " + vols[1]}, {"holds another backup", "GO " + vols[2]}}, "three\n", "", "b3.idx"},
        // the older backup's volume named to the device host's server
        {"a file of an older backup on another host", {"-R", "localhost"}, vols[2], {"d/f", "d/gone"},
         {{"Mount volume", "GO " + vols[0]}}, "three\n", "only in the first\n", "b3.idx"},
    };
    qortest::Xinetd device_host(e.inst, {{"rqorldev", "", {}, {}}});
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = work / ("out" + std::to_string(n));
        fs::create_directory(out);
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-index", idx, "-p", out, c.volume});
        args.insert(args.end(), c.templates.begin(), c.templates.end());
        qortest::RunId id(n++);
        auto o = qortest::run_with_operator(e, "qorltape", args, id, c.answers);
        EXPECT_EQ(o.answered, c.answers.size()) << o.shown;
        EXPECT_EQ(o.status, 0) << o.shown;
        EXPECT_EQ(qortest::read_file(out + "/d/f"), c.f) << o.shown;
        EXPECT_EQ(fs::exists(out + "/d/gone") ? qortest::read_file(out + "/d/gone") : "", c.gone) << o.shown;
        EXPECT_NE(o.shown.find(idx + "/" + c.used), std::string::npos) << o.shown;
        EXPECT_NE(o.shown.find(qortest::catalogue_text(e.inst, 32, {"3", idx})), std::string::npos) << o.shown;
        EXPECT_FALSE(id.leftovers());
    }
}

// An index on another host is read through that host's agent: one index
// file, which the backup wrote there, and a directory of them.
TEST(IndexRoad, AnIndexOnAnotherHostGuidesTheRestoreThroughItsAgent) {
    qortest::EngineInstall e;
    qortest::Xinetd agent(e.inst, {{"rqorio", "", {}, {}}});
    qortest::TempDir work{"qorixh"};
    const std::string src = work / "src", idx = work / "idx", vol = work / "vol";
    fs::create_directories(src + "/d");
    fs::create_directory(idx);
    qortest::write_file(src + "/d/f", "wanted\n");
    qortest::write_file(src + "/d/g", std::string(100000, 'g'));
    qortest::RunId dump(20);
    auto r = qortest::run(e.inst.program("qorddisk"),
                          {"-compress", "none", "-index", "localhost:" + idx + "/b.idx", "-p", src, vol, dump.word()},
                          e.opts());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(fs::exists(idx + "/b.idx")) << r.out << r.err << qortest::read_file(e.inst / "log/backup.log");
    const struct {
        const char* name;
        std::string index;
        int message;  // shown on the way
    } cases[] = {
        {"an index file", "localhost:" + idx + "/b.idx", 131},
        {"a directory of indexes", "localhost:" + idx, 31},
    };
    int n = 41;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = work / ("out" + std::to_string(n));
        fs::create_directory(out);
        qortest::RunId id(n++);
        qortest::Console con;
        auto res = qortest::run(e.inst.program("qorltape"),
                                {"-omessagedev", con.arg(), "-index", c.index, "-p", out, vol, "d/f", id.word()}, e.opts());
        const std::string shown = con.text() + res.out + res.err;
        ASSERT_EQ(res.status, 0) << shown << qortest::read_file(e.inst / "log/restore.log");
        EXPECT_EQ(qortest::read_file(out + "/d/f"), "wanted\n") << shown;
        EXPECT_FALSE(fs::exists(out + "/d/g"));
        const std::string text = qortest::catalogue_text(e.inst, c.message, {c.index});
        EXPECT_NE(shown.find(text), std::string::npos) << shown;
        EXPECT_FALSE(id.leftovers());
    }
    // The screens' directory listing reads it the same way.
    const std::string image = work / "dirs";
    qortest::RunId list(45);
    auto l = qortest::run(e.inst.program("qorlistindex"),
                          {"-index", "localhost:" + idx + "/b.idx", "-uilishmid", "0", "-uilidotz", image, vol, list.word()},
                          e.opts());
    EXPECT_EQ(l.status, 0) << l.out << l.err;
    // Its start row is the backup's start directory, which the header names.
    EXPECT_NE(qortest::read_file(image).find(src), std::string::npos);
    EXPECT_FALSE(list.leftovers());
}

// Each listed entry's name and its place (the rest of its line).
std::map<std::string, std::string> listed_places(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string name, word, place;
        if (!(w >> name)) continue;
        while (w >> word) place += word + " ";
        if (!place.empty() && place.find_first_not_of("0123456789 ") == std::string::npos) out[name] = place;
    }
    return out;
}

// A listing through the index (-pretend without -compare) reads the index
// alone: it names each file with the same place on the volume as a listing
// of the volume itself, from a disk file and from a tape whose partitions
// put file marks between the files, also when the volume is gone; nothing
// is restored.  A disk file's listed place is the byte the entry begins at.
TEST(IndexRoad, AListingThroughTheIndexReadsTheIndexAlone) {
    for (const auto& c : {plain_disk, small_partitions}) {
        SCOPED_TRACE(c.name);
        Road road;
        const bool tape = !c.tapes.empty();
        if (tape) qortest::write_file(road.e.inst / "simtape", c.tapes);
        const std::string vol = tape ? "/dev/nst0" : road.work / "vol", image = tape ? road.e.inst / "a.img" : vol;
        const std::string out = road.work / "out";
        fs::create_directory(out);
        qortest::RunId dump(9), read(10), load(11);
        auto r = road.backup(c.switches, vol, dump);
        ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
        auto listing = [&](std::vector<std::string> index, const qortest::RunId& id) {
            const std::string list = road.work / ("list" + std::to_string(id.id));
            qortest::Console con;
            std::vector<std::string> a = {"-omessagedev", con.arg(), "-report", "names", "-report", "position",
                                          "-listfile", list, "-pretend"};
            if (tape) a.insert(a.end(), {"-tapeblock", "8192"});
            a.insert(a.end(), index.begin(), index.end());
            a.insert(a.end(), {"-p", out, vol, id.word()});
            auto res = qortest::run(road.e.inst.program("qorltape"), a, road.e.opts());
            EXPECT_EQ(res.status, 0) << con.text() << res.out << res.err;
            EXPECT_FALSE(id.leftovers());
            return qortest::read_file(list);
        };
        const std::string from_volume = listing({}, read);
        if (!tape) {
            // A disk file's place is the byte its status record begins at,
            // also past the first block the volume was read in.
            const std::string volume = qortest::read_file(vol);
            for (const auto& [name, place] : listed_places(from_volume)) {
                const std::size_t byte = std::stoul(place);
                ASSERT_LT(byte + 3, volume.size()) << name;
                EXPECT_EQ(qor::layout::get_be32(volume.data() + byte - 1), qor::stream::rec_status) << name;
            }
        }
        fs::remove(image);
        const std::string from_index = listing({"-index", road.index}, load);
        EXPECT_TRUE(fs::is_empty(out));
        const auto want = listed_places(from_volume), got = listed_places(from_index);
        EXPECT_GE(want.size(), 22u) << from_volume;
        EXPECT_EQ(got, want) << from_index << "\n" << from_volume;
    }
}

// A volume on another host, read through its load device server under
// xinetd: a restore through the index names the volume to the server and
// has it placed at each wanted file, from a disk file and from tapes whose
// partitions put file marks between the files (records of one block, and
// of four).  It restores the wanted files alone and reads a small part of
// the volume; files far apart are reached by starting the reader again.  A
// volume the server cannot open is asked for again, and a listing through
// the index reads the index alone.
TEST(IndexRoad, ARestoreThroughTheIndexReadsAVolumeOfAnotherHost) {
    struct Case {
        const char* name;
        bool tape;
        std::vector<std::string> sizes;  // block and buffer switches of both runs
        std::string partition;           // of the backup
    } cases[] = {
        {"disk file", false, {}, ""},
        {"tape with small partitions", true, {"-tapeblock", "8192", "-progbuffer", "8192"}, "65536"},
        {"tape, four blocks a record", true, {"-progbuffer", "131072", "-tapeblock", "32768"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device host first, so that the run's install directory is the
        // one the environment names while both live.
        qortest::InstallDir device_host;
        qortest::EngineInstall e;
        qortest::TempDir work{"qorixrd"};
        const std::string src = work / "src", idx = work / "idx", image = work / "a.img";
        const std::string vol = c.tape ? "/dev/nst0" : work / "vol", data = c.tape ? image : vol;
        for (const auto* inst : {&e.inst, &device_host}) qortest::write_file(*inst / "simtape", "/dev/nst0 " + image + "\n");
        qortest::Xinetd x(e.inst, {{"rqorldev", "", {}, {}, device_host.path()}});
        fs::create_directories(src + "/big");
        fs::create_directories(src + "/small");
        std::mt19937 g(5);
        // Sizes that put the files' starts inside the records of a tape.
        std::size_t size = 3 << 20;
        for (const char* f : {"/big/one", "/big/two", "/big/three"}) {
            std::string bytes(size += 41000, '\0');
            for (auto& ch : bytes) ch = static_cast<char>(g());
            qortest::write_file(src + f, bytes);
        }
        qortest::write_file(src + "/small/wanted", "the file wanted\n");
        qortest::RunId dump(1);
        std::vector<std::string> args = c.sizes;
        if (!c.partition.empty()) args.insert(args.end(), {"-partition", c.partition});
        args.insert(args.end(), {"-compress", "none", "-index", idx, "-p", src, vol, dump.word()});
        auto r = qortest::run(e.inst.program("qorddisk"), args, e.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const long volume_blocks = static_cast<long>(fs::file_size(data) / 512);
        // The tape is the device host's alone from here on.
        qortest::write_file(e.inst / "simtape", "");

        // Run ids below 9: the keys of a run (its id and up to 11 after
        // it) stay clear of the next test process's ids.  The runs follow
        // one another, each removing its keys before the next.
        auto restore = [&](const std::vector<std::string>& templates, const std::string& device,
                           const std::vector<qortest::Answer>& answers, const std::string& out) {
            fs::create_directory(out);
            std::vector<std::string> a = c.sizes;
            a.insert(a.end(), {"-R", "localhost", "-index", idx, "-p", out, device});
            a.insert(a.end(), templates.begin(), templates.end());
            qortest::RunId id(2);
            auto o = qortest::run_with_operator(e, "qorltape", a, id, answers);
            EXPECT_EQ(o.answered, answers.size()) << o.shown;
            EXPECT_FALSE(id.leftovers());
            return o;
        };
        auto blocks_read = [](const std::string& shown) {
            const std::string key = "Blocks of 512 bytes: ";
            const auto at = shown.find(key);
            EXPECT_NE(at, std::string::npos) << shown;
            return at == std::string::npos ? 0L : std::atol(shown.c_str() + at + key.size());
        };

        // The small file and the second big one, with the first big one
        // between them left unread: the reader starts again at the second,
        // which begins inside a record of the tape of four-block records.
        std::vector<std::string> big;
        for (const auto& en : index_entries(read_index(idx)))
            if (!en.dir && en.path.starts_with("big/")) big.push_back(en.path);
        ASSERT_EQ(big.size(), 3u);
        const std::string out = work / "out";
        auto o = restore({"small/wanted", big[1]}, vol, {}, out);
        ASSERT_EQ(o.status, 0) << o.shown << qortest::read_file(e.inst / "log/restore.log");
        for (const auto& f : {big[1], std::string("small/wanted")})
            EXPECT_EQ(qortest::read_file(out + "/" + f), qortest::read_file(src + "/" + f)) << f;
        EXPECT_FALSE(fs::exists(out + "/" + big[0]));
        EXPECT_FALSE(fs::exists(out + "/" + big[2]));
        // The figure counts what was read and what was written.
        const long written = static_cast<long>(fs::file_size(src + "/" + big[1]) / 512);
        EXPECT_LT(blocks_read(o.shown) - written, volume_blocks - (2 << 20) / 512) << o.shown;

        // One small file: a small part of the volume.  The volume is named
        // wrongly first: the server cannot open it, and it is asked for.
        const std::string out2 = work / "out2";
        auto o2 = restore({"small/wanted"}, work / "novolume", {{"Mount volume", "GO " + vol}}, out2);
        ASSERT_EQ(o2.status, 0) << o2.shown;
        EXPECT_EQ(qortest::read_file(out2 + "/small/wanted"), "the file wanted\n");
        EXPECT_FALSE(fs::exists(out2 + "/big"));
        EXPECT_LT(blocks_read(o2.shown) * 8, volume_blocks) << o2.shown;

        // A listing through the index does not connect to the device host.
        // The count of connections once the servers of the runs before
        // have all ended:
        auto settled = [&x] {
            std::size_t k = x.exit_statuses("rqorldev").size();
            for (int quiet = 0; quiet < 25; ++quiet) {
                usleep(20000);
                if (const std::size_t now = x.exit_statuses("rqorldev").size(); now != k) {
                    k = now;
                    quiet = 0;
                }
            }
            return k;
        };
        const std::size_t connections = settled();
        const std::string out3 = work / "out3", list = work / "list";
        fs::create_directory(out3);
        qortest::RunId listing(3);
        std::vector<std::string> a = c.sizes;
        a.insert(a.end(), {"-R", "localhost", "-report", "names", "-listfile", list, "-pretend", "-index", idx, "-p",
                           out3, vol, listing.word()});
        auto l = qortest::run(e.inst.program("qorltape"), a, e.opts());
        EXPECT_EQ(l.status, 0) << l.out << l.err;
        EXPECT_NE(qortest::read_file(list).find("wanted"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(out3));
        EXPECT_FALSE(listing.leftovers());
        EXPECT_EQ(settled(), connections);
    }
}

// The streams of a parallel backup on tapes of another host: the restore
// through the index has the operator mount each later stream's tape, which
// the server then places at the wanted file.
TEST(IndexRoad, ARestoreThroughTheIndexReachesEveryStreamOnAnotherHost) {
    qortest::InstallDir device_host;
    Road road;
    const std::string map = "/dev/nst0 " + road.work / "a.img\n/dev/nst1 " + road.work / "b.img\n/dev/nst2 " +
                            road.work / "c.img\n";
    for (const auto* inst : {&road.e.inst, &device_host}) qortest::write_file(*inst / "simtape", map);
    qortest::Xinetd x(road.e.inst, {{"rqorldev", "", {}, {}, device_host.path()}});
    qortest::RunId dump(1), load(2);
    auto r = road.backup({"-compress", "none", "-N"}, "/dev/nst0 /dev/nst1 /dev/nst2", dump);
    ASSERT_EQ(r.status, 0) << r.out << r.err << road.log();
    qortest::write_file(road.e.inst / "simtape", "");  // the tapes are the device host's alone now
    std::map<int, std::string> wanted;  // the last file of each stream
    for (const auto& en : index_entries(read_index(road.index)))
        if (!en.dir) wanted[en.stream] = en.path;
    ASSERT_EQ(wanted.size(), 3u);
    const std::string out = road.work / "out";
    fs::create_directory(out);
    std::vector<std::string> args = {"-R", "localhost", "-index", road.index, "-p", out, "/dev/nst0"};
    for (const auto& [s, p] : wanted) args.push_back(p);
    auto o = qortest::run_with_operator(road.e, "qorltape", args, load,
                                        {{"Mount volume", "GO /dev/nst1"}, {"Mount volume", "GO /dev/nst2"}});
    EXPECT_EQ(o.answered, 2u) << o.shown;
    ASSERT_EQ(o.status, 0) << o.shown << qortest::read_file(road.e.inst / "log/restore.log");
    std::size_t files = 0;
    for (auto& en : fs::recursive_directory_iterator(out))
        if (en.is_regular_file()) ++files;
    EXPECT_EQ(files, 3u) << o.shown;
    for (const auto& [s, p] : wanted)
        EXPECT_EQ(qortest::read_file(out + "/" + p), qortest::read_file(road.src + "/" + p)) << "stream " << s << " " << p;
    EXPECT_FALSE(load.leftovers());
}

// -index ontape with -remotedevice: the index is taken from the tape file
// behind the backup on the device host's tape, through its load device
// server, and guides the restore there; from plain records and from a
// compressed backup whose small partitions put file marks between the
// files.  A remote tape without the copy behind its backup stops the run,
// nothing restored.
TEST(IndexRoad, ARestoreTakesTheIndexFromTheTapeOfAnotherHost) {
    struct Case {
        const char* name;
        std::vector<std::string> sizes, dump_switches;
        bool ontape;
    } cases[] = {
        {"plain records", {}, {"-compress", "none"}, true},
        {"small partitions, compressed", {"-tapeblock", "8192"}, {"-partition", "262144"}, true},
        {"no copy behind the backup", {}, {"-compress", "none"}, false},
    };
    const std::string key = "Blocks of 512 bytes: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::InstallDir device_host;
        qortest::EngineInstall e;
        qortest::TempDir work{"qorixrt"};
        const std::string src = work / "src", out = work / "out", idx = work / "idx", image = work / "a.img";
        for (const auto* inst : {&e.inst, &device_host}) qortest::write_file(*inst / "simtape", "/dev/nst0 " + image + "\n");
        qortest::Xinetd x(e.inst, {{"rqorldev", "", {}, {}, device_host.path()}});
        big_files_and_a_small_one(src, 7);
        fs::create_directory(out);
        qortest::RunId dump(1);
        std::vector<std::string> args = c.sizes;
        args.insert(args.end(), c.dump_switches.begin(), c.dump_switches.end());
        args.insert(args.end(), {"-index", idx});
        if (c.ontape) args.push_back("ontape");
        args.insert(args.end(), {"-p", src, "/dev/nst0", dump.word()});
        auto r = qortest::run(e.inst.program("qorddisk"), args, e.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(fs::remove(idx));
        // The tape is the device host's alone from here on.
        qortest::write_file(e.inst / "simtape", "");

        qortest::RunId load(2);
        qortest::Console con;
        std::vector<std::string> a = c.sizes;
        a.insert(a.end(), {"-omessagedev", con.arg(), "-R", "localhost", "-index", "ontape", "-p", out, "/dev/nst0",
                           "small/wanted", load.word()});
        auto res = qortest::run(e.inst.program("qorltape"), a, e.opts());
        const std::string shown = con.text() + res.out + res.err;
        if (c.ontape) {
            ASSERT_EQ(res.status, 0) << shown << qortest::read_file(e.inst / "log/restore.log");
            EXPECT_EQ(qortest::read_file(out + "/small/wanted"), "the file wanted\n");
            EXPECT_FALSE(fs::exists(out + "/big"));
            const auto at = shown.find(key);
            ASSERT_NE(at, std::string::npos) << shown;
            EXPECT_LT(std::atol(shown.c_str() + at + key.size()) * 8, static_cast<long>(fs::file_size(image) / 512))
                << shown;
            // A listing of the index on that tape names every file of the backup.
            qortest::RunId list(3);
            std::vector<std::string> remote = c.sizes;
            remote.insert(remote.end(), {"-R", "localhost"});
            expect_the_volume_index_lists_every_file(e, remote, work / "listed", list);
        } else {
            EXPECT_NE(res.status, 0) << shown;
            EXPECT_NE(shown.find(qortest::catalogue_text(e.inst, 3476, {"/dev/nst0"})), std::string::npos) << shown;
            EXPECT_TRUE(fs::is_empty(out));
        }
        EXPECT_FALSE(fs::exists(qor::indexfile::volume_copy_name(load.id)));
        EXPECT_FALSE(load.leftovers());
    }
}

// The index and a scan of the volume select the same files for every kind
// of template: plain, "*" (which takes what lies below), "+", "#" and
// wildcards in any component.
TEST(IndexRoad, AnIndexAndAScanSelectTheSameFiles) {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorixt"};
    const std::string src = work / "src", idx = work / "idx", vol = work / "vol";
    for (const char* f : {"/top.txt", "/sub/n.txt", "/sub/m.dat", "/sub/deep/n.txt", "/other/o.txt"})
        qortest::make_file(src + f, 300);
    qortest::RunId dump(20);
    auto b = qortest::run(e.inst.program("qorddisk"), {"-compress", "none", "-index", idx, "-p", src, vol, dump.word()},
                          e.opts());
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    using Files = std::vector<std::string>;
    const struct Case {
        std::vector<std::string> templates;
        Files want;
    } cases[] = {
        {{"sub/*"}, {"sub/deep/n.txt", "sub/m.dat", "sub/n.txt"}},
        {{"*.txt"}, {"top.txt"}},
        {{"sub/n*"}, {"sub/n.txt"}},
        {{"*/n.txt"}, {"sub/n.txt"}},
        {{"sub/+"}, {"sub/m.dat", "sub/n.txt"}},
        {{"#/n.txt"}, {"sub/deep/n.txt", "sub/n.txt"}},
        {{"sub/#", "\\sub/deep/#"}, {"sub/m.dat", "sub/n.txt"}},
        {{"other/*", "sub/n.txt"}, {"other/o.txt", "sub/n.txt"}},
    };
    int n = 21;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templates.front());
        for (const bool indexed : {false, true}) {
            SCOPED_TRACE(indexed ? "through the index" : "a scan");
            const std::string out = work / ("out" + std::to_string(n));
            fs::create_directory(out);
            std::vector<std::string> args;
            if (indexed) args = {"-index", idx};
            args.insert(args.end(), {"-p", out, vol});
            args.insert(args.end(), c.templates.begin(), c.templates.end());
            qortest::RunId id(n++);
            args.push_back(id.word());
            auto r = qortest::run(e.inst.program("qorltape"), args, e.opts());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(qortest::files_below(out), c.want) << r.out << r.err;
            for (const auto& f : qortest::files_below(out))
                EXPECT_EQ(qortest::read_file(out + "/" + f), qortest::read_file(src + "/" + f)) << f;
            EXPECT_FALSE(id.leftovers());
        }
    }
}

// A worker killed while the writer waits for the index builder to place a
// write (the builder is held at its start by -debugindex): the run ends
// failed at once instead of waiting for ever, and no process of the run
// lives on, the index builder and the status server among them.
TEST(IndexRoad, AKilledWorkerEndsTheRunAndNoWorkerLivesOn) {
    for (const char* victim : {"qordindex", "qorwriter"}) {
        SCOPED_TRACE(victim);
        Road road;
        for (int i = 0; i < 64; ++i)
            qortest::write_file(road.src + "/d3/big" + std::to_string(i), std::string(256 * 1024, static_cast<char>('a' + i % 26)));
        qortest::RunId id(2);
        int in[2];
        ASSERT_EQ(::pipe(in), 0);
        const std::string prog = road.e.inst.program("qorddisk"), out = road.work / "out";
        std::vector<std::string> words = {"qorddisk", "-debugindex", "-compress", "none", "-index", road.index,
                                          "-p",       road.src,      road.work / "vol", id.word()};
        qortest::Children kids;
        const pid_t engine = kids.spawn([&] {
            ::dup2(in[0], 0);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(o, 2);
            ::setenv("HOME", road.e.home.path().c_str(), 1);
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(prog.c_str(), argv.data());
            return 127;
        });
        ::close(in[0]);
        ASSERT_TRUE(qortest::soon([&] {
            return qortest::children_named(engine, "qordindex").size() == 1 &&
                   qortest::read_file(out).find("index PID = ") != std::string::npos;
        })) << qortest::read_file(out);
        // The writer fills its volume and waits for the builder to place its
        // writes; the engine waits for the writer.
        ASSERT_TRUE(qortest::soon([&] { return !qortest::children_named(engine, "qorwriter").empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<pid_t> workers;
        for (const char* w : {"qordindex", "qordstatus", "qorwriter", "qorfreader"})
            for (pid_t p : qortest::children_named(engine, w)) workers.push_back(p);
        const auto killed = qortest::children_named(engine, victim);
        ASSERT_EQ(killed.size(), 1u);
        ASSERT_EQ(::kill(killed[0], SIGKILL), 0);
        const int st = kids.wait(engine, std::chrono::seconds(40));
        ::close(in[1]);
        ASSERT_TRUE(WIFEXITED(st)) << st;
        EXPECT_NE(WEXITSTATUS(st), 0);
        EXPECT_NE(road.log().find("The backup did not complete."), std::string::npos) << road.log();
        for (pid_t p : workers) EXPECT_FALSE(qortest::process_of_run(p, id.id)) << p;
        EXPECT_FALSE(id.leftovers());
    }
}

// The index file's disk fills up while the builder writes it: the data on
// the volume is whole, the run names the index file and ends with errors.
TEST(IndexRoad, AnIndexThatMeetsAFullDiskEndsTheRunWithErrorsNamingTheFile) {
    if (::geteuid() != 0 || qortest::run("/usr/bin/unshare", {"-m", "/bin/true"}).status != 0)
        GTEST_SKIP() << "a private mount namespace is needed for the small file system";
    Road road;
    for (int i = 0; i < 300; ++i) qortest::write_file(road.src + "/d2/" + std::string(90, 'n') + std::to_string(i), "x");
    const std::string full = road.work / "full", index = full + "/run.idx", vol = road.work / "vol";
    fs::create_directory(full);
    qortest::RunId id(3);
    const std::string script = "mount -t tmpfs -o size=16k tmpfs \"$1\" && shift && exec \"$@\"";
    auto r = qortest::run("/usr/bin/unshare",
                          {"-m", "/bin/sh", "-c", script, "sh", full, road.e.inst.program("qorddisk"), "-compress", "none",
                           "-index", index, "-p", road.src, vol, id.word()},
                          road.e.opts());
    EXPECT_EQ(r.status, qor::kExitCompletedWithErrors) << r.out << r.err << road.log();
    const std::string said = qortest::catalogue_text(road.e.inst, 3480, {index, "index write: No space left on device"});
    EXPECT_NE(road.log().find(said), std::string::npos) << said << "\n" << road.log();
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    EXPECT_FALSE(id.leftovers());

    const std::string target = road.work / "r";
    fs::create_directory(target);
    qortest::RunId load(4);
    auto res = qortest::run(road.e.inst.program("qorltape"), {"-p", target, vol, load.word()}, road.e.opts());
    ASSERT_EQ(res.status, 0) << res.out << res.err;
    auto diffs = qortest::tree_differences(road.src, target);
    EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
}

namespace {

// Where each record of an index file begins: {offset, type, length}.
struct RawRecord {
    std::size_t at;
    std::uint32_t type, length;
};
std::vector<RawRecord> raw_records(const std::string& bytes) {
    std::vector<RawRecord> out;
    for (std::size_t p = 0; p + 8 <= bytes.size();) {
        const std::uint32_t t = qor::layout::get_be32(bytes.data() + p), l = qor::layout::get_be32(bytes.data() + p + 4);
        out.push_back({p, t, l});
        p += 8 + l;
    }
    return out;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + static_cast<std::size_t>(k)] = static_cast<char>(v >> (24 - 8 * k));
}

}  // namespace

// An index that does not fit its volume never restores a wrong file with
// exit 0: an index cut short or holding a record out of place is refused as
// a listing would refuse it, and one whose entry differs from what the
// volume holds at its place (name, kind, size) ends the run with errors.
TEST(IndexRoad, ADamagedIndexEndsTheRunWithItsReasonAndRestoresNothingWrong) {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorixb"};
    const std::string src = work / "src", idx = work / "idx", vol = work / "vol", bad = work / "bad.idx";
    qortest::make_file(src + "/top.txt", 700);
    qortest::make_file(src + "/other/o.txt", 900);
    qortest::make_file(src + "/sub/n.txt", 40000);
    qortest::make_file(src + "/sub/z.txt", 500);
    qortest::RunId dump(30);
    auto b = qortest::run(e.inst.program("qorddisk"), {"-compress", "none", "-index", idx, "-p", src, vol, dump.word()},
                          e.opts());
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    const std::string good = qortest::read_file(idx);
    const auto recs = raw_records(good);
    // The records of the entry named `leaf`: its position, status and name.
    auto entry = [&](const std::string& leaf) {
        for (std::size_t i = 2; i < recs.size(); ++i)
            if (recs[i].type == qor::stream::rec_name && good.compare(recs[i].at + 8, leaf.size() + 1, leaf + '\0') == 0)
                return std::array<RawRecord, 3>{recs[i - 2], recs[i - 1], recs[i]};
        ADD_FAILURE() << leaf;
        return std::array<RawRecord, 3>{};
    };
    const auto n = entry("n.txt"), o = entry("o.txt");
    ASSERT_EQ(n[0].type, ix::rec_position);
    const std::size_t n_offset = n[0].at + 8 + 8, n_size = n[1].at + 8 + 16;

    const std::string damaged = qortest::catalogue_text(e.inst, 3471, {bad});
    const std::string differs = "The index " + bad + " is damaged";
    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        std::string says;  // in what the run shows ("" restored equal)
    };
    const Case cases[] = {
        {"the index as written", [](std::string&) {}, ""},
        {"cut before a name record", [&](std::string& s) { s.resize(n[2].at); }, damaged},
        {"cut between two entries", [&](std::string& s) { s.resize(o[0].at); }, damaged},
        {"a record's type changed", [&](std::string& s) { s[n[2].at + 3] ^= 0x10; }, damaged},
        {"a name record without its status", [&](std::string& s) { s[n[1].at + 3] = 13; }, damaged},
        {"the position of another file",
         [&](std::string& s) { s.replace(n[0].at + 8, 12, good.substr(o[0].at + 8, 12)); }, differs},
        {"a position inside the file's data",
         [&](std::string& s) { put_be32(s, n_offset, qor::layout::get_be32(good.data() + n_offset) + 20000); }, differs},
        {"a position a few bytes on",
         [&](std::string& s) { put_be32(s, n_offset, qor::layout::get_be32(good.data() + n_offset) + 3); }, differs},
        {"the file's size changed", [&](std::string& s) { s[n_size + 3] ^= 1; }, differs},
    };
    int id_n = 31;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string s = good;
        c.change(s);
        qortest::write_file(bad, s);
        const std::string out = work / ("out" + std::to_string(id_n));
        fs::create_directory(out);
        qortest::Console con;
        qortest::RunId id(id_n++);
        auto r = qortest::run(e.inst.program("qorltape"),
                              {"-omessagedev", con.arg(), "-index", bad, "-p", out, vol, "sub/n.txt", id.word()}, e.opts());
        const std::string shown = con.text() + r.out + r.err;
        if (c.says.empty()) {
            EXPECT_EQ(r.status, 0) << shown;
            EXPECT_EQ(qortest::read_file(out + "/sub/n.txt"), qortest::read_file(src + "/sub/n.txt"));
        } else {
            EXPECT_NE(r.status, 0) << shown;
            EXPECT_NE(shown.find(c.says), std::string::npos) << "[" << shown << "]";
            EXPECT_FALSE(fs::exists(out + "/sub/n.txt")) << shown;
        }
        EXPECT_FALSE(id.leftovers());
    }
}
