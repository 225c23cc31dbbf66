// Decoding the compressed blocks of a restore ahead of it, on other cores.
//
// The restore reads each compressed block whole and expands it before it
// reads on, in the process that also makes the files.  Every block decodes
// alone, so the blocks the volume reader has already handed over can be
// decoded by worker threads while the engine makes files: a look over the
// records after the read point finds them, and the engine takes a block's
// output when it comes to that block, once it has seen the block is byte
// for byte the one decoded.  A block that was not decoded ahead (the first,
// damaged input, a recovery, a block that expands past the cap, one the
// workers have not reached) is decoded in place, by the same steps: decoding ahead changes
// where the work runs, never what a block yields or how it fails.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/cipher.h"
#include "common/codec.h"
#include "mtload/recreate.h"

namespace qor::restore {

// The most a block's output is handed on at a time.
inline constexpr std::size_t expand_piece = 2048;

// Expands one compressed block piece by piece, each piece handed to
// `piece` (false: the rest is not wanted).  Returns 0 or the decoder's
// error; the pieces before the failing call were handed on.
using PieceSink = std::function<bool(std::span<const std::uint8_t>)>;
[[nodiscard]] int expand_block(codec::DecompState& d, std::span<std::uint8_t> block, const PieceSink& piece);

// A block's output as it was decoded ahead: its pieces, joined, and the
// decoder's error after them.
struct Expanded {
    std::vector<std::uint8_t> data;
    std::vector<std::uint32_t> pieces;  // the length of each piece
    int error = 0;
};

class BlockAhead {
public:
    // `workers` threads decode blocks deciphered with `key`, or in an AES
    // dump with `data_key`.
    BlockAhead(const cipher::Key& key, const std::optional<cipher::DataKey>& data_key, int workers);
    ~BlockAhead();
    BlockAhead(const BlockAhead&) = delete;
    BlockAhead& operator=(const BlockAhead&) = delete;

    // Queues the compressed blocks of the records in `next` (what follows
    // the read point, which stands at a record) not queued before.
    void look(const Lookahead& next);
    // The output of `block`, the compressed block just read, when it was
    // decoded ahead (waiting for it when it is being decoded), valid until
    // the next call; null otherwise, and whatever was queued is dropped.
    [[nodiscard]] const Expanded* take(std::span<const std::uint8_t> block);

    // Waits until every block queued is decoded (for a caller that wants
    // all of them ahead, as the tests do).
    void drain();

    // The worker threads a restore decodes with on this machine, 0 for none.
    [[nodiscard]] static int workers_here() noexcept;

    // Queued blocks at most, and the output a block may have ahead.
    static constexpr std::size_t max_queued = 16;
    static constexpr std::size_t max_output = 2u << 20;

private:
    struct Job;
    void work();
    static bool expand(codec::DecompState& d, Job& job);
    std::shared_ptr<Job> spare_job();
    void queue(std::shared_ptr<Job> job);
    void recycle(std::shared_ptr<Job> job);
    void drop_queued();

    cipher::Key key_;
    std::optional<cipher::DataKey> data_key_;
    std::mutex m_;
    std::condition_variable work_, finished_;
    std::deque<std::shared_ptr<Job>> todo_;    // not started yet
    std::deque<std::shared_ptr<Job>> queued_;  // every block queued, in input order
    // Jobs done with, kept with their buffers for the next blocks, and the
    // one whose output was taken last.
    std::vector<std::shared_ptr<Job>> spare_;
    std::shared_ptr<Job> taken_;
    bool stopping_ = false;
    std::int64_t frontier_ = -1;  // where the records not looked at begin (input offset)
    std::vector<std::thread> threads_;
};

}  // namespace qor::restore
