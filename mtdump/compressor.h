// The compressor's stream filter: reads one drive's native stream record by
// record and passes every record on, except the data of files chosen for
// compression, whose data pieces become compressed blocks, each behind a
// data header with flag 1 (flag 2 for the block that ends a run of blocks).
// When enciphering, no data piece passes in the clear: pieces that would
// pass plain are packed plainly and enciphered.
#pragma once

#include "common/cipher.h"
#include "common/codec.h"
#include "mtdump/pack_pool.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor::dump {

// Where the stream comes from: exactly `count` bytes, or a negative end code
// of the input stream (-1 end, -2 end of one drive's part).  A save mark
// met between buffers is told to the listener at the place it stood; a
// source about to wait for more input asks first, and looks again for input
// until the answer is true (nothing more comes out without input).
class CompSource {
public:
    virtual ~CompSource() = default;
    [[nodiscard]] virtual int get(std::uint8_t* dst, int count) = 0;
    void on_save_mark(std::function<void(int)> listener) { listener_ = std::move(listener); }
    void on_wait(std::function<bool()> listener) { waiting_ = std::move(listener); }

protected:
    void save_mark(int kind) {
        if (listener_) listener_(kind);
    }
    [[nodiscard]] bool about_to_wait() { return !waiting_ || waiting_(); }

private:
    std::function<void(int)> listener_;
    std::function<bool()> waiting_;
};

// Where it goes, and what the compressor reports on the way.
class CompSink {
public:
    virtual ~CompSink() = default;
    virtual void put(const void* data, int length) = 0;
    // Hands the input's end code on.
    virtual void end(int code) = 0;
    // Bytes put so far (the file status record's place in the output).
    virtual double output_position() const = 0;
    // A file status record at `input_position` of the plain stream lands at
    // `output_position` (only when the run keeps an index).
    virtual void file_position(double output_position, double input_position) = 0;
    // Dynamic mode: true while the volume writer has too few full buffers
    // waiting, so data passes plain.
    virtual bool writer_short() const = 0;
    // Adds to the drive's bytes saved by compression.
    virtual void saved(double bytes) = 0;
    // Hands a save mark of the input on (-1 after a file mark, -2 with an
    // end-of-stream block); a sink fed by a source without marks needs none.
    virtual void save_mark(int kind) { (void)kind; }
};

struct CompSettings {
    bool dynamic = false;           // compress only while the writer has a reserve
    codec::Packing packing = codec::pack_lzw;
    codec::Cipher cipher = codec::cipher_none;
    cipher::Key key{};
    cipher::DataKey data_key{};     // an AES run's
    std::int32_t min_size = 60;     // files of this size or less pass plain
    bool file_positions = false;    // report status record positions
    int workers = 1;                // packers on their own threads; 1 packs in line
                                    // (dynamic mode then asks the writer as each piece is packed)
    std::size_t read_ahead = 0;     // bytes held for the workers; 0: 32 MiB a worker
    std::int32_t worker_file_min = 64 * 1024;  // smaller files are packed by the reader
};

enum class CompEnd {
    input_ended,  // the input's end code was handed on
    codec_failed, // the codec could not be set up: nothing written
    bad_record,   // a record the stream cannot hold: the end was handed on
    packing_failed, // a packer failed (failure() says why): the end was handed on
};

// The names whose files pass uncompressed: 1 when the name's last ending
// (from its last '.') is one of the list, compared exactly.
int check_file_name(std::string_view name);

class Compressor {
public:
    Compressor(const CompSettings& s, CompSource& in, CompSink& out);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    [[nodiscard]] CompEnd run();
    // Type of the record that ended a run as bad_record.
    std::uint32_t bad_type() const noexcept { return bad_type_; }
    const std::string& failure() const noexcept { return failure_; }
    // Stops the packers' threads (the process's end calls it).
    void stop_workers() noexcept;

private:
    struct Record {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> bytes;  // header and payload
        std::vector<std::uint8_t> data;   // the data behind a data header
    };
    enum class Read { ok, ended, bad };
    Read read_record(Record& r, bool with_data);
    void pass(const Record& r);
    // One file's data from its first eligible data header; leaves in
    // `next` the record that ended the data, if any.
    Read compress_file(Record first, bool eligible, Record& next, bool& have_next);
    [[nodiscard]] bool set_up();
    [[nodiscard]] CompEnd stream_records();
    [[nodiscard]] CompEnd finish(CompEnd how);
    void take_record(const Record& r, bool& suffix_listed);
    // Where output goes now: straight to the sink, or the pool's lane.
    Emitter& out();
    // One piece of a file's data, packed or passed.
    [[nodiscard]] bool take_piece(Record& r, std::int32_t offset, bool eligible);
    [[nodiscard]] bool end_file();
    // Replays what the workers finished; false when one failed.
    [[nodiscard]] bool replay_ready(PackPool::Drain how);

    CompSettings s_;
    CompSource& in_;
    CompSink& out_;
    SinkEmitter direct_;
    CodecPair codecs_;  // the chosen packing; plain copies enciphered
    FilePacker file_packer_;  // packing in line
    std::unique_ptr<PackPool> pool_;
    bool to_worker_ = false;  // the file being read goes to a worker
    bool failed_ = false;
    std::string failure_;
    std::int32_t file_size_ = 0;
    double input_seen_ = 0;
    int end_code_ = -1;
    std::uint32_t bad_type_ = 0;
};

}  // namespace qor::dump
