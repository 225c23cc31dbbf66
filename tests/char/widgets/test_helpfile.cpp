// The help file: topics written, read back through the cache, compacted;
// the export text read back into the same topic; and a writer killed at
// random moments never leaves a help file that cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "char/widgets/helpfile.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/layout.h"
#include "common/paths.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"

namespace {

using qortest::read_file;

class HelpFile : public ::testing::Test {
protected:
    void SetUp() override {
        msguseuiargs();
        catalogue_ = msggetmessages(1, (std::string(QOR_STAGE_DIR) + "/qor_msg").c_str());
        ASSERT_NE(catalogue_, nullptr);
        kvlmessages = catalogue_.get();
        std::snprintf(kvlDir, sizeof kvlDir, "%s", dir_.path().c_str());
        edithelp = 1;
        hlpinit();
        ASSERT_GE(hlpfd, 0);
    }
    void TearDown() override {
        hlpclose();
        edithelp = 0;
        kvlDir[0] = 0;
        kvlmessages = nullptr;
    }
    std::string help() const { return read_file(dir_ / "help"); }
    std::string file(const char* name) const { return read_file(dir_ / name); }
    std::string no_topic() const { return msgretrievechar(kvlmessages, 341, nullptr, nullptr, msgargs); }
    std::string no_text() const { return msgretrievechar(kvlmessages, 17, nullptr, nullptr, msgargs); }

    qortest::TempDir dir_{"qorhelp"};
    std::unique_ptr<MsgCatalog> catalogue_;
};

TEST_F(HelpFile, TopicsWrittenReadAndCompacted) {
    // A new file holds an empty index; a topic without a record reads as
    // the placeholder texts.
    EXPECT_EQ(help(), std::string(kHelpIndexSize, '\xff'));
    EXPECT_EQ(hlpreadshorttitle(7), no_topic());
    EXPECT_EQ(hlpreadlongtitle(7), no_text());
    EXPECT_EQ(hlpreadtext(7), no_text());
    EXPECT_EQ(hlpreadnumentries(7), 0);

    const HelpRef refs[] = {{4, 5, 1001}, {20, 3, kHelpNoTarget}};
    ASSERT_EQ(hlpputhelp(7, "seven", "Topic seven", 2, refs, "See other and the end."), 7);
    const std::size_t one = help().size();
    ASSERT_EQ(hlpputhelp(7, nullptr, "Topic seven again", -1, nullptr, nullptr), 7);  // the rest is kept
    EXPECT_EQ(help().size(), one + (one - kHelpIndexSize) + 6);  // a second record, 6 bytes longer
    EXPECT_EQ(hlpputhelp(-1, "new", "A new topic", 0, nullptr, "x"), 1001);
    EXPECT_EQ(hlpputhelp(-1, "newer", "Another", 0, nullptr, "y"), 1002);
    EXPECT_EQ(hlpputhelp(3, "three", "Three", 0, nullptr, "z"), 3);
    EXPECT_EQ(hlpgetcb("newer"), 1002);
    EXPECT_EQ(hlpgetcb("seve"), -1);

    // References are big-endian in the file and host order when read.
    const std::string bytes = help();
    const auto at = static_cast<std::size_t>(qor::layout::get_bei32(bytes.data() + 4 * 7));
    const std::size_t refs_at = at + 6 + std::strlen("seven") + 1 + std::strlen("Topic seven again") + 1;
    EXPECT_EQ(bytes.substr(refs_at, 12), std::string("\0\4\0\5\3\xe9\0\x14\0\3\xff\xff", 12));
    const auto back = hlpreadentries(7);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].offset, 4);
    EXPECT_EQ(back[0].target, 1001);
    EXPECT_EQ(back[1].target, kHelpNoTarget);

    // Through a fresh open (no cache) the later record is the one read.
    hlpinit();
    EXPECT_EQ(hlpreadlongtitle(7), "Topic seven again");
    EXPECT_EQ(hlpreadtext(7), "See other and the end.");

    const std::string before = help();
    ASSERT_EQ(hlpcompress(), 0);
    EXPECT_EQ(file("oldhelp"), before);
    EXPECT_EQ(file("newhelp"), "");
    const std::string after = help();
    EXPECT_EQ(after.size(), before.size() - (one - kHelpIndexSize));  // the dead record is gone
    EXPECT_EQ(qor::layout::get_bei32(after.data() + 4 * 3), kHelpIndexSize);  // in topic order
    for (int t : {3, 7, 1001, 1002}) EXPECT_TRUE(hlphasrecord(t)) << t;
    EXPECT_EQ(hlpreadlongtitle(7), "Topic seven again");
    EXPECT_EQ(hlpreadentries(7).size(), 2u);
    EXPECT_EQ(hlpreadtext(1002), "y");

    // Without help editing the file is only read, and nothing is written.
    edithelp = 0;
    hlpinit();
    EXPECT_EQ(hlpreadtext(3), "z");
    EXPECT_EQ(hlpputhelp(3, nullptr, nullptr, -1, nullptr, "changed"), -1);
    EXPECT_EQ(help(), after);
}

// Five records stay in memory; a sixth takes the slot after the one read
// last.  A record changed in the file underneath shows only once its slot
// was given up.
TEST_F(HelpFile, CacheOfFiveRecords) {
    for (int t = 1; t <= 6; ++t) ASSERT_EQ(hlpputhelp(t, "s", "l", 0, nullptr, "old"), t);
    hlpinit();
    for (int t = 1; t <= 5; ++t) ASSERT_EQ(hlpreadtext(t), "old");
    const std::string bytes = help();
    for (int t = 1; t <= 2; ++t) {
        const auto at = qor::layout::get_bei32(bytes.data() + 4 * t);
        ASSERT_EQ(pwrite(hlpfd, "new", 3, at + 6 + 2 + 2), 3);  // the text, in place
    }
    (void)hlpreadtext(6);              // the slot after topic 5's: topic 1's
    EXPECT_EQ(hlpreadtext(2), "old");  // still in memory
    EXPECT_EQ(hlpreadtext(1), "new");  // read again from the file
}

TEST_F(HelpFile, ExportTextReadsBackIntoTheSameTopic) {
    ASSERT_EQ(hlpputhelp(20, "backups", "Backing up", 0, nullptr, "How to back up."), 20);
    ASSERT_EQ(hlpputhelp(21, "restores", "Restoring", 0, nullptr, "How to restore."), 21);
    const std::string text = "Read ~Ubackups~ first, then restores, then ~Rnothing~.\nLast line.";
    const std::vector<HelpRef> refs = {{7, 7, 20}, {28, 8, 21}, {45, 7, kHelpNoTarget}};
    ASSERT_EQ(hlpputhelp(22, "start", "Where to start", 3, refs.data(), text.c_str()), 22);

    const std::string exported = hlpexporttext(22, hlpreadentries(22), hlpreadtext(22));
    EXPECT_EQ(exported,
              "start\nWhere to start\nRead ~U~Hbackups~backups~~ first, then ~Hrestores~restores~, then ~R~Hnothing~~~.\n"
              "Last line.");
    const HelpRecord r = hlpparseexport(exported, [](const std::string& t) { return hlpgetcb(t); });
    EXPECT_EQ(r.short_title, "start");
    EXPECT_EQ(r.long_title, "Where to start");
    EXPECT_EQ(r.text, text);
    ASSERT_EQ(r.refs.size(), refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        EXPECT_EQ(r.refs[i].offset, refs[i].offset) << i;
        EXPECT_EQ(r.refs[i].length, refs[i].length) << i;
        EXPECT_EQ(r.refs[i].target, refs[i].target) << i;
    }

    // Import rules for what is not a whole reference.
    const struct {
        const char* data;
        const char* text;
        std::vector<std::uint16_t> targets;
    } cases[] = {
        {"a\nb\nsee ~Hit~unknown~.", "see it.", {kHelpNoTarget}},          // no topic has that title
        {"a\nb\nsee ~Hit", "see ~Hit", {}},                              // no closing "~"
        {"a\nb\n~Hit~twenty-one characters~ x", "ittwenty-one characters~ x", {kHelpNoTarget}},
        {"a\nb\nx ~Q y", "x ~Q y", {}},
        {"\nonly", "", {}},
    };
    for (const auto& c : cases) {
        const HelpRecord p = hlpparseexport(c.data, [](const std::string& t) { return hlpgetcb(t); });
        EXPECT_EQ(p.text, c.text) << c.data;
        std::vector<std::uint16_t> targets;
        for (const auto& ref : p.refs) targets.push_back(ref.target);
        EXPECT_EQ(targets, c.targets) << c.data;
    }
    const std::string long_ref = "a\nb\n~H" + std::string(81, 'r') + "~t~";
    EXPECT_TRUE(hlpparseexport(long_ref, [](const std::string&) { return 0; }).refs.empty());
}

// A writer rewriting topics and compacting the file is killed at random
// moments; after every kill the file is there, its index is whole and every
// topic it points at is one whole version of that topic.
TEST_F(HelpFile, KilledWriterLeavesAReadableFile) {
    hlpclose();
    const std::string padding(300, '.');
    auto writer = [&]() -> int {
        hlpinit();
        for (int v = 0;; ++v) {
            for (int t : {7, 8, 1001}) {
                const std::string text = "topic " + std::to_string(t) + " version " + std::to_string(v) + padding;
                const HelpRef ref{0, 5, static_cast<std::uint16_t>(t)};
                if (hlpputhelp(t, ("t" + std::to_string(t)).c_str(), "title", 1, &ref, text.c_str()) != t) return 1;
            }
            if (v % 2 == 1 && hlpcompress() != 0) return 2;
        }
    };
    auto check = [&](int round) {
        const std::string bytes = help();
        ASSERT_GE(bytes.size(), static_cast<std::size_t>(kHelpIndexSize)) << round;
        for (int t = 0; t < kHelpTopics; ++t) {
            const std::int32_t at = qor::layout::get_bei32(bytes.data() + 4 * t);
            if (at == -1) continue;
            ASSERT_TRUE(t == 7 || t == 8 || t == 1001) << round << " topic " << t;
            ASSERT_GE(at, kHelpIndexSize);
            ASSERT_LT(static_cast<std::size_t>(at), bytes.size()) << round;
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + at;
            const auto r = decode_help_record({p, bytes.size() - static_cast<std::size_t>(at)});
            ASSERT_TRUE(r.has_value()) << round << " topic " << t;
            const std::string head = "topic " + std::to_string(t) + " version ";
            ASSERT_EQ(r->text.substr(0, head.size()), head) << round;
            ASSERT_EQ(r->text.substr(r->text.size() - padding.size()), padding) << round;
            ASSERT_EQ(r->short_title, "t" + std::to_string(t));
            ASSERT_EQ(r->refs.size(), 1u);
        }
    };
    std::mt19937 random(20261222);
    qortest::Children children;
    // At least 40 rounds, and until compactions were among what was cut short.
    for (int round = 0; round < 40 || (file("oldhelp").empty() && round < 400); ++round) {
        const pid_t pid = children.spawn(writer);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 20000)(random)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        const int status = children.wait(pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
        check(round);
    }
    EXPECT_FALSE(file("oldhelp").empty());
}

}  // namespace
