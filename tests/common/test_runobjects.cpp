#include "common/runobjects.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <map>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ipc = qor::ipc;

namespace {

// A pretend system: what each key answers.  Keys not named are free; a free
// key refuses a creation with `create_errno` (0: it succeeds) while the
// request is larger than `limit`.
enum class Key { taken, denied, fails };
struct System {
    std::map<key_t, Key> keys;
    std::size_t limit = SIZE_MAX;
    int create_errno = EINVAL;

    int get(key_t k, std::size_t size, int flags) {
        auto it = keys.find(k);
        if (!(flags & IPC_CREAT)) {
            if (it == keys.end() || it->second == Key::fails) return errno = ENOENT, -1;
            if (it->second == Key::denied) return errno = EACCES, -1;
            return 7;
        }
        if (it != keys.end() && it->second == Key::fails) return errno = ENOSPC, -1;
        if (size > limit) return errno = create_errno, -1;
        return 100 + static_cast<int>(k);
    }
};

System* current = nullptr;
int fake_shmget(key_t k, std::size_t size, int flags) { return current->get(k, size, flags); }

}  // namespace

// The search passes over keys in use without counting them, shrinks a
// request the system refuses as too large (and ends when it cannot), and
// gives up after the allowed number of failed creations.
TEST(RunObjects, KeySearchPassesOverKeysInUseAndShrinksRefusedSizes) {
    struct Case {
        const char* what;
        std::map<key_t, Key> keys;
        std::size_t limit;
        int max_failures;
        int id;          // -1: the search gave up
        key_t key;
        int failures;
        std::size_t size;  // the size the object was made with
    } cases[] = {
        {"first key free", {}, SIZE_MAX, 3, 110, 10, 0, 960},
        {"keys taken", {{10, Key::taken}, {11, Key::taken}}, SIZE_MAX, 3, 112, 12, 0, 960},
        {"EACCES is in use", {{10, Key::denied}, {11, Key::taken}}, SIZE_MAX, 1, 112, 12, 0, 960},
        {"EINVAL shrinks on the same key", {{10, Key::taken}}, 200, 3, 111, 11, 0, 120},
        {"failures count", {{10, Key::fails}, {11, Key::taken}, {12, Key::fails}}, SIZE_MAX, 3, 113, 13, 2, 960},
        {"gives up", {{10, Key::fails}, {11, Key::fails}}, SIZE_MAX, 2, -1, 12, 2, 960},
        {"too small", {{10, Key::taken}}, 5, 2, -1, 11, 0, 7},
    };
    for (const auto& c : cases) {
        System sys{c.keys, c.limit};
        current = &sys;
        ipc::set_shmget(fake_shmget);
        std::size_t units = 960;
        ipc::Found f = ipc::create_unit_segment(10, 0, 1, units, 4, c.max_failures);
        ipc::set_shmget(nullptr);
        EXPECT_EQ(f.id, c.id) << c.what;
        EXPECT_EQ(f.key, c.key) << c.what;
        EXPECT_EQ(f.failures, c.failures) << c.what;
        EXPECT_EQ(units, c.size) << c.what;
        if (c.id < 0) {
            EXPECT_NE(f.err, 0) << c.what;
        }
        EXPECT_EQ(f.too_small, c.size == 7) << c.what;
    }
}

// A fork of the maker only detaches; the maker removes.
TEST(RunObjects, OnlyTheMakingProcessRemovesItsObject) {
    ipc::Found f = ipc::create_segment(
        0x52B30000 + static_cast<key_t>(getpid() % 4096) * 8, [] { return std::size_t{4096}; }, 100);
    ASSERT_GE(f.id, 0);
    {
        ipc::Owned seg(ipc::Kind::segment);
        seg.made(f.id, ipc::attach(f.id));
        ASSERT_NE(seg.addr(), nullptr);
        pid_t p = fork();
        if (p == 0) _exit(seg.release() && !seg.held() ? 0 : 1);
        int st = 0;
        ASSERT_EQ(waitpid(p, &st, 0), p);
        EXPECT_EQ(WEXITSTATUS(st), 0);
        EXPECT_EQ(ipc::find_segment(f.key, 0), f.id);
        shmid_ds ds{};
        ASSERT_EQ(shmctl(f.id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    }
    errno = 0;
    EXPECT_EQ(ipc::find_segment(f.key, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}
