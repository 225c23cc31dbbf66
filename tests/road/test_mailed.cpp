// qor-test-class: slow
// Both engines mail their reports at the end of a run: the detail report to
// the -maildetail addresses, then the summary to the -mailsummary ones, each
// address one argument of the mail program named by the install
// directory's setting, and nothing of the reports stays behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/fixture/console.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/procs.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The report files the mail program was given ("FILE:/tmp/?<pid>_<n>ml"
// lines of the calls file): the engine makes them under its own process id.
std::vector<std::string> mailed_files(const std::string& calls) {
    std::vector<std::string> out;
    const std::string text = qortest::read_file(calls);
    const std::string tag = "\nFILE:";
    for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
        const std::size_t from = at + tag.size();
        std::string name = text.substr(from, text.find('\n', from) - from);
        if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
        out.push_back(name);
    }
    return out;
}

// What is left in /tmp of the report files of the process that made `file`
// (other runs on this host make theirs at the same time).
std::vector<std::string> reports_left_by_maker_of(const std::string& file) {
    const std::string base = file.substr(file.rfind('/') + 1);
    const std::string maker = base.substr(0, base.find('_') + 1);  // "?<pid>_"
    std::vector<std::string> out;
    for (const auto& e : qortest::tmp_entries(maker))
        if (e.ends_with("ml")) out.push_back(e);
    return out;
}

}  // namespace

TEST(Mailed, BothEnginesMailDetailThenSummary) {
    qortest::InstallDir inst;
    qortest::TempDir work{"qormailed"};
    qortest::Console con;
    const std::string src = work / "src", target = work / "target", vol = work / "volume", calls = work / "calls";
    fs::create_directories(src);
    fs::create_directories(target);
    qortest::write_file(src + "/hello", "hello\n");
    const std::string mailer = work / "mail";
    qortest::write_file(mailer, "#!/bin/sh\n{ echo CALL; for a in \"$@\"; do echo \"ARG:$a\"; done; "
                                 "echo \"FILE:$(readlink /proc/self/fd/0)\"; cat; } >> " + calls + "\n");
    fs::permissions(mailer, fs::perms::owner_all);
    qortest::write_file(inst / "mailer", mailer + "\n");
    const std::string pwn = work / "pwn";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* detail_line;  // a line of the detail report
        const char* summary_line;
    } cases[] = {
        {"backup",
         {"qorbackup", "-omessagedev", con.arg(), "-maildetail", "ann", "-maildetail", "a;touch " + pwn, "-mailsummary",
          "bob", "-p", src, vol},
         "Command line:", "The backup completed."},
        {"restore",
         {"qorrestore", "-omessagedev", con.arg(), "-maildetail", "ann", "-maildetail", "a;touch " + pwn,
          "-mailsummary", "bob", "-p", target, vol},
         "Command line:", "The restore completed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(calls);
        std::vector<std::string> args(c.args.begin() + 1, c.args.end());
        auto r = qortest::run(inst.program(c.args[0]), args);
        ASSERT_EQ(r.status, 0) << r.out << r.err << con.text();
        const std::string got = qortest::read_file(calls);
        const std::size_t second = got.find("CALL", 1);
        ASSERT_NE(second, std::string::npos) << got;
        const std::string detail = got.substr(0, second), summary = got.substr(second);
        EXPECT_TRUE(detail.starts_with("CALL\nARG:ann\nARG:a;touch " + pwn + "\n")) << detail;
        EXPECT_TRUE(has(detail, c.detail_line)) << detail;
        EXPECT_TRUE(summary.starts_with("CALL\nARG:bob\n")) << summary;
        EXPECT_TRUE(has(summary, c.summary_line)) << summary;
        EXPECT_FALSE(fs::exists(pwn));
        const auto files = mailed_files(calls);
        ASSERT_EQ(files.size(), 2u) << got;
        for (const auto& f : files) {
            EXPECT_TRUE(f.starts_with("/tmp/?") && f.ends_with("ml")) << f;
            EXPECT_FALSE(fs::exists(f)) << f;
            EXPECT_EQ(reports_left_by_maker_of(f), std::vector<std::string>{}) << f;
        }
    }
}
