// Packing a drive's stream on several cores with its order kept.
//
// A run of compressed blocks depends only on its own input: a new block
// restarts the codec, but where block k + 1 begins is known only once block
// k is packed, so one file's data is packed in order by one worker.  Files
// are independent: while a worker packs one, the reader goes on and hands
// the next files to other workers.  What the compressor puts out is kept in
// lanes, one per file's data and one for the records passed on between
// them; the reader's thread replays the lanes in stream order onto the
// sink, so every byte, save mark and file position lands where a single
// packer would have put it.  Only the reader's thread writes the sink and
// reads the source; the workers pack memory they were given.
//
// Dynamic mode passes a piece plain only while the writer is short of full
// buffers and the pool holds nothing more for it: what the workers hold is
// on its way to the writer too.
#pragma once

#include "common/codec.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qor::dump {

class CompSink;

// What the compressor puts out, in stream order.
class Emitter {
public:
    virtual ~Emitter() = default;
    virtual void put(const void* data, int length) = 0;
    virtual void saved(double bytes) = 0;
    virtual void save_mark(int kind) = 0;
    // A file status record read at `input_position` lands here.
    virtual void file_position(double input_position) = 0;
    virtual void put_vector(std::vector<std::uint8_t>&& bytes) { put(bytes.data(), static_cast<int>(bytes.size())); }
};

// Straight onto the sink.  (A vector's bytes can be handed over whole.)
class SinkEmitter : public Emitter {
public:
    explicit SinkEmitter(CompSink& s) : s_(s) {}
    void put(const void* data, int length) override;
    void saved(double bytes) override;
    void save_mark(int kind) override;
    void file_position(double input_position) override;

private:
    CompSink& s_;
};

// Packs one run of pieces into blocks, each behind its data header (flag 1,
// the block the wrap-up finishes flag 2), located by its first input byte.
class RunPacker {
public:
    RunPacker();
    void start(codec::CompState& c, std::int32_t offset);
    // False on a codec error.
    [[nodiscard]] bool piece(const std::uint8_t* data, int length, Emitter& out);
    // Finishes the open block, if any; the run is closed afterwards.
    [[nodiscard]] bool finish(Emitter& out);  // false when the last block failed
    bool open() const noexcept { return c_ != nullptr; }

private:
    void write_block(std::uint32_t flag, Emitter& out);

    codec::CompState* c_ = nullptr;
    std::vector<std::uint8_t> block_;
    int out_pos_ = 0;
    std::int32_t block_location_ = 0, next_location_ = 0;
};

// The codec states one packer needs: the chosen packing and, when
// enciphering, the plain packing that enciphers what passes unpacked.
struct CodecPair {
    codec::CompHandle packed, plain;
    [[nodiscard]] bool make(int method, int plain_method, const cipher::Key& key, const cipher::DataKey& data_key);
};

// How one piece of a file goes out: packed, passed plain, or (when
// enciphering) packed plainly and enciphered.
enum class Use { none, packed, plain };
constexpr Use use_of(bool plain, bool enciphered) noexcept {
    return !plain ? Use::packed : enciphered ? Use::plain : Use::none;
}

// One file's pieces, each packed or passed as told: a change of use ends
// the run of blocks, and the next run starts at the piece's own offset.
class FilePacker {
public:
    // header: the piece's data header record, passed on with a plain piece.
    [[nodiscard]] bool piece(CodecPair& codecs, Use u, std::vector<std::uint8_t>& header,
                             std::vector<std::uint8_t>& data, std::int32_t offset, Emitter& out);
    [[nodiscard]] bool end(Emitter& out);

private:
    RunPacker packer_;
    Use open_ = Use::none;
};

// How many workers to use: the cores this process may run on, at most 8.
int packing_workers();

class PackPool {
public:
    // `read_ahead`: bytes of input and output the pool may hold before the
    // reader waits for the oldest file.
    PackPool(int workers, std::size_t read_ahead);
    ~PackPool();
    PackPool(const PackPool&) = delete;
    PackPool& operator=(const PackPool&) = delete;

    // Makes the workers' codecs; false when one cannot be made.
    [[nodiscard]] bool start(int method, int plain_method, const cipher::Key& key, const cipher::DataKey& data_key);
    // Stops and joins every worker; what was not replayed is dropped.
    void stop() noexcept;

    // Where the reader's own output goes now: the lane after the last run.
    Emitter& emitter();
    // One file's data, piece by piece, each to go out as `u` says.
    void open_file();
    void piece(Use u, std::vector<std::uint8_t> header, std::vector<std::uint8_t> data, std::int32_t offset);
    void close_file();
    // A save mark met while reading: inside a file's data it follows the
    // pieces so far.
    void save_mark(int kind);
    // Nothing is queued for the workers or for the sink.
    [[nodiscard]] bool holds_nothing();
    // No file is open and nothing waits to go out: output may go straight on.
    [[nodiscard]] bool idle();

    // Replays what is ready onto the sink.  `budget` waits while more than
    // the read-ahead is held; `settle` waits a moment at most, and sets
    // `settled` once all is out that does not wait for more input, as a
    // single packer would have it; `all` closes the open file and waits for
    // every lane.  False when a worker failed: its text (empty for a codec
    // error) is in failure().
    enum class Drain { budget, settle, all };
    [[nodiscard]] bool drain(CompSink& sink, Drain how, bool* settled = nullptr);
    const std::string& failure() const noexcept { return failure_; }

private:
    struct Op;
    struct Item;
    struct Lane;
    class LaneEmitter;
    struct Worker;

    void work(Worker& w);
    void pack_lane(Worker& w, Lane& lane);
    [[nodiscard]] bool take_item(Lane& lane, Item& it);
    void new_main_lane();
    [[nodiscard]] bool replay(CompSink& sink, std::deque<Op>& ops);
    [[nodiscard]] bool drained_locked(Drain how) const noexcept;
    [[nodiscard]] bool replay_head(CompSink& sink, std::unique_lock<std::mutex>& l);

    const int workers_;
    const std::size_t read_ahead_;
    std::vector<std::unique_ptr<Worker>> pool_;
    std::mutex m_;
    std::condition_variable work_cv_, out_cv_;
    std::deque<std::unique_ptr<Lane>> lanes_;  // in stream order; the reader's only
    std::deque<Lane*> waiting_;                // runs no worker has taken yet
    Lane* open_ = nullptr;                     // the file the reader is filling
    Lane* main_ = nullptr;                     // the reader's own lane
    std::unique_ptr<LaneEmitter> main_emitter_;
    std::size_t held_ = 0;                     // bytes queued in and out
    bool stopping_ = false;
    std::string failure_;
};

}  // namespace qor::dump
