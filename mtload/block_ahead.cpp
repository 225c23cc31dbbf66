#include "mtload/block_ahead.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <system_error>

#include "common/layout.h"
#include "common/stream.h"
#include "mtload/decoders.h"

namespace qor::restore {

namespace st = stream;

constexpr int worker_nice = 5;  // how much lower the workers' priority is than the engine's

int expand_block(codec::DecompState& d, std::span<std::uint8_t> block, const PieceSink& piece) {
    std::array<std::uint8_t, expand_piece> out;
    int progress = 0;
    do {
        int len = 0, err = 0;
        codec::decompression(d, block.data(), out.data(), static_cast<int>(block.size()), 0,
                             static_cast<int>(out.size()), len, progress, err);
        if (err != 0) return err;
        if (!piece(std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(len)))) return 0;
    } while (progress);
    return 0;
}

struct BlockAhead::Job {
    std::vector<std::uint8_t> block;    // as read: the engine's block is compared with it
    std::vector<std::uint8_t> scratch;  // the worker's copy, deciphered in place
    Expanded out;
    bool usable = true;  // false: expanded past the cap, or the decoder could not be made
    bool done = false;
};

namespace {

// The bytes after the read point, by their offset from it.
class Parts {
public:
    explicit Parts(const Lookahead& a) : parts_(a.parts) {
        for (const auto& p : parts_) size_ += static_cast<std::int64_t>(p.size());
    }
    std::int64_t size() const noexcept { return size_; }
    // Copies n bytes from offset `at`; false when they are not all here.
    bool copy(std::int64_t at, std::size_t n, std::uint8_t* to) const {
        if (at < 0 || at + static_cast<std::int64_t>(n) > size_) return false;
        for (const auto& p : parts_) {
            const auto len = static_cast<std::int64_t>(p.size());
            if (at >= len) {
                at -= len;
                continue;
            }
            const std::size_t k = std::min(n, static_cast<std::size_t>(len - at));
            std::memcpy(to, p.data() + at, k);
            to += k;
            n -= k;
            at = 0;
            if (n == 0) break;
        }
        return true;
    }

private:
    const std::vector<std::span<const std::uint8_t>>& parts_;
    std::int64_t size_ = 0;
};

// One record looked at: where the next begins, and the compressed block it
// announces (length 0: none).  `end` is -1 where the look stops: a record
// not all here yet, or one after which the stream may go another way.
struct Seen {
    std::int64_t end = -1;
    std::int64_t block_at = 0, block_length = 0;
};

// The records of an entry, which the engine reads as they stand; any other
// record (a start or end of dump, a text, an index's) ends the look.
bool entry_record(std::uint32_t type) noexcept {
    return type == st::rec_status || type == st::rec_name || type == st::rec_start_of_block ||
           type == st::rec_end_of_block || type == st::rec_link || type == st::rec_special;
}

constexpr std::int32_t longest_entry_record = 1 << 16;

Seen data_record(const Parts& parts, std::int64_t at, std::int32_t length) {
    Seen s;
    if (length < 0 || length > data_header_max) return s;
    std::array<std::uint8_t, st::data_header_payload> payload{};
    if (!parts.copy(at, static_cast<std::size_t>(length), payload.data())) return s;
    const auto dh = st::decode_data_header(payload);
    if (!dh) return s;
    at += length;
    // The end of a raw device copy carries no data.
    if (dh->offset == st::raw_end_marker) {
        s.end = at;
        return s;
    }
    if (dh->length < 0 || at + dh->length > parts.size()) return s;
    if (dh->flag == st::data_compressed || dh->flag == st::data_compressed_last) {
        if (dh->length < codec::header_size || dh->length > codec::block_size) return s;
        s.block_at = at;
        s.block_length = dh->length;
    }
    s.end = at + dh->length;
    return s;
}

Seen next_record(const Parts& parts, std::int64_t at) {
    std::array<std::uint8_t, st::record_header_size> h;
    if (!parts.copy(at, h.size(), h.data())) return {};
    const std::uint32_t type = layout::get_be32(h.data());
    const auto length = static_cast<std::int32_t>(layout::get_be32(h.data() + 4));
    at += static_cast<std::int64_t>(h.size());
    if (type == st::rec_data_header) return data_record(parts, at, length);
    if (!entry_record(type) || length < 0 || length > longest_entry_record || at + length > parts.size()) return {};
    return Seen{at + length};
}

}  // namespace

BlockAhead::BlockAhead(const cipher::Key& key, const std::optional<cipher::DataKey>& data_key, int workers)
    : key_(key), data_key_(data_key) {
    // The workers take no signals: a stop or a timer goes to the thread
    // that waits for it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer workers, or none: the blocks they do not take are decoded in place.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BlockAhead::~BlockAhead() {
    {
        std::lock_guard<std::mutex> l(m_);
        stopping_ = true;
        todo_.clear();
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
    if (data_key_) cipher::wipe(data_key_->data(), data_key_->size());
}

int BlockAhead::workers_here() noexcept {
    constexpr unsigned most = 3;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores < 2 ? 0 : static_cast<int>(std::min(most, cores - 1));
}

void BlockAhead::work() {
    // The engine's own thread comes first: a worker only works ahead of it,
    // and the engine decodes what the workers have not reached.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(nice + worker_nice, 19));
    codec::DecompHandle d;
    int err = 0;
    codec::decompression_init(d, key_, err);
    if (d && data_key_) codec::decompression_data_key(*d, *data_key_);
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> l(m_);
            work_.wait(l, [this] { return stopping_ || !todo_.empty(); });
            if (stopping_) return;
            job = std::move(todo_.front());
            todo_.pop_front();
        }
        const bool usable = d && expand(*d, *job);
        {
            std::lock_guard<std::mutex> l(m_);
            job->usable = usable;
            job->done = true;
        }
        finished_.notify_all();
    }
}

// Expands a job's block into its output; false when the output would pass
// the cap.
bool BlockAhead::expand(codec::DecompState& d, Job& job) {
    job.scratch = job.block;
    Expanded& e = job.out;
    bool fits = true;
    e.error = expand_block(d, job.scratch, [&](std::span<const std::uint8_t> p) {
        fits = e.data.size() + p.size() <= max_output;
        if (!fits) return false;
        e.data.insert(e.data.end(), p.begin(), p.end());
        e.pieces.push_back(static_cast<std::uint32_t>(p.size()));
        return true;
    });
    return fits;
}

// A job for the next block: a spare one, buffers and all, when there is one.
std::shared_ptr<BlockAhead::Job> BlockAhead::spare_job() {
    if (spare_.empty()) return std::make_shared<Job>();
    std::shared_ptr<Job> job = std::move(spare_.back());
    spare_.pop_back();
    job->out.data.clear();
    job->out.pieces.clear();
    job->out.error = 0;
    job->usable = true;
    job->done = false;
    return job;
}

void BlockAhead::queue(std::shared_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> l(m_);
        todo_.push_back(job);
    }
    queued_.push_back(std::move(job));
    work_.notify_one();
}

// With the lock held: a job no worker has in hand becomes spare (one in
// hand is left to its worker).
void BlockAhead::recycle(std::shared_ptr<Job> job) {
    auto it = std::find(todo_.begin(), todo_.end(), job);
    if (it != todo_.end()) todo_.erase(it);
    else if (!job->done) return;
    spare_.push_back(std::move(job));
}

void BlockAhead::drop_queued() {
    std::lock_guard<std::mutex> l(m_);
    for (auto& job : queued_) recycle(std::move(job));
    queued_.clear();
}

void BlockAhead::look(const Lookahead& next) {
    if (next.at < 0) return;
    if (frontier_ < next.at) {
        // The reading went past what was looked at: what was queued is not
        // what it reads.
        if (!queued_.empty()) drop_queued();
        frontier_ = next.at;
    }
    const Parts parts(next);
    std::int64_t at = frontier_ - next.at;
    while (queued_.size() < max_queued) {
        const Seen s = next_record(parts, at);
        if (s.end < 0) break;
        if (s.block_length > 0) {
            std::shared_ptr<Job> job = spare_job();
            job->block.resize(static_cast<std::size_t>(s.block_length));
            (void)parts.copy(s.block_at, job->block.size(), job->block.data());
            queue(std::move(job));
        }
        at = s.end;
    }
    frontier_ = next.at + at;
}

void BlockAhead::drain() {
    if (threads_.empty()) return;
    std::unique_lock<std::mutex> l(m_);
    finished_.wait(l, [this] {
        return std::all_of(queued_.begin(), queued_.end(), [](const auto& job) { return job->done; });
    });
}

const Expanded* BlockAhead::take(std::span<const std::uint8_t> block) {
    if (taken_) spare_.push_back(std::move(taken_));
    if (queued_.empty()) return nullptr;
    std::shared_ptr<Job> job = std::move(queued_.front());
    queued_.pop_front();
    // A queued block stays as it was read until it is taken.
    const bool same = std::equal(block.begin(), block.end(), job->block.begin(), job->block.end());
    std::unique_lock<std::mutex> l(m_);
    if (!same) {
        // The input went another way than the look did (damage, a
        // recovery): the look starts again from where it is.
        recycle(std::move(job));
        l.unlock();
        drop_queued();
        frontier_ = -1;
        return nullptr;
    }
    if (!job->done) {
        // A worker that is not done yet is not waited for (on a busy
        // machine it may not run for a while): the block is decoded here.
        recycle(std::move(job));
        return nullptr;
    }
    taken_ = std::move(job);
    return taken_->usable ? &taken_->out : nullptr;
}

}  // namespace qor::restore
