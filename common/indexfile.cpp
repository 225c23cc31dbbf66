/*
 * Turns index records into bytes and back, and checks whether a file is an index at all. The
 * encoders return whole records of an eight-byte header (type, payload length) and a payload,
 * while the decoders take the payload alone, as Reader::next hands it out. Reader pulls large
 * blocks through its read function into one buffer, and next cuts records from it, relying on fill
 * to have enough bytes there first. check_index works without a Reader and looks only at the first
 * two records.
 */
#include "common/indexfile.h"

#include "common/cipher.h"
#include "common/fileio.h"
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace qor::indexfile {

namespace {

namespace pos {
// Offsets count from the start of the record, so 8 is the first payload byte.
inline constexpr layout::BeField<std::uint16_t> volume_word{8};
inline constexpr layout::BeField<std::uint16_t> tape_file{10};
inline constexpr layout::BeField<std::uint32_t> block{12};
inline constexpr layout::BeField<std::uint32_t> offset{16};
static_assert(offset.end() == position_record_size);
}  // namespace pos

ssize_t read_some(int fd, std::uint8_t* p, std::size_t n) {
    return readn(fd, p, static_cast<std::int32_t>(n));
}

}  // namespace

// `at` must have room for all 20 bytes; the length word says 12 because it leaves out the header.
void write_position(layout::Bytes at, const Position& p) noexcept {
    layout::put_be32(at.data(), rec_position);
    layout::put_be32(at.data() + 4, static_cast<std::uint32_t>(position_payload));
    pos::volume_word.set(at, p.volume_word());
    pos::tape_file.set(at, p.tape_file);
    pos::block.set(at, p.block);
    pos::offset.set(at, p.offset);
}

std::string encode_position(const Position& p) {
    std::string r(position_record_size, '\0');
    write_position(layout::Bytes(reinterpret_cast<std::uint8_t*>(r.data()), r.size()), p);
    return r;
}

std::optional<Position> decode_position(layout::CBytes payload) noexcept {
    if (payload.size() != position_payload) return std::nullopt;
    const std::uint8_t* b = payload.data() - stream::record_header_size;  // fields count from the record start
    Position p;
    // A word of 0x0203 gives stream 2, volume 3. Only the low 8 bits of the volume were stored, so
    // volume 259 comes back as 3.
    const std::uint16_t w = pos::volume_word.get(b);
    p.stream = w >> 8;
    p.volume = w & 0xFF;
    p.tape_file = pos::tape_file.get(b);
    p.block = pos::block.get(b);
    p.offset = pos::offset.get(b);
    return p;
}

std::string header_text(std::string_view first_line, const std::vector<std::string>& words,
                        std::string_view directory) {
    std::string t(first_line.substr(0, max_header_text));
    for (const auto& w : words) {
        // A word that does not fit is skipped, not the end of the list: a shorter one after it may
        // still go in.
        if (t.size() + w.size() + 2 > max_header_text) continue;
        t += w;
        t += ' ';
    }
    // The fixed parts of the directory line take 14 of these 24 bytes.
    if (t.size() + directory.size() + 24 <= max_header_text) {
        t += "\nDirectory: ";
        t += directory;
        t += "\n\n";
    }
    // A text of 32767 bytes grows to 32768 here, which is exactly max_payload.
    if (t.size() % 2 != 0) t += '\0';
    return t;
}

std::string encode_header(std::string_view text) {
    std::string body(text);
    cipher::my_encrypt(std::span<char>(body.data(), body.size()));
    return stream::encode_record(rec_header, body);
}

std::string decode_header(layout::CBytes payload) {
    // A 'Z' of the text scrambles to a NUL, so the scrambled bytes are not
    // cut at their first NUL: every byte is turned back, and only a final
    // NUL is the padding (a text never ends in 'Z': it ends in a newline or
    // a blank).
    std::string t(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!t.empty() && t.back() == '\0') t.pop_back();
    for (auto& c : t) c = static_cast<char>(static_cast<unsigned char>(c) ^ cipher::scramble_byte);
    return t;
}

std::string encode_hard_error(int volume, int tape_file, std::int32_t blocks, std::int32_t err) {
    layout::Writer w;
    w.write<std::uint32_t>(rec_hard_error);
    // The payload length: two 16-bit and two 32-bit fields.
    w.write<std::uint32_t>(12);
    w.write<std::uint16_t>(static_cast<std::uint16_t>(volume));
    w.write<std::uint16_t>(static_cast<std::uint16_t>(tape_file));
    w.write<std::int32_t>(blocks);
    w.write<std::int32_t>(err);
    return w.take();
}

// The descriptor is borrowed: the caller keeps it open while reading and closes it afterwards.
Reader::Reader(int fd) : read_([fd](std::uint8_t* into, std::size_t n) -> long { return read_some(fd, into, n); }) {}

std::string builder_temp_name(int run, int stream) {
    return "/tmp/qor.index." + std::to_string(run) + "." + std::to_string(stream);
}

std::string volume_copy_name(int run) { return "/tmp/qor.index." + std::to_string(run) + ".volume"; }

// Makes at least `n` unread bytes available at pos_, or returns false. It may move the buffer and
// reset pos_, so pointers into buf_ do not survive a call.
bool Reader::fill(std::size_t n) {
    if (buf_.size() - pos_ >= n) return true;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    while (!eof_ && buf_.size() < n) {
        const std::size_t have = buf_.size();
        // Reads ahead, so the descriptor usually stands further on than offset() tells.
        const std::size_t want = std::max<std::size_t>(n - have, 65536);
        buf_.resize(have + want);
        const long r = read_(buf_.data() + have, want);
        if (r < 0) {
            // Drops the unfilled space; eof_ stays false, which lets next tell a failed read from
            // the end.
            buf_.resize(have);
            return false;
        }
        buf_.resize(have + static_cast<std::size_t>(r));
        // A short count is taken as the end of the file, so a read function must not return less
        // for any other reason.
        if (static_cast<std::size_t>(r) < want) eof_ = true;
    }
    return buf_.size() >= n;
}

Reader::Next Reader::next(std::uint32_t& type, std::vector<std::uint8_t>& payload) {
    for (;;) {
        // The end is clean only on a record boundary: one to seven leftover bytes, or a read
        // error, count as damaged.
        if (!fill(stream::record_header_size)) return buf_.size() == pos_ && eof_ ? Next::end : Next::damaged;
        type = layout::get_be32(buf_.data() + pos_);
        const std::uint32_t len = layout::get_be32(buf_.data() + pos_ + 4);
        // Tested before fill, so that a corrupt length cannot make the buffer grow to its size.
        if (len > max_payload) return Next::damaged;
        if (!fill(stream::record_header_size + len)) return Next::damaged;
        const std::uint8_t* p = buf_.data() + pos_ + stream::record_header_size;
        pos_ += stream::record_header_size + len;
        offset_ += stream::record_header_size + len;
        // The mark is already counted in offset_, which therefore stays a true file position.
        if (type == rec_hard_error) continue;
        payload.assign(p, p + len);
        return Next::record;
    }
}

int check_index(const std::string& path, std::int32_t& dump_date) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -2;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } own{fd};
    std::uint8_t head[stream::record_header_size];
    if (read_some(fd, head, sizeof head) != static_cast<ssize_t>(sizeof head)) return -1;
    if (layout::get_be32(head) != rec_header) return -1;
    const std::uint32_t len = layout::get_be32(head + 4);
    if (len > max_payload) return -1;
    // The start-of-dump copy follows the header, however long the header is.
    if (::lseek(fd, static_cast<off_t>(len), SEEK_CUR) < 0) return -1;
    std::uint8_t sod[start_of_dump_size];
    // Seeking past the end succeeds, so a file cut short within its header is caught by this read.
    if (read_some(fd, sod, sizeof sod) != static_cast<ssize_t>(sizeof sod)) return -1;
    const std::uint32_t t = layout::get_be32(sod);
    if (t != stream::rec_start_of_dump && t != rec_start_of_dump) return -1;
    // Set only on success; on the other returns the caller's value is untouched.
    dump_date = sod_date.get(sod);
    return 0;
}

}  // namespace qor::indexfile
