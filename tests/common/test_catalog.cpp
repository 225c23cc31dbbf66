/*
 * Message sources are compiled in a temporary directory by the project's catgen tool, loaded with
 * msggetmessages, and the expanded texts, titles and error output are compared with tables of
 * cases. Calls that end the program or report damage go through in_child, so that standard error
 * and the exit status can be compared. Message arguments live in the global msgargs, which
 * msgsetarg fills and fetch passes on, so a test must set its arguments before it fetches. The
 * byte-switching test stands apart and needs no catalogue.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/byteorder.h"
#include "common/catalog.h"
#include "common/layout.h"
#include "common/paths.h"
#include "tests/fixture/child.h"
#include "tests/fixture/fixture.h"

using qortest::in_child;
using qortest::read_file;
using qortest::TempDir;
using qortest::write_file;

namespace {

// Compiles a catalogue source with the project's own compiler.
std::string compile(const TempDir& dir, const std::string& source, const std::string& name = "cat") {
    // The source lies beside the result, as cat.msg and cat. A second compile in the same
    // directory needs another name, or it overwrites the first pair.
    write_file(dir / (name + ".msg"), source);
    auto r = qortest::run(QOR_BUILD_DIR "/tools/catgen", {dir / name, dir / (name + ".msg")});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string. After a failed compile the path is still returned, and the caller fails later.
    EXPECT_EQ(r.status, 0) << r.err;
    return dir / name;
}

// The text depends on the last msgsetarg calls as well as on n, since the global msgargs is passed
// here.
std::string fetch(const std::unique_ptr<MsgCatalog>& h, int n, int* code = nullptr) {
    return msgretrievemessage(h, n, code, msgargs);
}

// The %s is a mark for with_path to fill in, not a format handed to printf.
const std::string not_msg_file = "File %s is not recognizable as a message file\n";

std::string with_path(std::string text, const std::string& path) {
    // The search goes on behind the inserted path, so a path that itself holds %s is not expanded
    // again and the loop ends.
    for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + path.size()))
        text.replace(at, 2, path);
    return text;
}

}  // namespace

TEST(ByteOrder, SwitchesWordsOnLittleEndianHosts) {
    // The values below hold only where words are switched, so the test stops here on other hosts.
    ASSERT_EQ(switchp(), 1);  // x86_64
    std::int32_t l[2] = {0x01020304, 0x0A0B0C0D};
    std::int16_t s[2] = {0x0102, 0x0A0B};
    switch_long(l, 2);
    switch_short(s, 1);
    EXPECT_EQ(l[0], 0x04030201);
    EXPECT_EQ(l[1], 0x0D0C0B0A);
    EXPECT_EQ(s[0], 0x0201);
    EXPECT_EQ(s[1], 0x0A0B);  // beyond the count
    // Zero and negative counts must change nothing. One more switch would turn l[0] back into
    // 0x01020304.
    switch_long(l, 0);
    switch_long(l, -1);
    EXPECT_EQ(l[0], 0x04030201);
}

// An argument escape takes one digit: ~12 is argument 1 followed by a plain 2, giving Y2. Digits
// beyond 4, unknown letters and a tilde at the end insert nothing, so ~7x~9 gives x. In a message
// text ~M and ~A vanish but what follows them stays.
TEST(Catalog, ExpandsEveryEscape) {
    TempDir dir;
    struct Case {
        const char* text;
        std::vector<std::string> args;
        const char* expect;
        int code;  // -1: no code escape
    } cases[] = {
        {"a~0b", {"X"}, "aXb", -1},
        {"a~0b", {""}, "ab", -1},
        {"~0~1~2~3~4", {"a", "b", "c", "d", "e"}, "abcde", -1},
        {"one~Ntwo~N", {}, "one\ntwo\n", -1},
        {"~12", {"", "Y"}, "Y2", -1},
        {"x~C(42)y", {}, "xy", 42},
        {"~C(7)", {}, "", 7},
        {"~MFile", {}, "File", -1},
        {"a~~b", {}, "ab", -1},
        {"~A(F1)Save", {}, "(F1)Save", -1},
        {"end~", {}, "end", -1},
        {"~7x~9", {}, "x", -1},
        {"~Qz", {}, "z", -1},
        {"plain", {}, "plain", -1},
    };
    std::string source;
    int n = 0;
    // The position of a case becomes its message number, so the loop below must walk the table in
    // the same order from 0.
    for (auto& c : cases) source += std::to_string(n++) + "\t" + c.text + "\n";
    auto path = compile(dir, source);
    auto h = msggetmessages(1, path.c_str());
    n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // All five arguments are set for each case, because msgargs is global and the a to e of
        // one case would otherwise show up in the next.
        for (int i = 0; i < 5; ++i) msgsetarg(i, i < static_cast<int>(c.args.size()) ? c.args[i] : "");
        int code = -1;
        EXPECT_EQ(fetch(h, n, &code), c.expect);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(fetch(h, n), c.expect);  // without a code place
        ++n;
    }
}

TEST(Catalog, ScreenTextsGiveMnemonicsAndAccelerators) {
    TempDir dir;
    struct Case {
        const char* text;
        const char* expect;         // with the accelerator asked for
        const char* expect_plain;   // without it
        // A mnemonic of 0 means there is none. In these cases function key n gives accelerator 140
        // + n: F2 is 142 and F12 is 152. An unknown key such as xyz is dropped from the text and
        // gives -1.
        int mnemonic, accelerator;  // accelerator -1: none
    } cases[] = {
        {"~MFile", "File", "File", 'F', -1},
        {"E~Mxit", "Exit", "Exit", 'x', -1},
        {"Save~A(F2)", "Save (F2)", "Save", 0, 142},
        {"Quit~A(E)", "Quit (ESC)", "Quit", 0, 129},
        {"Go~A(F12)", "Go (F12)", "Go", 0, 152},
        {"~A( F1)", " (F1)", "", 0, 141},
        {"~A(xyz)q", "q", "q", 0, -1},
        {"Copy ~0 to ~1", "Copy a to b", "Copy a to b", 0, -1},
        {"one~Ntwo~7~Q", "one\ntwo", "one\ntwo", 0, -1},
        {"~C(3)x~", "(3)x", "(3)x", 0, -1},
    };
    std::string source;
    int n = 0;
    for (auto& c : cases) source += std::to_string(n++) + "\t" + c.text + "\n";
    auto h = msggetmessages(1, compile(dir, source).c_str());
    // These arguments are passed directly, so msgargs plays no part in the first calls. Places
    // without an argument are null.
    const char* args[5] = {"a", "b", nullptr, nullptr, nullptr};
    n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        // No case expects -5, so a call that leaves either place unwritten fails even when the
        // text has no mnemonic or accelerator.
        int mnemonic = -5, accelerator = -5;
        EXPECT_EQ(msgretrievechar(h.get(), n, &mnemonic, &accelerator, args), c.expect);
        EXPECT_EQ(mnemonic, c.mnemonic);
        EXPECT_EQ(accelerator, c.accelerator);
        // A null accelerator place also removes the key's label and the blank before it: Save (F2)
        // becomes Save.
        EXPECT_EQ(msgretrievechar(h.get(), n, &mnemonic, nullptr, args), c.expect_plain);
        ++n;
    }
    // Without arguments the argument escapes insert nothing.
    EXPECT_EQ(msgretrievechar(h.get(), 7, nullptr, nullptr, nullptr), "Copy  to ");
}

TEST(Catalog, SwitchWordsGiveTheirCodes) {
    TempDir dir;
    // Message 1 shows that line breaks and arguments add nothing to a switch word: x~Ny~0 is read
    // as xy. Message 2 checks that a code may be negative.
    auto path = compile(dir, "0\ttapeformat~C(8)\tOutput as tar\n1\tx~Ny~0\n2\t~C(-3)on\n");
    auto h = msggetmessages(3, path.c_str());
    struct Case {
        int n;
        const char* word;
        int code;
    } cases[] = {{0, "tapeformat", 8}, {1, "xy", -1}, {2, "on", -3}};
    for (auto& c : cases) {
        int code = -1;
        EXPECT_EQ(msgretrieveswitch(h.get(), c.n, &code), c.word);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(msgretrieveswitch(h.get(), c.n, nullptr), c.word);
    }
    // The count is the limit of both expansion calls; a deleted number and a
    // text offset outside the text block end the program too.
    std::string damaged = read_file(path);
    // No number is deleted here, so the offsets start right after the 56-byte header, four bytes
    // each, and entry 1 is at 60.
    qor::layout::put_bei32(damaged.data() + 56 + 4, 5000);  // entry 1's text offset
    write_file(dir / "damaged", damaged);
    auto bad = msggetmessages(3, (dir / "damaged").c_str());
    // Number 1 is left out of the source and so becomes a deleted one.
    auto deleted = msggetmessages(3, compile(dir, "0\ta\n2\tb\n", "del").c_str());
    struct Fatal {
        std::function<void()> call;
        const char* out;
    } fatal[] = {
        {[&] { (void)msgretrieveswitch(h.get(), 3, nullptr); }, "Message number 3 not found\n"},
        {[&] { (void)msgretrievechar(h.get(), 3, nullptr, nullptr, nullptr); }, "Message number 3 not found\n"},
        {[&] { (void)msgretrieveswitch(deleted.get(), 1, nullptr); }, "Message number 1 has been deleted\n"},
        {[&] { (void)msgretrieveswitch(bad.get(), 1, nullptr); }, "Message file corrupt: 1 0 5000\n"},
    };
    for (auto& f : fatal) {
        // The call ends the process it runs in, so it is made in a child and the loop can go on to
        // the next case.
        auto r = in_child(f.call);
        EXPECT_EQ(r.err, f.out);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(Catalog, ArgumentsAreCutToTheirBuffers) {
    TempDir dir;
    auto h = msggetmessages(1, compile(dir, "0\t[~0]\n").c_str());
    msgsetarg(0, std::string(5000, 'x'));
    EXPECT_EQ(fetch(h, 0), "[" + std::string(1023, 'x') + "]");
    // The slot still points at its msgargst buffer here. The test that calls msguseuiargs does so
    // in a child, which keeps the change away from this process.
    EXPECT_EQ(msgargs[0], msgargst[0]);
}

TEST(Catalog, BadNumbersEndTheProgramWithAFailure) {
    TempDir dir;
    // 2 has no entry and becomes a deleted number.
    auto path = compile(dir, "0\tzero\n1\tone\n3\tthree\n");
    auto h = msggetmessages(1, path.c_str());
    // The count is the highest number plus one, not the number of texts: three texts up to number
    // 3 give 4.
    EXPECT_EQ(h->count, 4);
    EXPECT_EQ(fetch(h, 3), "three");
    // The limits from both sides: 2 is below the count but deleted, 4 equals the count and is the
    // first number outside, and -1 lies below the range.
    struct Case {
        int n;
        const char* out;
    } cases[] = {
        {2, "Message number 2 has been deleted\n"},
        {4, "Message number 4 not found\n"},
        {-1, "Message number -1 not found\n"},
    };
    for (auto& c : cases) {
        auto r = in_child([&] { (void)fetch(h, c.n); });
        EXPECT_EQ(r.err, c.out);
        EXPECT_NE(r.status, 0) << c.n;
    }
}

TEST(Catalog, ModesLoadMessagesTitlesOrBoth) {
    TempDir dir;
    auto path = compile(dir, "0\tSave\tSave title\n1\tQuit\n");
    // Mode 1 loads the messages, mode 2 the titles and mode 3 both.
    auto m1 = msggetmessages(1, path.c_str());
    auto m2 = msggetmessages(2, path.c_str());
    auto m3 = msggetmessages(3, path.c_str());
    EXPECT_EQ(fetch(m1, 0), "Save");
    EXPECT_TRUE(m1->titles.empty());
    EXPECT_EQ(m2->title(0), "Save title");
    EXPECT_TRUE(m2->texts.empty());
    EXPECT_EQ(fetch(m3, 1), "Quit");
    EXPECT_EQ(m3->title(0), "Save title");
    // A source line without a title column gives an empty title, not an error.
    EXPECT_EQ(m3->title(1), "");
    // A handle without messages answers no message number.
    auto r = in_child([&] { (void)fetch(m2, 0); });
    EXPECT_EQ(r.err, "Message number 0 not found\n");
    EXPECT_NE(r.status, 0);
}

TEST(Catalog, HeaderFieldsMayBePaddedOnEitherSide) {
    TempDir dir;
    auto path = compile(dir, "0\tzero\n1\tone\n3\tthree\n");
    std::string file = read_file(path);
    // Left-align N and D within their fields.
    file.replace(5, 5, "4    ");
    file.replace(41, 5, "1    ");
    write_file(path, file);
    auto h = msggetmessages(3, path.c_str());
    // The blanks behind the digits must not change the values: 4 numbers, one of them deleted.
    EXPECT_EQ(h->count, 4);
    EXPECT_EQ(h->ndeleted, 1);
    EXPECT_EQ(fetch(h, 1), "one");
    EXPECT_TRUE(h->is_deleted(2));
}

TEST(Catalog, DamagedFilesAreReported) {
    TempDir dir;
    auto good = read_file(compile(dir, "0\tzero\n1\tone\n3\tthree\n"));
    // Layout of this file: header 56, 1 deleted number (2 bytes), 4 offsets
    // (16), texts "zero\0one\0\0three\0" (16), 4 title offsets (16), titles (1).
    ASSERT_EQ(good.size(), 56u + 2 + 16 + 16 + 16 + 1);
    const std::string path = dir / "damaged";
    const std::string del = "Insufficient length for the deleted message numbers\n";
    const std::string offs = "Insufficient length for the message offsets\n";
    const std::string text = "Insufficient length for the message text\n";
    const std::string toffs = "Insufficient length for the title offsets\n";
    const std::string titles = "Insufficient length for the title text\n";
    std::string no_messages = good;
    no_messages.replace(5, 5, "    0");
    // The sections end at bytes 56, 58, 74, 90, 106 and 107, so a cut at 57, 62, 80, 100 or 106
    // falls into the section the case names. Loading goes on after a short section, and each later
    // section that the mode reads is reported too: at 57, mode 1 reports deleted numbers, offsets
    // and text. Those cases end with status 0, while a missing file, a short header or a count of
    // 0 ends with 1.
    struct Case {
        const char* what;
        std::string content;  // empty: no file at all
        int mode;
        std::string out;
        int status;
    } cases[] = {
        {"missing", "", 1, "Unable to open message file %s\n", 1},
        {"short header", good.substr(0, 45), 1,
         not_msg_file + "The file is not long enough for the initial lengths", 1},
        {"no messages", no_messages, 1, "No messages in message file %s\n", 1},
        {"in deleted", good.substr(0, 57), 1, not_msg_file + del + not_msg_file + offs + not_msg_file + text, 0},
        {"in offsets", good.substr(0, 62), 1, not_msg_file + offs + not_msg_file + text, 0},
        {"in text", good.substr(0, 80), 1, not_msg_file + text, 0},
        {"in title offsets", good.substr(0, 100), 3, not_msg_file + toffs + not_msg_file + titles, 0},
        {"in titles", good.substr(0, 106), 2, not_msg_file + titles, 0},
        {"whole", good, 3, "", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        // The file of the previous case is removed first, so an empty content really leaves no
        // file to open.
        if (!c.content.empty()) write_file(path, c.content);
        auto r = in_child([&] { (void)msggetmessages(c.mode, path.c_str()); });
        EXPECT_EQ(r.err, with_path(c.out, path));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, c.status);
    }
    // A message text cut short still answers what was read, and never more.
    write_file(path, good.substr(0, 80));
    // The text block starts at byte 74, so 80 bytes leave six of it: zero with its end mark, and
    // one letter of the next text. Message 3 starts at text offset 10, beyond what was read, and
    // must come back empty.
    auto r = in_child([&] {
        auto h = msggetmessages(1, path.c_str());
        std::printf("[%s][%s]", fetch(h, 0).c_str(), fetch(h, 3).c_str());
    });
    EXPECT_EQ(r.err, not_msg_file.substr(0, not_msg_file.find("%s")) + path + " is not recognizable as a message file\n" +
                         text);
    EXPECT_EQ(r.out, "[zero][]");
}

TEST(Catalog, TheInstalledCataloguesLoad) {
    qortest::InstallDir inst;
    get_path(kvlDir);
    // The catalogues below must come from the tree that inst has just made, so the test stops if
    // get_path found another directory.
    ASSERT_EQ(std::string(kvlDir), inst.path());
    for (const char* name : {"qor_msg", "cmd_switch", "dmp_switch", "ld_switch"}) {
        SCOPED_TRACE(name);
        auto path = kvlDirPath(name);
        auto r = in_child([&] { (void)msggetmessages(3, path.c_str()); });
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out + r.err, "");
    }
}

TEST(Catalog, UserInterfaceArgumentsHoldFiftyNineCharacters) {
    TempDir dir;
    auto path = compile(dir, "0\t[~0]\n");
    auto r = in_child([&] {
        // The slots are cleared first, so the pointers seen later were set by the calls that
        // follow. The child keeps these changes out of the other tests.
        for (auto& a : msgargs) a = nullptr;
        msguseuiargs();
        auto h = msggetmessages(1, path.c_str());
        char* first = msgargs[0];
        msgsetarg(0, std::string(100, 'y'));
        auto again = msggetmessages(3, path.c_str());  // keeps the buffers it made
        // The first 1 says that slot 0 has left its msgargst buffer, the second that another load
        // did not replace the new one. The text then shows 100 characters cut to 59.
        std::printf("%d%d%s", first != msgargst[0], msgargs[0] == first, fetch(again, 0).c_str());
    });
    EXPECT_EQ(r.out, "11[" + std::string(59, 'y') + "]");
}
