// The status server's command parsing and decisions, and the status block's
// byte-order conversion.
#include "common/statsrv.h"

#include <array>
#include <sys/sem.h>
#include <gtest/gtest.h>
#include <vector>

#include "common/bstat.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "tests/common/runtest.h"
#include "tests/fixture/ipcguard.h"

namespace {

namespace S = qor::statsrv;
namespace B = qor::bstat;
using I32 = qor::layout::Field<std::int32_t>;

// The leading number follows C rules for its base, so "0x10" is 16 and "010" is 8. The command
// word is turned to upper case, and words counts only what follows it: "mount /dev/nst1 unit 3"
// has three. A number alone or a missing number is refused.
TEST(StatusServer, CommandsAreReadAsTheirReplyTypeAndWords) {
    struct Case {
        const char* text;
        bool parsed;
        long type;
        const char* word;
        std::size_t words;
    } cases[] = {
        {"1234 status", true, 1234, "STATUS", 0},
        {"0x10 BinaryStatus", true, 16, "BINARYSTATUS", 0},
        {"010 mount /dev/nst1 unit 3 ", true, 8, "MOUNT", 3},
        {"\t 77\nquit", true, 77, "QUIT", 0},
        {"1234", false, 0, "", 0},
        {"", false, 0, "", 0},
        {"status 1234", false, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cmd = S::parse_command(c.text);
        ASSERT_EQ(cmd.has_value(), c.parsed);
        if (!cmd) continue;
        EXPECT_EQ(cmd->reply_type, c.type);
        EXPECT_EQ(cmd->word, c.word);
        EXPECT_EQ(cmd->words.size(), c.words);
    }
    // Reply types: the run's own wake-ups and text types are never answered.
    for (long t : {0L, -5L, qor::wake_wire_type(4), qor::kStatusCommandType, qor::kOperatorAnswerType,
                   qor::kLockTokenType})
        EXPECT_FALSE(qor::reply_type_ok(t)) << t;
    // An ordinary positive number outside the reserved ones can be answered.
    EXPECT_TRUE(qor::reply_type_ok(1234));
}

// Runs requests against a hand-made segment, so no real run is needed. The steps build on each
// other: the unit count left by one request is the starting point of the next.
TEST(StatusServer, WordsAndPremountedUnits) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    std::vector<std::uint8_t> seg(2048, 0);
    S::Flavour f;
    f.seg = seg.data();
    f.unit_count = I32{0};
    // Units start at offset 4, 44 bytes each. Thirty-two of them end at 4 + 32 * 44 = 1412, clear
    // of the flag at 1600 and the date text at 1604.
    f.units = {4, 44, 32};
    f.answer_awaited = I32{1600};
    f.date_format = {1604, 16};
    f.unit_semaphore = 0;
    bool quit = false;
    f.quit = [&] { quit = true; };
    // One unit is already in use, so a mount without a number takes unit 1 and raises the count to
    // 2.
    I32{0}.set(seg.data(), 1);
    // The parse result is used unchecked, so each text passed here must be a valid command.
    auto ask = [&](const char* text) { return S::statrequest(f, *S::parse_command(text)); };

    EXPECT_EQ(ask("1 stat").kind, S::Kind::status);
    EXPECT_EQ(ask("1 binarystatus").kind, S::Kind::binary);
    EXPECT_EQ(*ask("1 binary").reply, "Command unknown: BINARY\n");
    EXPECT_EQ(*ask("1 debugstatus").reply, "Command unknown: DEBUGSTATUS\n");  // no debug text on this side
    EXPECT_FALSE(quit);
    // The shortened word is enough to quit. The callback is the only sign of it, because no reply
    // is made.
    EXPECT_FALSE(ask("1 qu").reply);
    EXPECT_TRUE(quit);

    // Refusals leave the table alone; accepted units are recorded premounted.
    struct Case {
        const char* text;
        bool stored;
        std::int32_t unit, count_after;
    } cases[] = {
        {"1 mount", false, 0, 1},
        {"1 mount /dev/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", false, 0, 1},
        {"1 mount /dev/nst1 un 2", false, 0, 1},
        {"1 mount /dev/nst1 unitx 2", false, 0, 1},
        {"1 mount /dev/nst1 unit", false, 0, 1},
        {"1 mount /dev/nst1 unit 99", false, 0, 1},
        {"1 mount /dev/nst1", true, 1, 2},
        {"1 MOUNT /dev/nst5 UNIT 5", true, 5, 2},
    };
    // The order of rows matters because they share the table. Naming unit 5 leaves the count at 2,
    // the value the row before it produced.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        qortest::PrivateSems sems(1);
        this_process->sem_id = sems.id();
        S::Outcome o = ask(c.text);
        // Reset before the assertions, so that an early exit cannot leave the process pointing at
        // a semaphore set that is about to go away.
        this_process->sem_id = -1;
        ASSERT_TRUE(o.reply);
        EXPECT_EQ(o.kind, S::Kind::premount);
        EXPECT_EQ(I32{0}.get(seg.data()), c.count_after);
        if (!c.stored) {
            EXPECT_EQ(o.reply->back(), '\n') << *o.reply;  // a catalogue text, not a time
            continue;
        }
        const auto u = static_cast<std::size_t>(c.unit);
        EXPECT_EQ(f.units.field(u, I32{32}).get(seg.data()), c.unit);
        EXPECT_EQ(f.units.field(u, I32{36}).get(seg.data()), -1);
        EXPECT_EQ(f.units.field(u, I32{40}).get(seg.data()), B::kDrivePremounted);
        // Eight characters of date, two spaces and eight of time make 18.
        EXPECT_EQ(o.reply->size(), 18u) << *o.reply;  // "%m/%d/%y  %X"
    }
    // A unit table held by a volume question: answered at once, not waited on.
    {
        qortest::PrivateSems sems(1);
        // A value of 1 means the table is taken, so the request cannot get it and must say so
        // without changing the count.
        ASSERT_EQ(semctl(sems.id(), 0, SETVAL, 1), 0);
        this_process->sem_id = sems.id();
        S::Outcome o = ask("1 mount /dev/nst7");
        this_process->sem_id = -1;
        ASSERT_TRUE(o.reply);
        EXPECT_TRUE(o.reply->find("in use") != std::string::npos) << *o.reply;
        EXPECT_EQ(I32{0}.get(seg.data()), 2);
    }
    // While a question of the run waits, other words are its answer.
    I32{1600}.set(seg.data(), 1);
    // The flag at 1600 is now set, so an unknown word is passed on as the operator's answer and
    // not refused.
    EXPECT_TRUE(ask("1 go").forward_answer);
}

// Fills words, a single byte and texts, converts the block and reads the words back as big-endian.
// The byte and the texts must stay as they were, since only whole words have a byte order.
TEST(StatusServer, TheBlockTravelsWithBigEndianWords) {
    std::array<std::uint8_t, B::kSize> b{};
    B::volume.set(b.data(), 0x01020304);
    B::elapsed.set(b.data(), 7);
    B::drive_states.field(31, I32{0}).set(b.data(), 3);
    b[B::run_state] = 0x7f;
    B::current_file.set(b.data(), "/etc");
    B::request_text.set(b.data(), "Mount");
    const auto host = b;
    kvlFlipBstat(b);
    EXPECT_EQ(qor::layout::get_bei32(b.data() + B::volume.off), 0x01020304);
    EXPECT_EQ(qor::layout::get_bei32(b.data() + B::elapsed.off), 7);
    EXPECT_EQ(qor::layout::get_bei32(b.data() + B::drive_states.at(31)), 3);
    EXPECT_EQ(b[B::run_state], 0x7f);
    EXPECT_EQ(B::current_file.str(b.data()), "/etc");
    EXPECT_EQ(B::request_text.str(b.data()), "Mount");
    kvlFlipBstat(b);
    // Converting twice must give back the starting block, so the same routine serves both
    // directions.
    EXPECT_EQ(b, host);
}

}  // namespace
