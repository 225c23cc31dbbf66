#include "common/rdev_intake.h"

#include "common/rdev.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sched.h>

namespace qor::rdev {

namespace {

// A thread that sleeps for the next bytes wakes up late on a busy host:
// the blocks of a window follow one another within microseconds, so the
// server looks again for a moment before it sleeps.
constexpr auto kLookAgainFor = std::chrono::microseconds(100);

}  // namespace

Intake::Intake(int fd, std::size_t capacity) : fd_(fd), ring_(std::max<std::size_t>(capacity, 4096)) {
    thread_ = std::thread([this] { run(); });
    thread_.detach();
}


void Intake::run() {
    for (;;) {
        std::size_t at = 0, room = 0;
        {
            std::unique_lock l(m_);
            room_.wait(l, [&] { return size_ < ring_.size(); });
            at = (head_ + size_) % ring_.size();
            room = std::min(ring_.size() - size_, ring_.size() - at);
        }
        // The free part is the thread's alone until it is counted in.
        ssize_t r;
        do r = recv_soon(fd_, std::span(ring_.data() + at, room));
        while (r < 0 && errno == EINTR);
        std::lock_guard l(m_);
        if (r <= 0) {
            ended_ = true;
            arrived_.notify_all();
            return;
        }
        size_ += static_cast<std::size_t>(r);
        arrived_.notify_all();
    }
}

// Waits until `ready`, looking again for a moment before it sleeps.
template <typename Ready>
void Intake::await(std::unique_lock<std::mutex>& l, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kLookAgainFor;
    while (!ready() && std::chrono::steady_clock::now() < until) {
        l.unlock();
        sched_yield();
        l.lock();
    }
    arrived_.wait(l, ready);
}

bool Intake::read(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    std::unique_lock l(m_);
    while (got < out.size()) {
        await(l, [&] { return size_ > 0 || ended_; });
        if (size_ == 0) return false;
        const std::size_t n = std::min({out.size() - got, size_, ring_.size() - head_});
        std::memcpy(out.data() + got, ring_.data() + head_, n);
        got += n;
        head_ = (head_ + n) % ring_.size();
        size_ -= n;
        room_.notify_one();
    }
    return true;
}

bool Intake::view(std::size_t n, std::span<const std::uint8_t>& out) {
    out = {};
    // More than the buffer holds, or bytes that wrap round its end, are
    // read piece by piece.
    if (n == 0 || n > ring_.size()) return true;
    std::unique_lock l(m_);
    await(l, [&] { return size_ >= n || ended_; });
    if (size_ < n) return false;
    if (head_ + n <= ring_.size()) out = std::span<const std::uint8_t>(ring_.data() + head_, n);
    return true;
}

bool Intake::look(std::size_t offset, std::size_t n, std::span<const std::uint8_t>& first,
                  std::span<const std::uint8_t>& second) {
    first = second = {};
    std::lock_guard l(m_);
    if (offset + n > size_) return false;
    const std::size_t at = (head_ + offset) % ring_.size();
    const std::size_t before_end = std::min(n, ring_.size() - at);
    first = std::span<const std::uint8_t>(ring_.data() + at, before_end);
    second = std::span<const std::uint8_t>(ring_.data(), n - before_end);
    return true;
}

void Intake::consume(std::size_t n) {
    std::lock_guard l(m_);
    n = std::min(n, size_);
    head_ = (head_ + n) % ring_.size();
    size_ -= n;
    room_.notify_one();
}

std::size_t Intake::waiting() {
    std::lock_guard l(m_);
    return size_;
}

}  // namespace qor::rdev
