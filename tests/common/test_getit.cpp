// Operator answers through the run queue: acknowledgement, empty answers
// asked again, word splitting.
#include <gtest/gtest.h>

#include <sys/msg.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/getit.h"
#include "common/kvlout.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "tests/fixture/child.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/ipcguard.h"

namespace {

using I32 = qor::layout::Field<std::int32_t>;

// A small segment image holding only the fields the answer channel reads.
struct AnswerSeg {
    std::vector<std::uint8_t> seg = std::vector<std::uint8_t>(1024, 0);
    qor::AnswerFlavour fl;
    static inline std::int32_t state = 12;
    static inline std::vector<std::int32_t> states;

    AnswerSeg() {
        fl.interactive = I32{0};
        fl.remote_half = I32{4};
        fl.odevs_count = I32{8};
        fl.ousers_count = I32{12};
        fl.menuresponse = I32{16};
        fl.answer_awaited = I32{20};
        fl.dateformat = qor::layout::Text{32, 13};
        fl.request_text = qor::layout::Text{64, 512};
        fl.job_positive_only = true;
        fl.get_state = [] { return state; };
        fl.set_state = [](std::int32_t s) {
            state = s;
            states.push_back(s);
        };
        fl.ousers_count.set(seg.data(), 1);  // an operator user: answers come through the queue
        fl.dateformat.set(seg.data(), "%m/%d/%y  %X");
        fl.request_text.set(seg.data(), "Mount the next volume");
        qor::set_answer_flavour(fl, seg.data());
        state = 12;
        states.clear();
    }
};

struct Msg {
    long type;
    char text[2048];
};

void send_answer(int q, const std::string& text) {
    Msg m{};
    m.type = qor::kOperatorAnswerType;
    std::snprintf(m.text, sizeof m.text, "%s", text.c_str());
    ASSERT_EQ(msgsnd(q, &m, text.size() + 1, 0), 0);
}

std::string take_ack(int q, long type) {
    Msg m{};
    ssize_t n = msgrcv(q, &m, sizeof m.text, type, IPC_NOWAIT);
    return n > 0 ? std::string(m.text) : std::string("<none>");
}

}  // namespace

class OperatorAnswer : public ::testing::Test {
protected:
    OperatorAnswer() {
        msg = msggetmessages(1, (inst / "cmd_switch").c_str());
        qor::set_output_flavour(qor::restore_output_flavour());
        this_process->msgid = q.id();
    }
    ~OperatorAnswer() override { this_process->msgid = -1; }
    qortest::InstallDir inst;
    qortest::PrivateQueue q;
    AnswerSeg s;
    std::string answer;
    std::vector<std::string> words;
};

TEST_F(OperatorAnswer, QueuedAnswerIsAcknowledgedWithTheTime) {
    send_answer(q.id(), "17 yes please");
    getit(1, answer, words, 5, 3);
    EXPECT_EQ(answer, "yes please");
    EXPECT_EQ(words, (std::vector<std::string>{"YES", "please"}));
    std::string ack = take_ack(q.id(), 17);
    EXPECT_NE(ack, "<none>");
    EXPECT_NE(ack.find('/'), std::string::npos);  // a date in the run's format
    // The wait status was shown while waiting, then the old status came back.
    ASSERT_FALSE(s.states.empty());
    EXPECT_EQ(s.states.front(), 3);
    EXPECT_EQ(AnswerSeg::state, 12);
    EXPECT_EQ(s.fl.answer_awaited.get(s.seg.data()), 0);
    EXPECT_EQ(s.fl.request_text.str(s.seg.data()), "");
}

TEST_F(OperatorAnswer, EmptyAnswerIsAskedAgain) {
    send_answer(q.id(), "18");
    send_answer(q.id(), "19 ok");
    getit(2, answer, words, 1, 3);
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(words, std::vector<std::string>{"ok"});
    EXPECT_NE(take_ack(q.id(), 18), "<none>");
    EXPECT_NE(take_ack(q.id(), 19), "<none>");
    std::string log = qortest::read_file(inst / "log/restore.log");
    EXPECT_NE(log.find(msgretrievemessage(msg, 115, nullptr, msgargs)), std::string::npos) << log;
}

TEST_F(OperatorAnswer, RemoteHalfAsksItsFrontEnd) {
    s.fl.ousers_count.set(s.seg.data(), 0);
    s.fl.remote_half.set(s.seg.data(), 1);
    const struct Case {
        const char* name;
        std::int32_t interactive, odevs;  // a terminal at the front end; operator devices reaching no one
        bool stale;                       // a line of an earlier question waits already
    } cases[] = {
        {"no operator devices", 0, 0, false},
        {"operator devices that reach no one", 1, 1, false},
        {"a line left from an earlier question", 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.fl.interactive.set(s.seg.data(), c.interactive);
        s.fl.odevs_count.set(s.seg.data(), c.odevs);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        auto reply = [&](const std::string& text) {
            std::uint8_t len[4];
            qor::layout::put_bei32(len, static_cast<std::int32_t>(text.size()));
            ASSERT_EQ(write(sv[1], len, 4), 4);
            ASSERT_EQ(write(sv[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        };
        if (c.stale) reply("QUIT\n");
        // The front end answers the request for a line: a length word and the text.
        std::thread front_end([&] {
            std::uint8_t ask[4];
            ASSERT_EQ(read(sv[1], ask, 4), 4);
            EXPECT_EQ(qor::layout::get_bei32(ask), 7);
            reply("go on\n");
        });
        auto r = qortest::in_child([&] {
            dup2(sv[0], 0);
            getit(1, answer, words, 5, 3);
            std::printf("%s|%zu|%s", answer.c_str(), words.size(), words.empty() ? "" : words[0].c_str());
        });
        front_end.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "go on|2|GO");
        close(sv[0]);
        close(sv[1]);
    }
}

// A handed-over run whose operator devices reach no one takes the first
// answer, from the front end's terminal or from the run queue.
TEST_F(OperatorAnswer, RemoteHalfTakesAQueueAnswerWhileItsFrontEndReads) {
    s.fl.ousers_count.set(s.seg.data(), 0);
    s.fl.remote_half.set(s.seg.data(), 1);
    s.fl.interactive.set(s.seg.data(), 1);
    s.fl.odevs_count.set(s.seg.data(), 1);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    send_answer(q.id(), "18 GO /dev/nst1");
    auto r = qortest::in_child([&] {
        dup2(sv[0], 0);
        getit(1, answer, words, 5, 3);
        std::printf("%s", answer.c_str());
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "GO /dev/nst1");
    EXPECT_NE(take_ack(q.id(), 18), "<none>");
    std::uint8_t ask[4];
    ASSERT_EQ(read(sv[1], ask, 4), 4);
    EXPECT_EQ(qor::layout::get_bei32(ask), 7) << "the front end was asked all the same";
    close(sv[0]);
    close(sv[1]);
}

TEST(AnswerWords, SplitOnControlAndHighBytes) {
    EXPECT_EQ(split_answer("  a\tb\x80" "c  d", 10), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(split_answer("one two three", 2), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(split_answer(" \t ", 4).empty());
}

TEST(RestoreWaiting, ARemovedQueueEndsTheWaiterWithItsError) {
    qortest::InstallDir inst;
    auto r = qortest::in_child([] {
        qor::set_run_side(qor::RunSide::restore);
        qor::set_output_flavour(qor::restore_output_flavour());
        // The end routine must not run: the waiter leaves on its own.
        qor::set_end_routine([](int) { std::printf("end routine ran"); });
        this_process->msgid = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        msgctl(this_process->msgid, IPC_RMID, nullptr);
        sleepy(5);
    });
    EXPECT_EQ(r.status, EINVAL);
    EXPECT_EQ(r.out.find("end routine"), std::string::npos);
    std::string log = qortest::read_file(inst / "log/restore.log");
    EXPECT_NE(log.find("sleepy: errno= 22 on msgrcv"), std::string::npos) << log;
}
