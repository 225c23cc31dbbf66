/*
 * Checks a run's registry, a table of 232 numbers kept in a file under the run's id, and its
 * contact file, which records an owner, a host name and a run id. One process plays every role in
 * turn: reset_registry() drops the table in memory, set_registry_run() says whether the caller
 * starts the file or only reads it, and rdshared() and wrtshared() move the table between the file
 * and this_process->sharedids. That table and the run side are shared by the whole process, so
 * each test cleans up through RunFiles. Links planted under the file names check that neither file
 * is read or written through them.
 */
#include "common/registry.h"
#include "common/runctl.h"
#include "tests/fixture/fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Run ids apart from process ids; the run's /tmp files go with the scope.
struct RunFiles {
    // The factor 4 keeps the ids of two test processes at least four apart: pid 1234 gives
    // 0x41000000 + 4936 and pid 1235 gives 0x41000000 + 4940. The largest sum is 0x41000000 +
    // 3999996, which still fits a positive int.
    int run = 0x41000000 + (getpid() % 1000000) * 4;
    // Cleaning on entry matters too: a test killed halfway leaves its files, and the symlink()
    // calls below fail with EEXIST when the name is taken.
    RunFiles() { clean(); }
    ~RunFiles() {
        clean();
        // Tests in one binary share this state, and the first test ends on the restore side with a
        // loaded table.
        qor::reset_registry();
        qor::set_run_side(qor::RunSide::dump);
    }
    void clean() {
        // unlink() removes a link itself and not its target, so the files that the tests link to
        // survive this. A name that does not exist is no error here.
        unlink(qor::registry_path(run).c_str());
        unlink(qor::contact_path(run).c_str());
    }
};

// Makes a file image of `total` slots. The 0xff fill makes each slot not given read as -1, the
// value of an empty slot: words({1, 2, 3, 4}, 232) is 928 bytes with 228 empty slots. The list
// must not be longer than `total`, because the copy is not bounded.
std::string words(std::initializer_list<std::int32_t> w, std::size_t total) {
    std::string s(total * 4, '\xff');
    std::size_t i = 0;
    for (auto v : w) qor::layout::put_i32(s.data() + 4 * i++, v);
    return s;
}

}  // namespace

TEST(Registry, TheEngineStartsAFreshFileAndWorkersReadIt) {
    RunFiles f;
    qortest::TempDir d;
    // A file (a link, even) left under the name by someone else.
    std::string victim = d / "victim";
    // The victim has the full size and plausible numbers, so reading through the link would show 1
    // to 4 in the first slots instead of -1.
    qortest::write_file(victim, words({1, 2, 3, 4}, 232));
    ASSERT_EQ(symlink(victim.c_str(), qor::registry_path(f.run).c_str()), 0);

    qor::reset_registry();
    qor::set_registry_run(f.run, true);
    // 232 slots of 4 bytes make 928.
    EXPECT_EQ(rdshared(0), 928);
    for (int w = 0; w < 232; ++w) ASSERT_EQ(this_process->sharedids[w], -1) << w;
    // Written by name here and read back by plain index below, which pins the layout: sm1_key is
    // slot 0, queue_key slot 1, sem_key slot 3 and compressor_pid(31) the last slot, 231.
    this_process->sharedids[qor::regw::queue_key] = 77;
    this_process->sharedids[qor::regw::sm1_key] = 78;
    this_process->sharedids[qor::regw::sem_key] = 79;
    this_process->sharedids[qor::regw::compressor_pid(31)] = 5;
    EXPECT_EQ(wrtshared(), 928);
    EXPECT_EQ(qortest::read_file(victim), words({1, 2, 3, 4}, 232));
    struct stat st;
    // lstat() is needed because stat() would follow a surviving link and report the victim as a
    // regular file.
    ASSERT_EQ(lstat(qor::registry_path(f.run).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The restore side reads only the first 64 bytes, which are 16 slots, so slot 231 keeps its -1
    // there while the dump side sees the 5.
    struct Case {
        qor::RunSide side;
        int bytes;
    } cases[] = {{qor::RunSide::dump, 928}, {qor::RunSide::restore, 64}};
    for (auto& c : cases) {
        qor::set_run_side(c.side);
        qor::reset_registry();
        qor::set_registry_run(f.run, false);
        EXPECT_EQ(rdshared(0), c.bytes);
        EXPECT_EQ(this_process->sharedids[0], 78);
        EXPECT_EQ(this_process->sharedids[1], 77);
        EXPECT_EQ(this_process->sharedids[3], 79);
        EXPECT_EQ(this_process->sharedids[231], c.side == qor::RunSide::dump ? 5 : -1);
    }
}

TEST(Registry, ReadersFindNothingInAMissingOrUntrustedFile) {
    RunFiles f;
    qortest::TempDir d;
    qor::reset_registry();
    qor::set_registry_run(f.run, false);
    EXPECT_EQ(rdshared(1), 0);
    EXPECT_EQ(this_process->sharedids[0], -1);
    EXPECT_NE(access(qor::registry_path(f.run).c_str(), F_OK), 0) << "a reader makes no file";

    std::string real = d / "real";
    qortest::write_file(real, words({5, 6, 7, 8}, 232));
    ASSERT_EQ(symlink(real.c_str(), qor::registry_path(f.run).c_str()), 0);
    qor::reset_registry();
    qor::set_registry_run(f.run, false);
    // The target has the right size and contents; being reached through a link is enough for the
    // reader to get 0 bytes.
    EXPECT_EQ(rdshared(0), 0);
    EXPECT_EQ(this_process->sharedids[1], -1);

    // Once the real file appears, the next read finds it.
    f.clean();
    qortest::write_file(qor::registry_path(f.run), words({5, 6, 7, 8}, 232));
    // No reset comes between the refused read and this one, so a reader must not remember an
    // earlier failure.
    EXPECT_EQ(rdshared(0), 928);
    EXPECT_EQ(this_process->sharedids[1], 6);
}

TEST(ContactFile, RecordRoundTripAndRefusals) {
    RunFiles f;
    ASSERT_TRUE(qor::write_contact(f.run, {-1, "somehost", 4242}));
    auto r = qor::read_contact(f.run, getuid());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->owner, -1);
    EXPECT_EQ(r->host, "somehost");
    EXPECT_EQ(r->run_id, 4242);
    struct stat st;
    ASSERT_EQ(stat(qor::contact_path(f.run).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 44);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A host name is kept to 35 characters.
    ASSERT_TRUE(qor::write_contact(f.run, {1000, std::string(50, 'h'), 1}));
    EXPECT_EQ(qor::read_contact(f.run, getuid())->host, std::string(35, 'h'));

    // A short record, or a link in its place, gives nothing.
    std::string full = qortest::read_file(qor::contact_path(f.run));
    f.clean();
    // Four bytes short of the 44 that a whole record takes.
    qortest::write_file(qor::contact_path(f.run), full.substr(0, 40));
    EXPECT_FALSE(qor::read_contact(f.run, getuid()).has_value());
    qortest::TempDir d;
    qortest::write_file(d / "rec", full);
    f.clean();
    ASSERT_EQ(symlink((d / "rec").c_str(), qor::contact_path(f.run).c_str()), 0);
    EXPECT_FALSE(qor::read_contact(f.run, getuid()).has_value());
    // Only root can give a file away. The second argument of read_contact() is the uid that must
    // own the file: 1234 is refused and 4321 accepted, although the reader is root both times.
    if (getuid() == 0) {
        f.clean();
        qortest::write_file(qor::contact_path(f.run), full);
        ASSERT_EQ(chown(qor::contact_path(f.run).c_str(), 4321, 4321), 0);
        EXPECT_FALSE(qor::read_contact(f.run, 1234).has_value());
        EXPECT_TRUE(qor::read_contact(f.run, 4321).has_value());
    }
}
