/*
 * Packs files on several threads while the output keeps the order in which the reader queued it.
 * Each file gets a lane of its own, and what the reader emits between files goes into a main lane.
 * A worker takes one file's lane, compresses its pieces and records the results there as ops;
 * drain() replays the lanes front to back into the sink on the caller's thread. Lanes, queues and
 * the byte count held_ are shared under m_. start() has to come before a drain that waits for a
 * file, or no worker would empty its lane.
 */
#include "mtdump/pack_pool.h"

#include "common/stream.h"
#include "mtdump/compressor.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <sched.h>

namespace qor::dump {

namespace st = qor::stream;

// ---------------------------------------------------------------- emitters

void SinkEmitter::put(const void* data, int length) { s_.put(data, length); }
void SinkEmitter::saved(double bytes) { s_.saved(bytes); }
void SinkEmitter::save_mark(int kind) { s_.save_mark(kind); }
void SinkEmitter::file_position(double input_position) { s_.file_position(s_.output_position(), input_position); }

// ---------------------------------------------------------------- one run

RunPacker::RunPacker() : block_(codec::block_size, 0) {}

// Both locations count uncompressed bytes: next_location_ is where the input taken so far ends,
// block_location_ where the block now being filled begins. The codec state is borrowed and must
// outlive the run.
void RunPacker::start(codec::CompState& c, std::int32_t offset) {
    c_ = &c;
    out_pos_ = 0;
    block_location_ = next_location_ = offset;
}

void RunPacker::write_block(std::uint32_t flag, Emitter& out) {
    if (out_pos_ <= 0) return;
    const std::string dh = st::encode_data_header({block_location_, out_pos_, flag});
    out.put(dh.data(), static_cast<int>(dh.size()));
    out.put(block_.data(), out_pos_);
    // piece() adds the input length and this takes off the packed bytes: 1000 bytes in and 400 out
    // report a saving of 600. The data header's own bytes are not counted.
    out.saved(-static_cast<double>(out_pos_));
    out_pos_ = 0;
    std::fill(block_.begin(), block_.end(), 0);
}

// The block stays partly filled between calls, so one piece may complete several blocks or none.
// The codec itself moves in_pos and out_pos_ forward.
bool RunPacker::piece(const std::uint8_t* data, int length, Emitter& out) {
    if (length == 0) return true;
    int in_pos = 0, more = 0;
    do {
        int full = 0, err = 0;
        const int before = in_pos;
        codec::compression(*c_, data, block_.data(), length, codec::block_size, out_pos_, in_pos, more, full, err);
        if (err != 0) return false;
        // Must come before the full block's successor is given its location. If a run starts at 0
        // and its first block takes in 700 bytes, the two headers carry locations 0 and 700.
        next_location_ += in_pos - before;
        if (full) {
            write_block(st::data_compressed, out);
            block_location_ = next_location_;
        }
    } while (more);
    out.saved(length);
    return true;
}

// Flushes the partly filled block by calling the codec without input, and marks it as the last. A
// run with nothing pending writes no block. The packer is reset even on an error, so open_ and the
// codec pointer do not outlast the run.
bool RunPacker::finish(Emitter& out) {
    int err = 0;
    if (out_pos_ > 0 && c_) {
        int in_pos = 0, more = 0, full = 0;
        codec::compression(*c_, nullptr, block_.data(), 0, codec::block_size, out_pos_, in_pos, more, full, err);
        if (full && err == 0) write_block(st::data_compressed_last, out);
    }
    out_pos_ = 0;
    std::fill(block_.begin(), block_.end(), 0);
    c_ = nullptr;
    return err == 0;
}

// A negative plain_method means no second codec is wanted, and plain is left unmade.
bool CodecPair::make(int method, int plain_method, const cipher::Key& key, const cipher::DataKey& data_key) {
    int err = 0;
    codec::compression_init(packed, method, key, err);
    if (err != 0) return false;
    codec::compression_data_key(*packed, data_key);
    if (plain_method < 0) return true;
    codec::compression_init(plain, plain_method, key, err);
    if (err != 0) return false;
    codec::compression_data_key(*plain, data_key);
    return true;
}

// Consecutive pieces of the same use share one run, and a change of use ends it. The offset is
// read just at the start of a run, so its pieces must follow each other without a gap. A
// compressed run ignores the caller's header because write_block() makes one per block; with
// Use::none header and data pass unchanged.
bool FilePacker::piece(CodecPair& codecs, Use u, std::vector<std::uint8_t>& header, std::vector<std::uint8_t>& data,
                       std::int32_t offset, Emitter& out) {
    if (u != open_) {
        if (!end(out)) return false;
        open_ = u;
        if (u != Use::none) packer_.start(u == Use::packed ? *codecs.packed : *codecs.plain, offset);
    }
    if (u != Use::none) return packer_.piece(data.data(), static_cast<int>(data.size()), out);
    out.put_vector(std::move(header));
    if (!data.empty()) out.put_vector(std::move(data));
    return true;
}

bool FilePacker::end(Emitter& out) {
    const bool ok = !packer_.open() || packer_.finish(out);
    open_ = Use::none;
    return ok;
}

// Counts the processors this process may run on, not those of the machine, and keeps the result
// within 1 to 8: 3 gives 3, 64 gives 8. When the mask cannot be read, one worker is used.
int packing_workers() {
    constexpr int most = 8;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::clamp(CPU_COUNT(&set), 1, most);
}

// ---------------------------------------------------------------- the pool

struct PackPool::Op {
    enum Kind : std::uint8_t { bytes, saved, mark, position, failed } kind = bytes;
    double value = 0;   // bytes saved, input position
    int code = 0;       // save mark kind
    std::vector<std::uint8_t> data;  // bytes; a failure's text
};

struct PackPool::Item {
    enum Kind : std::uint8_t { piece, mark, finish } kind = piece;
    int code = 0;  // a save mark's kind
    Use use = Use::packed;
    std::int32_t offset = 0;
    std::vector<std::uint8_t> header, data;
    std::size_t size() const noexcept { return header.size() + data.size(); }
};

// One stretch of the output; its place in lanes_ is its place in the stream. A file's ops come
// from its worker, a main lane's straight from the reader. A lane is dropped once done is set and
// its ops are used up.
struct PackPool::Lane {
    std::deque<Item> input;  // a file's pieces, in order
    std::condition_variable input_cv;
    bool busy = false;       // its worker is on an item
    std::deque<Op> ops;      // what it put out, not replayed yet
    bool done = false;       // no more ops come
};

struct PackPool::Worker {
    CodecPair codecs;
    FilePacker packer;
    std::thread thread;
};

// Appends to a lane under the pool's lock.
class PackPool::LaneEmitter : public Emitter {
public:
    LaneEmitter(PackPool& p, Lane& l) : p_(p), l_(l) {}
    void put(const void* data, int length) override {
        if (length <= 0) return;
        const auto* b = static_cast<const std::uint8_t*>(data);
        add(Op{Op::bytes, 0, 0, std::vector<std::uint8_t>(b, b + length)});
    }
    void saved(double bytes) override { add(Op{Op::saved, bytes, 0, {}}); }
    void save_mark(int kind) override { add(Op{Op::mark, 0, kind, {}}); }
    void file_position(double input_position) override { add(Op{Op::position, input_position, 0, {}}); }
    void put_vector(std::vector<std::uint8_t>&& bytes) override {
        if (!bytes.empty()) add(Op{Op::bytes, 0, 0, std::move(bytes)});
    }
    void fail(const std::string& text) {
        add(Op{Op::failed, 0, 0, std::vector<std::uint8_t>(text.begin(), text.end())}, true);
    }
    void close() { add(std::nullopt, true); }

private:
    // The op and the done mark are set under one lock, so a drainer cannot see a lane finished
    // without its last op. After that the lane may be freed, which is why the wake-up touches the
    // pool alone.
    void add(std::optional<Op> op, bool last = false) {
        {
            std::lock_guard g(p_.m_);
            if (op) {
                p_.held_ += op->data.size();
                l_.ops.push_back(std::move(*op));
            }
            if (last) l_.done = true;
        }
        p_.out_cv_.notify_one();
    }
    PackPool& p_;
    Lane& l_;
};

PackPool::PackPool(int workers, std::size_t read_ahead) : workers_(std::max(workers, 1)), read_ahead_(read_ahead) {
    new_main_lane();
}

PackPool::~PackPool() { stop(); }

// All codecs are made before the first thread starts, so a failure leaves no thread running.
bool PackPool::start(int method, int plain_method, const cipher::Key& key, const cipher::DataKey& data_key) {
    for (int i = 0; i < workers_; ++i) {
        auto w = std::make_unique<Worker>();
        if (!w->codecs.make(method, plain_method, key, data_key)) return false;
        pool_.push_back(std::move(w));
    }
    for (auto& w : pool_) w->thread = std::thread([this, p = w.get()] { work(*p); });
    return true;
}

// Queued work is abandoned: workers test stopping_ before they look for input. Setting it under
// the lock keeps a worker from missing the wake-up between its test and its wait.
void PackPool::stop() noexcept {
    {
        std::lock_guard g(m_);
        stopping_ = true;
        for (auto& l : lanes_) l->input_cv.notify_all();
    }
    work_cv_.notify_all();
    for (auto& w : pool_)
        if (w->thread.joinable()) w->thread.join();
}

void PackPool::new_main_lane() {
    std::lock_guard g(m_);
    lanes_.push_back(std::make_unique<Lane>());
    main_ = lanes_.back().get();
    main_emitter_ = std::make_unique<LaneEmitter>(*this, *main_);
}

// The emitter belongs to the current main lane and is replaced when a file closes, so fetch it
// again after each file.
Emitter& PackPool::emitter() {
    // Nothing the reader puts out may overtake the file before it.
    if (open_) close_file();
    return *main_emitter_;
}

// Ending the main lane here lets a drain move past it to the file. close_file() is called before
// the lock is taken because it locks m_ itself.
void PackPool::open_file() {
    if (open_) close_file();
    std::lock_guard g(m_);
    main_->done = true;
    main_ = nullptr;
    lanes_.push_back(std::make_unique<Lane>());
    open_ = lanes_.back().get();
    waiting_.push_back(open_);
    work_cv_.notify_one();
}

// A file must be open. The bytes count towards held_ until a worker takes the item.
void PackPool::piece(Use u, std::vector<std::uint8_t> header, std::vector<std::uint8_t> data, std::int32_t offset) {
    std::lock_guard g(m_);
    Item it{Item::piece, 0, u, offset, std::move(header), std::move(data)};
    held_ += it.size();
    open_->input.push_back(std::move(it));
    open_->input_cv.notify_one();
}

void PackPool::close_file() {
    if (!open_) return;
    {
        std::lock_guard g(m_);
        open_->input.push_back(Item{Item::finish, 0, Use::none, 0, {}, {}});
        open_->input_cv.notify_one();
        open_ = nullptr;
    }
    new_main_lane();
}

// With a file open the mark queues behind its pieces, so it comes out at the same point in the
// stream.
void PackPool::save_mark(int kind) {
    if (!open_) {
        main_emitter_->save_mark(kind);
        return;
    }
    std::lock_guard g(m_);
    open_->input.push_back(Item{Item::mark, kind, Use::none, 0, {}, {}});
    open_->input_cv.notify_one();
}

// Bytes a worker is packing at this moment are in neither queue and are not counted; idle() is the
// stricter test.
bool PackPool::holds_nothing() {
    std::lock_guard g(m_);
    return held_ == 0;
}

bool PackPool::idle() {
    std::lock_guard g(m_);
    return !open_ && lanes_.size() == 1 && lanes_.front().get() == main_ && main_->ops.empty();
}

bool PackPool::take_item(Lane& lane, Item& it) {
    std::unique_lock l(m_);
    // Coming back for more shows that the previous item's output is complete. busy is set again in
    // the same locked section that removes the next item, so a settling drain cannot mistake an
    // item in work for an empty lane.
    lane.busy = false;
    if (lane.input.empty()) out_cv_.notify_one();  // the reader may wait for this
    lane.input_cv.wait(l, [&] { return stopping_ || !lane.input.empty(); });
    if (stopping_) return false;
    it = std::move(lane.input.front());
    lane.input.pop_front();
    lane.busy = true;
    held_ -= it.size();
    l.unlock();
    out_cv_.notify_one();
    return true;
}

// One worker keeps the lane until its finish item, since the codec state carries over from piece
// to piece. Exceptions become a failed op, as one leaving the thread would end the process.
void PackPool::pack_lane(Worker& w, Lane& lane) {
    LaneEmitter out(*this, lane);
    try {
        Item it;
        while (take_item(lane, it)) {
            if (it.kind == Item::mark) {
                out.save_mark(it.code);
            } else if (it.kind == Item::finish) {
                if (w.packer.end(out)) out.close();
                else out.fail("");
                return;
            } else if (!w.packer.piece(w.codecs, it.use, it.header, it.data, it.offset, out)) {
                out.fail("");
                return;
            }
        }
    } catch (const std::exception& e) {
        out.fail(std::string("packing a file failed: ") + e.what());
    }
}

void PackPool::work(Worker& w) {
    for (;;) {
        Lane* lane = nullptr;
        {
            std::unique_lock l(m_);
            work_cv_.wait(l, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            lane = waiting_.front();
            waiting_.pop_front();
        }
        pack_lane(w, *lane);
    }
}

bool PackPool::replay(CompSink& sink, std::deque<Op>& ops) {
    for (Op& op : ops) {
        switch (op.kind) {
        case Op::bytes: sink.put(op.data.data(), static_cast<int>(op.data.size())); break;
        case Op::saved: sink.saved(op.value); break;
        case Op::mark: sink.save_mark(op.code); break;
        // The output position is known only now, when everything before this op has reached the
        // sink.
        case Op::position: sink.file_position(sink.output_position(), op.value); break;
        case Op::failed: failure_.assign(op.data.begin(), op.data.end()); return false;
        }
    }
    return true;
}

// Called after replay_head() under the same lock, so the ops of a remaining main lane are already
// used up.
bool PackPool::drained_locked(Drain how) const noexcept {
    if (how == Drain::budget) return held_ <= read_ahead_;
    if (lanes_.size() == 1 && lanes_.front().get() == main_) return true;
    // Settled: the open file's lane comes next and has packed all it has.
    const Lane* head = lanes_.front().get();
    return how == Drain::settle && head == open_ && head->input.empty() && !head->busy && head->ops.empty();
}

// Replays the lanes in order as far as they are ready; false at a failure.
bool PackPool::replay_head(CompSink& sink, std::unique_lock<std::mutex>& l) {
    while (!lanes_.empty()) {
        Lane& head = *lanes_.front();
        if (!head.ops.empty()) {
            // The ops are taken out and replayed unlocked, so workers can go on while the sink
            // writes. Their bytes stay in held_ until they are written. The loop then looks at the
            // same lane again, as more may have arrived.
            std::deque<Op> ops;
            ops.swap(head.ops);
            std::size_t bytes = 0;
            for (const Op& op : ops) bytes += op.data.size();
            l.unlock();
            const bool ok = replay(sink, ops);
            l.lock();
            held_ -= bytes;
            if (!ok) return false;
            continue;
        }
        if (!head.done) break;
        lanes_.pop_front();
    }
    return true;
}

bool PackPool::drain(CompSink& sink, Drain how, bool* settled) {
    // An open file's lane would not end by itself, and the wait below would not return.
    if (how == Drain::all) close_file();
    std::unique_lock l(m_);
    for (bool waited = false;; waited = true) {
        if (!replay_head(sink, l)) return false;
        const bool done = drained_locked(how);
        if (settled) *settled = done;
        // Settling waits at most once, for about a millisecond, and may return true with *settled
        // false; the return value reports failure alone.
        if (done || (how == Drain::settle && waited)) return true;
        // The input may come meanwhile: a reader about to wait for it looks
        // again soon.
        if (how == Drain::settle) out_cv_.wait_for(l, std::chrono::milliseconds(1));
        else out_cv_.wait(l);
    }
}

}  // namespace qor::dump
