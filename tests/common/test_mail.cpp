// Mailed reports reach the mail program of the setting, each address one
// argument, never through a shell.
#include "common/mail.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/common/runtest.h"

namespace fs = std::filesystem;

namespace {

// A mail program that records its arguments and what it read.
std::string recording_mailer(const qortest::TempDir& dir) {
    const std::string prog = dir / "mail";
    qortest::write_file(prog, "#!/bin/sh\n{ for a in \"$@\"; do echo \"ARG:$a\"; done; echo BODY; cat; echo END; } >> " +
                                  dir / "calls" + "\n");
    fs::permissions(prog, fs::perms::owner_all);
    return prog;
}

TEST(Mail, ReportsGoToTheSettingsProgramAddressByAddress) {
    qortest::InstallDir inst;
    qortest::load_catalogue();
    qortest::TempDir work{"qormail"};
    qortest::write_file(inst / "mailer", recording_mailer(work) + "\n");
    EXPECT_EQ(qor::mail::mail_program(inst.path()), work / "mail");

    std::string detail, summary;
    const int dfd = qor::mail::make_report_file(detail), sfd = qor::mail::make_report_file(summary);
    ASSERT_GE(dfd, 0);
    ASSERT_GE(sfd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(dfd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(dfd);
    close(sfd);
    qortest::write_file(detail, "the details\n");
    qortest::write_file(summary, "the summary\n");
    const std::string list = work / "list";
    qortest::write_file(list, "the list\n");

    qor::mail::MailJob j;
    j.install_dir = inst.path();
    j.detail = {list, {"ann", "a;touch " + work / "pwn", "-f/etc/passwd"}, false};
    j.summary = {summary, {"bob cat"}, true};
    qor::mail::mailit(j);
    EXPECT_EQ(qortest::read_file(work / "calls"),
              "ARG:ann\nARG:a;touch " + work / "pwn" + "\nBODY\nthe list\nEND\nARG:bob cat\nBODY\nthe summary\nEND\n");
    EXPECT_FALSE(fs::exists(work / "pwn"));
    EXPECT_TRUE(fs::exists(list));  // a list file stays
    EXPECT_FALSE(fs::exists(summary));

    // Only refused addresses: nothing is run, the file still goes.
    fs::remove(work / "calls");
    j.detail = {detail, {"-oops"}, true};
    j.summary = {};
    qor::mail::mailit(j);
    EXPECT_FALSE(fs::exists(work / "calls"));
    EXPECT_FALSE(fs::exists(detail));
}

}  // namespace
