// qor-test-class: slow
// Listing a directory of indexes: every backup's index file in turn, newest
// first (-revision first: oldest first), each announced before its lines,
// on this host and through another host's agent.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "tests/fixture/engine_run.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/xinetd.h"

namespace fs = std::filesystem;

namespace {

// Two backups of one tree a second apart, their indexes in one directory
// beside a file that is no index: the older holds d/first, the newer
// d/second.
struct TwoBackups {
    qortest::EngineInstall e;
    qortest::TempDir work{"qorlid"};
    std::string src = work / "src", idx = work / "idx", vol = work / "vol1";
    TwoBackups() {
        fs::create_directories(src + "/d");
        fs::create_directory(idx);
        qortest::write_file(idx + "/notes.txt", "not an index\n");
        qortest::write_file(src + "/d/first", "1\n");
        backup(1);
        fs::remove(src + "/d/first");
        qortest::write_file(src + "/d/second", "2\n");
        backup(2);
    }
    void backup(int k) {
        qortest::RunId id(k);
        auto r = qortest::run(e.inst.program("qorddisk"),
                              {"-compress", "none", "-index", index(k), "-p", src,
                               work / ("vol" + std::to_string(k)), id.word()},
                              e.opts());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // A backup's dump date is a second of its run: the next one starts
        // in a second after this one ended.
        const time_t ended = time(nullptr);
        while (time(nullptr) == ended) usleep(20000);
    }
    std::string index(int k) const { return idx + "/b" + std::to_string(k) + ".idx"; }
    // A listing run as the index listing command starts the engine.
    qortest::RunResult list(const std::vector<std::string>& sw, const std::string& listfile, const qortest::RunId& id) {
        std::vector<std::string> a = {"-omessagedev", "null", "-listfile", listfile};
        a.insert(a.end(), sw.begin(), sw.end());
        a.insert(a.end(), {vol, "-LISTINDEX", id.word()});
        return qortest::run(e.inst.program("qorltape"), a, e.opts());
    }
};

std::size_t at(const std::string& text, const std::string& what) {
    const auto p = text.find(what);
    EXPECT_NE(p, std::string::npos) << what << "\n" << text;
    return p;
}

}  // namespace

TEST(ListIndexes, EveryIndexOfADirectoryIsListedInTurnEachAnnounced) {
    TwoBackups b;
    qortest::Xinetd agent(b.e.inst, {{"rqorio", "", {}, {}}});
    const struct {
        const char* name;
        std::vector<std::string> switches;
        std::string where;  // the index host's prefix of shown names
        int first, second;  // the backups in the order listed
    } cases[] = {
        {"newest first", {"-index", b.idx}, "", 2, 1},
        {"oldest first", {"-revision", "first", "-index", b.idx}, "", 1, 2},
        {"through the agent", {"-index", "localhost:" + b.idx}, "localhost:", 2, 1},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string listfile = b.work / ("list" + std::to_string(n));
        qortest::RunId id(n++);
        auto r = b.list(c.switches, listfile, id);
        const std::string text = qortest::read_file(listfile);
        ASSERT_EQ(r.status, 0) << r.out << r.err << text;
        EXPECT_FALSE(id.leftovers());
        at(text, qortest::catalogue_text(b.e.inst, 32, {"2", c.where + b.idx}));
        // Each index is announced, then its header (which names the
        // backup), then its lines.
        const char* only[] = {"", "d/first", "d/second"};
        const std::size_t one = at(text, qortest::catalogue_text(b.e.inst, 148, {c.where + b.index(c.first)}));
        const std::size_t head1 = at(text, "-index " + b.index(c.first));
        const std::size_t file1 = at(text, only[c.first]);
        const std::size_t two = at(text, qortest::catalogue_text(b.e.inst, 136, {c.where + b.index(c.second)}));
        const std::size_t file2 = at(text, only[c.second]);
        EXPECT_LT(one, head1);
        EXPECT_LT(head1, file1);
        EXPECT_LT(file1, two);
        EXPECT_LT(two, file2);
        EXPECT_EQ(text.find("notes.txt"), std::string::npos);
    }
    // One index file is listed the same way, here and through the agent.
    for (const std::string& index : {b.index(2), "localhost:" + b.index(2)}) {
        SCOPED_TRACE(index);
        const std::string listfile = b.work / ("list" + std::to_string(n));
        qortest::RunId id(n++);
        auto r = b.list({"-index", index}, listfile, id);
        const std::string text = qortest::read_file(listfile);
        ASSERT_EQ(r.status, 0) << r.out << r.err << text;
        EXPECT_LT(at(text, "-index " + b.index(2)), at(text, "d/second"));
        EXPECT_EQ(text.find("d/first"), std::string::npos);
        EXPECT_FALSE(id.leftovers());
    }
    // A relative index is the caller's, also when -p names another directory.
    const std::string listfile = b.work / "list-relative";
    qortest::RunId id(n++);
    qortest::RunOptions o = b.e.opts();
    o.cwd = b.idx;
    auto r = qortest::run(b.e.inst.program("qorltape"),
                          {"-omessagedev", "null", "-listfile", listfile, "-index", "b2.idx", "-p", b.src, b.vol,
                           "-LISTINDEX", id.word()},
                          o);
    const std::string text = qortest::read_file(listfile);
    ASSERT_EQ(r.status, 0) << r.out << r.err << text;
    EXPECT_NE(text.find("d/second"), std::string::npos) << text;
    EXPECT_FALSE(id.leftovers());
}

TEST(ListIndexes, ADirectoryWithoutIndexesOrForTheDirectoryBrowserEndsWithAnError) {
    TwoBackups b;
    const std::string empty = b.work / "empty", listfile = b.work / "list";
    fs::create_directory(empty);
    qortest::write_file(empty + "/notes.txt", "not an index\n");
    const struct {
        const char* name;
        std::vector<std::string> switches;
        int message;
        std::string arg;
    } cases[] = {
        {"no index in it", {"-index", empty}, 30, empty},
        // The browser's rows hold places in one index file.
        {"into the directory segment", {"-index", b.idx, "-uilishmid", "0", "-uilidotz", b.work / "img"}, 3995, b.idx},
    };
    int n = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::RunId id(n++);
        auto r = b.list(c.switches, listfile, id);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(qortest::catalogue_text(b.e.inst, c.message, {c.arg})), std::string::npos) << r.err;
        EXPECT_FALSE(id.leftovers());
        EXPECT_FALSE(fs::exists(b.work / "img"));
    }
}
