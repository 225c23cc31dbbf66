// The argument block a device server is started with.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/rdev.h"
#include "mtdump/remdev.h"
#include "mtload/rdev_load.h"

using qor::rdev::argument_block;
using qor::rdev::BlockError;

TEST(DeviceServerArguments, BlockJoinsTheWordsWithinItsBounds) {
    BlockError why{};
    // The program name gives way to the drive number; the NUL is counted.
    auto b = argument_block(qor::dump::device_block_words(2, {"qorbackup", "X", "Y", "Z"}), '^', why);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, std::string("2^X^Y^Z\0", 8));
    EXPECT_FALSE(argument_block(std::vector<std::string>(511, "w"), '^', why));
    EXPECT_EQ(why, BlockError::too_many);
    EXPECT_TRUE(argument_block(std::vector<std::string>(510, "w"), '^', why));
    EXPECT_FALSE(argument_block({std::string(32766, 'a'), "b"}, '^', why));
    EXPECT_EQ(why, BlockError::too_long);
    EXPECT_TRUE(argument_block({std::string(32766, 'a')}, '^', why));
}

TEST(DeviceServerArguments, AnEncryptionKeyIsSentOnlyAsAPlaceholder) {
    const std::vector<std::string> dump = qor::dump::device_block_words(0, {"qorbackup", "-encrypt", "DES", "s3cret", "-p", "/x", "/dev/nst0"});
    EXPECT_EQ(dump, (std::vector<std::string>{"0", "-encrypt", "DES", "********", "-p", "/x", "/dev/nst0"}));
    const std::vector<std::string> load = qor::ldev::block_words({"qorrestore", "-encrypt", "s3cret", "/dev/nst0"});
    EXPECT_EQ(load, (std::vector<std::string>{"qorrestore", "-encrypt", "********", "/dev/nst0"}));
}

// A read of a connection looks for bytes for a moment and then sleeps for
// them: bytes that come later, in pieces, still make the whole read, on a
// socket as on a pipe (no socket), and the end of the connection is seen.
TEST(DeviceServerReplies, AReadWaitsPastItsLookForBytesThatComeLater) {
    for (const bool socket : {true, false}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int fds[2];
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
        std::thread late([w = fds[1]] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)!write(w, "late ", 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            (void)!write(w, "bytes", 5);
            close(w);
        });
        std::string got(10, '\0');
        EXPECT_TRUE(qor::rdev::read_bytes(fds[0], std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())));
        EXPECT_EQ(got, "late bytes");
        std::uint8_t more = 0;
        EXPECT_FALSE(qor::rdev::read_bytes(fds[0], std::span(&more, 1))) << "the connection ended";
        late.join();
        close(fds[0]);
    }
}

// A client reads the replies of its window as they come, several in one
// call, but never into what the server sends after them: the next exchange
// reads that from the connection itself.
TEST(DeviceServerReplies, RepliesDueAreReadAheadAndNothingBehindThem) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::vector<std::uint8_t> wire(3 * qor::rdev::kReplySize);
    for (int i = 0; i < 3; ++i)
        qor::rdev::put_reply(std::span<std::uint8_t, qor::rdev::kReplySize>(wire.data() + i * qor::rdev::kReplySize,
                                                                              qor::rdev::kReplySize),
                             qor::rdev::reply(7, 0, 0, i, 32768));
    const std::string behind = "after";
    wire.insert(wire.end(), behind.begin(), behind.end());
    qor::rdev::DueReplies due;
    EXPECT_FALSE(due.arrived(sv[0], 3)) << "nothing has come yet";
    ASSERT_EQ(write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    EXPECT_TRUE(due.arrived(sv[0], 3));
    for (std::size_t i = 0; i < 3; ++i) {
        qor::rdev::Reply r;
        ASSERT_TRUE(due.next(sv[0], 3 - i, r));
        EXPECT_EQ(r.w[3], static_cast<std::int32_t>(i));
    }
    std::string rest(behind.size(), '\0');
    ASSERT_EQ(recv(sv[0], rest.data(), rest.size(), MSG_DONTWAIT), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(rest, behind);
    close(sv[1]);
    qor::rdev::Reply r;
    EXPECT_FALSE(due.next(sv[0], 1, r)) << "the connection ended";
    close(sv[0]);
}
