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

Compressor::Compressor(const CompSettings& s, CompSource& in, CompSink& out)
    : s_(s), in_(in), out_(out), direct_(out) {
    in_.on_save_mark([this](int kind) {
        if (pool_ && !pool_->idle()) pool_->save_mark(kind);
        else direct_.save_mark(kind);
    });
    // Whoever feeds the input may wait for what came out before (the index
    // builder for file positions, say): the reader waits for input only once
    // everything is out that a single packer would have put out by then.
    in_.on_wait([this] {
        bool settled = true;
        if (pool_ && !failed_ && !pool_->drain(out_, PackPool::Drain::settle, &settled)) {
            failed_ = true;
            failure_ = pool_->failure();
        }
        return settled || failed_;
    });
}

Compressor::~Compressor() {
    stop_workers();
    in_.on_save_mark(nullptr);
    in_.on_wait(nullptr);
}

void Compressor::stop_workers() noexcept {
    if (pool_) pool_->stop();
}

// Straight to the sink whenever nothing is pending before it.
Emitter& Compressor::out() { return !pool_ || pool_->idle() ? static_cast<Emitter&>(direct_) : pool_->emitter(); }

bool Compressor::replay_ready(PackPool::Drain how) {
    if (pool_ && !failed_ && !pool_->drain(out_, how)) {
        failed_ = true;
        failure_ = pool_->failure();
    }
    return !failed_;
}

// Dynamic mode passes a piece plain while the writer is short of full
// buffers; with workers, only when they hold nothing more for it either.
bool Compressor::take_piece(Record& r, std::int32_t offset, bool eligible) {
    const bool plain = !eligible || (s_.dynamic && (!pool_ || pool_->holds_nothing()) && out_.writer_short());
    const Use u = use_of(plain, s_.cipher != codec::cipher_none);
    if (!to_worker_) return file_packer_.piece(codecs_, u, r.bytes, r.data, offset, out());
    pool_->piece(u, std::move(r.bytes), std::move(r.data), offset);
    r.bytes.clear();
    r.data.clear();
    return true;
}

// False when the file's last block could not be packed.
bool Compressor::end_file() {
    if (!to_worker_) return file_packer_.end(out());
    pool_->close_file();
    return true;
}

Compressor::Read Compressor::read_record(Record& r, bool with_data) {
    if (!replay_ready(PackPool::Drain::budget)) {
        bad_type_ = st::rec_data_header;
        return Read::bad;
    }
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
    Emitter& o = out();
    o.put(r.bytes.data(), static_cast<int>(r.bytes.size()));
    if (!r.data.empty()) o.put(r.data.data(), static_cast<int>(r.data.size()));
}

Compressor::Read Compressor::compress_file(Record r, bool eligible, Record& next, bool& have_next) {
    std::int64_t remaining = file_size_;
    // A small file costs a worker more to hand over than to pack here.
    to_worker_ = pool_ && file_size_ >= s_.worker_file_min;
    if (to_worker_) pool_->open_file();
    for (bool first = true;; first = false) {
        if (!first) {
            if (remaining == 0) break;
            Read x = read_record(r, true);
            if (x != Read::ok) {
                (void)end_file();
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
        if (!take_piece(r, dh->offset, eligible)) {
            bad_type_ = r.type;
            return Read::bad;
        }
    }
    if (!end_file()) {
        bad_type_ = st::rec_data_header;
        return Read::bad;
    }
    return Read::ok;
}

bool Compressor::set_up() {
    const int method = codec::method_of(s_.cipher, s_.packing);
    const int plain = s_.cipher != codec::cipher_none ? codec::method_of(s_.cipher, codec::pack_plain) : -1;
    // The reader packs small files itself, and all with one core.
    if (!codecs_.make(method, plain, s_.key, s_.data_key)) return false;
    if (s_.workers <= 1) return true;
    constexpr std::size_t per_worker = std::size_t{32} << 20;
    const std::size_t read_ahead = s_.read_ahead > 0 ? s_.read_ahead : per_worker * static_cast<std::size_t>(s_.workers);
    pool_ = std::make_unique<PackPool>(s_.workers, read_ahead);
    return pool_->start(method, plain, s_.key, s_.data_key);
}

void Compressor::take_record(const Record& r, bool& suffix_listed) {
    const layout::CBytes payload = layout::CBytes(r.bytes).subspan(st::record_header_size);
    if (r.type == st::rec_status) {
        auto fs = st::decode_status(payload);
        file_size_ = fs ? fs->size : 0;
        if (s_.file_positions) out().file_position(input_seen_ - static_cast<double>(r.bytes.size()));
    } else if (r.type == st::rec_name) {
        auto name = st::decode_name(payload);
        suffix_listed = name && check_file_name(*name) == 1;
    }
    pass(r);
}

CompEnd Compressor::stream_records() {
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
        if (x == Read::ended) return CompEnd::input_ended;
        if (x == Read::bad) return CompEnd::bad_record;
        if (r.type == st::rec_data_header && !r.data.empty()) {
            const bool eligible = !suffix_listed && file_size_ > s_.min_size;
            if (!eligible && s_.cipher == codec::cipher_none) {
                pass(r);
                continue;
            }
            x = compress_file(std::move(r), eligible, next, have);
            if (x == Read::ended) return CompEnd::input_ended;
            if (x == Read::bad) return CompEnd::bad_record;
        } else {
            take_record(r, suffix_listed);
        }
    }
}

// Everything before the end reaches the sink first; a packer that failed
// on the way ends the stream there.
CompEnd Compressor::finish(CompEnd how) {
    (void)replay_ready(PackPool::Drain::all);
    stop_workers();
    if (failed_) {
        bad_type_ = st::rec_data_header;
        how = failure_.empty() ? CompEnd::bad_record : CompEnd::packing_failed;
    }
    // Nothing sensible follows a damaged record: the writer is told the
    // stream ended, and the run fails.
    out_.end(how == CompEnd::input_ended ? end_code_ : -1);
    return how;
}

CompEnd Compressor::run() {
    if (!set_up()) return CompEnd::codec_failed;
    return finish(stream_records());
}

}  // namespace qor::dump
