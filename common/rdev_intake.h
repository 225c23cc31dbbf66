// The input of a device server's connection, read ahead by a thread of its
// own: while the server writes one block to its device, the blocks behind it
// already come off the connection.  The thread only moves bytes; what they
// mean is read by the server as it would read the connection itself, in the
// same order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace qor::rdev {

class Intake {
public:
    // Starts reading `fd` into a buffer of `capacity` bytes.  Made with
    // new, once, and never destroyed: the thread stays until the process
    // ends, perhaps waiting on the connection.
    Intake(int fd, std::size_t capacity);
    ~Intake() = delete;
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Exactly `out.size()` bytes; false when the connection ended first.
    [[nodiscard]] bool read(std::span<std::uint8_t> out);
    // The next `n` bytes where they lie, once they have all arrived, to be
    // used in place and then given up with consume(n): empty when they do
    // not lie in one piece (read() them then).  False when the connection
    // ended first.
    [[nodiscard]] bool view(std::size_t n, std::span<const std::uint8_t>& out);
    void consume(std::size_t n);
    // The `n` bytes that lie `offset` bytes past the next unread one, where
    // they lie (`second` holds their part from the start of the buffer when
    // they wrap round its end), if they have all arrived; it never waits.
    // They stay in place until consumed.
    [[nodiscard]] bool look(std::size_t offset, std::size_t n, std::span<const std::uint8_t>& first,
                            std::span<const std::uint8_t>& second);
    // Bytes that have arrived and are not read yet.
    [[nodiscard]] std::size_t waiting();

private:
    void run();
    template <typename Ready>
    void await(std::unique_lock<std::mutex>& l, Ready ready);

    int fd_;
    std::vector<std::uint8_t> ring_;
    std::size_t head_ = 0, size_ = 0;
    bool ended_ = false;
    std::mutex m_;
    std::condition_variable arrived_, room_;
    std::thread thread_;
};

}  // namespace qor::rdev
