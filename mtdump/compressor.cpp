#include "mtdump/compressor.h"

#include "common/layout.h"
#include "common/stream.h"

#include <algorithm>
#include <array>

namespace qor::dump {

namespace st = qor::stream;

namespace {

// Endings of files that are compressed already.
constexpr std::array<std::string_view, 51> compress_suffix{
    ".zip", ".ZIP", ".tgz", ".TGZ", ".MPG", ".mpg", ".z",    ".Z",    ".gif", ".GIF", ".jpg", ".JPG", ".jpeg",
    ".JPEG", ".gz", ".GZ",  ".RPM", ".rpm", ".arc", ".ARC",  ".arj",  ".ARJ", ".au",  ".AU",  ".cpt", ".CPT",
    ".F",   ".F3B", ".hqx", ".HQX", ".iff", ".IFF", ".lha",  ".LHA",  ".pak", ".PAK", ".pit", ".PIT", ".scf",
    ".SCF", ".sea", ".SEA", ".sit", ".SIT", ".TIFF", ".tiff", ".Y",   ".zom", ".ZOM", ".zoo", ".ZOO"};

// Records above this type are no stream records: the input is damaged.
constexpr std::uint32_t highest_type = 1000;
// Bounds of what one record can carry.
constexpr std::uint32_t payload_max = 65536;
constexpr std::int32_t data_max = 1 << 20;

}  // namespace

int check_file_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    const std::string_view ending = name.substr(dot);
    return std::find(compress_suffix.begin(), compress_suffix.end(), ending) != compress_suffix.end() ? 1 : 0;
}

Compressor::Compressor(const CompSettings& s, CompSource& in, CompSink& out) : s_(s), in_(in), out_(out) {}

Compressor::~Compressor() = default;

Compressor::Read Compressor::read_record(Record& r, bool with_data) {
    r.bytes.resize(st::record_header_size);
    r.data.clear();
    int got = in_.get(r.bytes.data(), static_cast<int>(st::record_header_size));
    if (got < 0) {
        end_code_ = got;
        return Read::ended;
    }
    r.type = layout::get_be32(r.bytes.data());
    const std::uint32_t length = layout::get_be32(r.bytes.data() + 4);
    if (r.type > highest_type || length > payload_max) {
        bad_type_ = r.type;
        return Read::bad;
    }
    r.bytes.resize(st::record_header_size + length);
    if (length > 0) {
        got = in_.get(r.bytes.data() + st::record_header_size, static_cast<int>(length));
        if (got < 0) {
            end_code_ = got;
            return Read::ended;
        }
    }
    input_seen_ += static_cast<double>(r.bytes.size());
    if (!with_data || r.type != st::rec_data_header) return Read::ok;
    auto dh = st::decode_data_header(layout::CBytes(r.bytes).subspan(st::record_header_size));
    if (!dh) {
        bad_type_ = r.type;
        return Read::bad;
    }
    // The end marker of a raw device copy carries a count, not data.
    if (dh->offset == st::raw_end_marker) return Read::ok;
    if (dh->length < 0 || dh->length > data_max) {
        bad_type_ = r.type;
        return Read::bad;
    }
    r.data.resize(static_cast<std::size_t>(dh->length));
    if (dh->length > 0) {
        got = in_.get(r.data.data(), dh->length);
        if (got < 0) {
            end_code_ = got;
            return Read::ended;
        }
    }
    input_seen_ += dh->length;
    return Read::ok;
}

void Compressor::pass(const Record& r) {
    out_.put(r.bytes.data(), static_cast<int>(r.bytes.size()));
    if (!r.data.empty()) out_.put(r.data.data(), static_cast<int>(r.data.size()));
}

void Compressor::write_block(std::uint32_t flag) {
    if (out_pos_ <= 0) return;
    const std::string dh = st::encode_data_header({block_location_, out_pos_, flag});
    out_.put(dh.data(), static_cast<int>(dh.size()));
    out_.put(block_.data(), out_pos_);
    out_.saved(-static_cast<double>(out_pos_));
    out_pos_ = 0;
    std::fill(block_.begin(), block_.end(), 0);
}

void Compressor::flush() {
    if (out_pos_ > 0 && open_) {
        int in_pos = 0, more = 0, full = 0, err = 0;
        codec::compression(*open_, nullptr, block_.data(), 0, codec::block_size, out_pos_, in_pos, more, full, err);
        if (full) write_block(st::data_compressed_last);
    }
    out_pos_ = 0;
    std::fill(block_.begin(), block_.end(), 0);
}

bool Compressor::compress_piece(codec::CompState& c, const Record& r) {
    const int length = static_cast<int>(r.data.size());
    if (length == 0) return true;
    int in_pos = 0, more = 0;
    do {
        int full = 0, err = 0;
        const int before = in_pos;
        codec::compression(c, r.data.data(), block_.data(), length, codec::block_size, out_pos_, in_pos, more, full,
                           err);
        if (err != 0) return false;
        next_location_ += in_pos - before;
        if (full) {
            write_block(st::data_compressed);
            block_location_ = next_location_;
        }
    } while (more);
    out_.saved(length);
    return true;
}

Compressor::Read Compressor::compress_file(Record r, bool eligible, Record& next, bool& have_next) {
    std::int64_t remaining = file_size_;
    open_ = nullptr;
    out_pos_ = 0;
    for (bool first = true;; first = false) {
        if (!first) {
            if (remaining == 0) break;
            Read x = read_record(r, true);
            if (x != Read::ok) {
                flush();
                return x;
            }
        }
        auto dh = r.type == st::rec_data_header
                      ? st::decode_data_header(layout::CBytes(r.bytes).subspan(st::record_header_size))
                      : std::nullopt;
        if (!dh || dh->offset == st::raw_end_marker) {
            next = std::move(r);
            have_next = true;
            break;
        }
        remaining -= dh->length;
        // Which codec takes this piece: none passes it plain.
        codec::CompState* c = packed_.get();
        if (!eligible || (s_.dynamic && out_.writer_short())) c = plain_.get();
        if (c != open_) {
            flush();
            open_ = c;
            block_location_ = next_location_ = dh->offset;
        }
        if (!c) {
            pass(r);
            continue;
        }
        if (!compress_piece(*c, r)) {
            bad_type_ = r.type;
            return Read::bad;
        }
    }
    flush();
    open_ = nullptr;
    return Read::ok;
}

CompEnd Compressor::run() {
    int err = 0;
    codec::compression_init(packed_, codec::method_of(s_.cipher, s_.packing), s_.key, err);
    if (err != 0) return CompEnd::codec_failed;
    codec::compression_data_key(*packed_, s_.data_key);
    if (s_.cipher != codec::cipher_none) {
        codec::compression_init(plain_, codec::method_of(s_.cipher, codec::pack_plain), s_.key, err);
        if (err != 0) return CompEnd::codec_failed;
        codec::compression_data_key(*plain_, s_.data_key);
    }
    block_.assign(codec::block_size, 0);
    bool suffix_listed = false;
    Record r, next;
    bool have = false;
    for (;;) {
        Read x = Read::ok;
        if (have) {
            r = std::move(next);
            have = false;
        } else {
            x = read_record(r, true);
        }
        if (x == Read::ended) {
            out_.end(end_code_);
            return CompEnd::input_ended;
        }
        if (x == Read::bad) break;
        const layout::CBytes payload = layout::CBytes(r.bytes).subspan(st::record_header_size);
        if (r.type == st::rec_status) {
            auto fs = st::decode_status(payload);
            file_size_ = fs ? fs->size : 0;
            if (s_.file_positions)
                out_.file_position(out_.output_position(), input_seen_ - static_cast<double>(r.bytes.size()));
            pass(r);
        } else if (r.type == st::rec_name) {
            auto name = st::decode_name(payload);
            suffix_listed = name && check_file_name(*name) == 1;
            pass(r);
        } else if (r.type == st::rec_data_header && !r.data.empty()) {
            const bool eligible = !suffix_listed && file_size_ > s_.min_size;
            if (!eligible && s_.cipher == codec::cipher_none) {
                pass(r);
                continue;
            }
            x = compress_file(std::move(r), eligible, next, have);
            if (x == Read::ended) {
                out_.end(end_code_);
                return CompEnd::input_ended;
            }
            if (x == Read::bad) break;
        } else {
            pass(r);
        }
    }
    // Nothing sensible follows a damaged record: the writer is told the
    // stream ended, and the run fails.
    out_.end(-1);
    return CompEnd::bad_record;
}

}  // namespace qor::dump
