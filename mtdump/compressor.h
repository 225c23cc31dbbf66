// The compressor's stream filter: reads one drive's native stream record by
// record and passes every record on, except the data of files chosen for
// compression, whose data pieces become compressed blocks, each behind a
// data header with flag 1 (flag 2 for the block that ends a run of blocks).
// When enciphering, no data piece passes in the clear: pieces that would
// pass plain are packed plainly and enciphered.
#pragma once

#include "common/cipher.h"
#include "common/codec.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::dump {

// Where the stream comes from: exactly `count` bytes, or a negative end code
// of the input stream (-1 end, -2 end of one drive's part).
class CompSource {
public:
    virtual ~CompSource() = default;
    [[nodiscard]] virtual int get(std::uint8_t* dst, int count) = 0;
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
};

struct CompSettings {
    bool dynamic = false;           // compress only while the writer has a reserve
    codec::Packing packing = codec::pack_lzw;
    codec::Cipher cipher = codec::cipher_none;
    cipher::Key key{};
    cipher::DataKey data_key{};     // an AES run's
    std::int32_t min_size = 60;     // files of this size or less pass plain
    bool file_positions = false;    // report status record positions
};

enum class CompEnd {
    input_ended,  // the input's end code was handed on
    codec_failed, // the codec could not be set up: nothing written
    bad_record,   // a record the stream cannot hold: the end was handed on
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
    void write_block(std::uint32_t flag);
    void flush();
    [[nodiscard]] bool compress_piece(codec::CompState& c, const Record& r);

    CompSettings s_;
    CompSource& in_;
    CompSink& out_;
    codec::CompHandle packed_, plain_;  // the chosen packing; plain copies enciphered
    codec::CompState* open_ = nullptr;  // codec of the open block
    std::vector<std::uint8_t> block_;
    int out_pos_ = 0;
    std::int32_t block_location_ = 0, next_location_ = 0;
    std::int32_t file_size_ = 0;
    double input_seen_ = 0;
    int end_code_ = -1;
    std::uint32_t bad_type_ = 0;
};

}  // namespace qor::dump
