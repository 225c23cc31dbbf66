// The engine's end of a verify run: what it reads goes to the compare
// process through the compare segment, and at the end of the input it waits
// for the compare to finish.  Every wait watches the two verify workers, so
// that one that ended early ends the run instead of leaving it waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>

#include "mtload/recreate.h"
#include "mtload/verify_seg.h"

namespace qor::restore {

// Waits on the run's queue that give up when a worker has ended.
class WatchedSync : public vseg::Sync {
public:
    // `gone` names a worker that has ended (empty when both run).
    explicit WatchedSync(std::function<const char*()> gone);
    ~WatchedSync() override;
    WatchedSync(const WatchedSync&) = delete;
    WatchedSync& operator=(const WatchedSync&) = delete;
    void lock(int sem) override;
    void unlock(int sem) override;
    void sleep(long type) override;
    void wake(long type) override;

private:
    [[nodiscard]] bool watch(long type);
    std::function<const char*()> gone_;
    void* timer_ = nullptr;
    bool have_timer_ = false;
};

class VerifyChannel : public CompareSink {
public:
    // The records are handed on in batches, and whatever is filled before
    // the engine waits for anything (the run's blocking waits call flush).
    VerifyChannel(std::uint8_t* cmp, vseg::Sync& sync);
    ~VerifyChannel() override;
    VerifyChannel(const VerifyChannel&) = delete;
    VerifyChannel& operator=(const VerifyChannel&) = delete;
    void entry(const stream::FileStatus& st, std::string_view path) override;
    void link(std::string_view text) override;
    void data(std::int64_t offset, std::span<const std::uint8_t> piece) override;
    void problem() override;
    // The end of the input: the compare finishes its last entry and says
    // so.  The differences it reported.
    std::int64_t finish();
    void flush();

private:
    std::uint8_t* cmp_;
    vseg::Sync& sync_;
    vseg::CmpWriter out_;
};

// Whether the child `pid` has ended (reaped here or already).
[[nodiscard]] bool child_gone(pid_t pid) noexcept;

}  // namespace qor::restore
