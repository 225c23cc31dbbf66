/*
 * Checks how user and group numbers become names: the table that holds them, its loading from a
 * passwd and a group file, and the identity of the running process. For a load, an Accounts value
 * writes both files into a temporary directory, read_ug runs in a child that prints the looked-up
 * names, and the test compares the captured output. getusergrp and init_userinfo_globals run in
 * the test process itself and are compared with what the system calls report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "common/catalog.h"
#include "common/paths.h"
#include "common/tapefmt.h"
#include "common/users.h"
#include "tests/fixture/child.h"
#include "tests/fixture/fixture.h"

using qortest::in_child;
using qortest::TempDir;
using qortest::write_file;

namespace {

// Account files of a test; the process tables are never emptied, so each
// load runs in a child of its own.
struct Accounts {
    // Stays ahead of files, whose initialiser builds its paths from it; members are initialised in
    // declaration order.
    TempDir dir;
    qor::users::AccountFiles files{dir / "passwd", dir / "group"};
    Accounts(const std::string& passwd, const std::string& group) {
        write_file(files.passwd, passwd);
        write_file(files.group, group);
    }
};

// The brackets make an empty name visible as [] and keep neighbouring names apart in one output
// string.
std::string shown(std::string_view name) { return "[" + std::string(name) + "]"; }

}  // namespace

TEST(Users, TablesKeepTheFirstEntryOfAnId) {
    qor::users::NameTable t;
    t.add(5, "five");
    t.add(504, "five-hundred-four");  // same bucket as 5
    t.add(5, "later");
    t.add(-504, "negative");
    // add returns the address of the stored copy, which is cut to 63 characters; the later
    // comparisons with stored are of addresses, not of text.
    const char* stored = t.add(9, std::string(100, 'n'));
    EXPECT_EQ(t.find(5), "five");
    EXPECT_EQ(t.find(504), "five-hundred-four");
    EXPECT_EQ(t.find(-504), "negative");
    EXPECT_EQ(t.find(6), "");
    EXPECT_EQ(t.find(9), std::string(63, 'n'));
    EXPECT_EQ(stored, t.find(9).data());
    // The lowest 32-bit number, whose negation does not fit in an int; looking it up must still
    // simply find nothing.
    EXPECT_EQ(t.find(-2147483647 - 1), "");
    // A name handed out stays where it is however many entries follow.
    for (int id = 1000; id < 6000; ++id) t.add(id, "more");
    EXPECT_EQ(stored, t.find(9).data());
    EXPECT_EQ(t.find(5), "five");
    // The repeated id 5 is counted although find never returns it: five adds before the loop and
    // 5000 in it.
    EXPECT_EQ(t.size(), 5005u);
}

TEST(Users, ReadUgLoadsBothAccountFiles) {
    const std::string long_gecos(200, 'g');
    // shadow repeats id 5 and must lose to alice, and two lines lack the needed fields. The text
    // evil:x:88:88: starts 214 characters into carol's line, so a reader that took long lines in
    // pieces could mistake it for an entry; id 88 must stay unknown.
    Accounts acc("root:x:0:0:root:/root:/bin/sh\n"
                 "alice:x:5:5::/home/alice:/bin/sh\n"
                 "bob:x:504:5::/home/bob:/bin/sh\n"
                 "shadow:x:5:5::/:/bin/false\n"
                 "nocolon\n"
                 "onecolon:x\n"
                 "carol:x:77:77:" + long_gecos + "evil:x:88:88:" + long_gecos + ":/home/carol:/bin/sh\n"
                 "\n",
                 "wheel:x:10:alice\n"
                 "nogroup:x:-2:\n"
                 "staff:x:509:\n"
                 "tenagain:x:10:\n");
    auto r = in_child([&] {
        read_ug(qor::fmt_native, acc.files);
        for (int uid : {0, 5, 504, 77, 88, 6}) std::printf("%s", shown(get_usernme(uid)).c_str());
        for (int gid : {10, -2, 509, 0}) std::printf("%s", shown(get_grpname(gid)).c_str());
    });
    EXPECT_EQ(r.out, "[root][alice][bob][carol][][][wheel][nogroup][staff][]");
    EXPECT_EQ(r.err, "");
}

TEST(Users, ReadUgOnlyForTarAndOwnFormat) {
    Accounts acc("alice:x:5:5::/:/bin/sh\n", "wheel:x:10:\n");
    for (int format : {1, 2, 3, 4, 5, 6, 7}) {
        // A new child for each format, or the names loaded for format 1 would still be found under
        // format 2.
        auto r = in_child([&] {
            read_ug(format, acc.files);
            std::printf("%s%s", shown(get_usernme(5)).c_str(), shown(get_grpname(10)).c_str());
        });
        bool loads = format == 1 || format == 4;
        EXPECT_EQ(r.out, loads ? "[alice][wheel]" : "[][]") << format;
    }
}

TEST(Users, UnreadableAccountFilesAreReported) {
    qortest::InstallDir inst;
    get_path(kvlDir);
    TempDir dir;
    auto r = in_child([&] {
        msg = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
        read_ug(qor::fmt_tar, {dir / "none1", dir / "none2"});
        std::printf("%s", shown(get_usernme(0)).c_str());
    });
    EXPECT_EQ(r.out, "[]");
    auto cmd = msggetmessages(1, kvlDirPath("cmd_switch").c_str());
    // Without a run segment the reports go to the log.
    std::string log = qortest::read_file(inst / "log/backup.log");
    // The leading colon and the closing newline tie the match to a whole message at the end of a
    // log line.
    auto at87 = log.find(": " + msgretrievemessage(cmd, 87, nullptr, msgargs) + "\n");
    auto at88 = log.find(": " + msgretrievemessage(cmd, 88, nullptr, msgargs) + "\n");
    EXPECT_NE(at87, std::string::npos) << log;
    EXPECT_NE(at88, std::string::npos) << log;
    EXPECT_LT(at87, at88);
}

TEST(Users, OwnUserAndGroupByName) {
    const auto uid = static_cast<std::int32_t>(getuid());
    const auto gid = static_cast<std::int32_t>(getgid());
    const std::string u = std::to_string(uid), g = std::to_string(gid);
    // The entry "other" has the user's number with a 1 appended, such as 10001 for 1000, so
    // comparing only the leading digits would pick the wrong line. An id that is not listed comes
    // back as its decimal text.
    struct Case {
        const char* what;
        std::string passwd, group;
        std::string user, grp;
    } cases[] = {
        {"found, first line wins", "other:x:" + u + "1:0::/:\nme:x:" + u + ":0::/:\nme2:x:" + u + ":0::/:\n",
         "grp:x:" + g + ":\ngrp2:x:" + g + ":\n", "me", "grp"},
        {"not listed", "other:x:" + u + "1:0::/:\n", "", u, g},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Accounts acc(c.passwd, c.group);
        std::string user, grp;
        std::int32_t id1 = -9, id2 = -9;
        getusergrp(7, user, id1, grp, id2, acc.files);
        EXPECT_EQ(id1, uid);
        EXPECT_EQ(id2, gid);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(grp, c.grp);
    }
    std::string user, grp;
    std::int32_t id1, id2;
    getusergrp(7, user, id1, grp, id2, {"/nonexistent/p", "/nonexistent/g"});
    EXPECT_EQ(user, u);
    EXPECT_EQ(grp, g);
}

TEST(Users, ProcessUserInformation) {
    int count = getgroups(0, nullptr);
    // At least one element, because getgroups with size 0 only counts and fills in nothing.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(count, 1)));
    count = getgroups(static_cast<int>(groups.size()), groups.data());
    EXPECT_EQ(init_userinfo_globals(), count);
    EXPECT_EQ(numgrps, count);
    EXPECT_EQ(userid, static_cast<std::int32_t>(getuid()));
    const passwd* pw = getpwuid(getuid());
    // A user without a passwd entry gives an empty name; a longer name is cut to 31 characters.
    EXPECT_EQ(username, pw ? std::string(pw->pw_name).substr(0, 31) : "");
    ASSERT_GE(grpids.size(), static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) EXPECT_EQ(grpids[static_cast<std::size_t>(i)], static_cast<std::int32_t>(groups[static_cast<std::size_t>(i)]));
}
