/*
 * Builds the records that head a dump and a volume, writes them, and reads such heads back to tell
 * what a volume holds. Values come from the main segment; make_sod and make_sot lay them out, and
 * sod_block and sot_block send them to the stream or the device. Going the other way, classify
 * recognises the leading bytes, and det_type turns its verdict into messages. A process-wide list
 * joins the two sides: sot_block adds each own-format block it has written, and
 * written_in_this_run looks heads up there.
 */
#include "mtdump/volstart.h"

#include "common/bufq.h"
#include "common/cipher.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/device.h"
#include "common/kvlout.h"
#include "common/tapefmt.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "engine/switches.h"
#include "engine/tapefile.h"
#include "mtdump/dumpdb.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace qor::volstart {

namespace v = sm1f;
namespace bs = bufseg;

namespace {

// An index of -1, one at or past the stored count, or one past the 32 slots gives an empty name,
// so callers may pass the drive's index unchecked.
std::string volume_name(const std::uint8_t* main, int index) {
    if (index < 0 || index >= v::volume_id_count.get(main) || index >= 32) return {};
    return std::string(v::volume_ids.field(static_cast<std::size_t>(index), Text{0, 32}).get(main));
}

bool keyed_run(const std::uint8_t* main) { return v::encryption.get(main) == sw::encrypt_aes; }

// The key field of the start-of-dump record: the key's verifier as the
// main segment holds it; any other text is stored scrambled.  An AES run
// stores its key record after the field instead.
void put_key(std::uint8_t* rec, const std::uint8_t* main) {
    // The copy lands past the 156-byte base record, so the caller must have allocated the keyed
    // size first. The key field itself stays zero.
    if (keyed_run(main)) {
        std::memcpy(rec + sod::key_record, main + v::key_record, v::kKeyRecordSize);
        return;
    }
    if (v::encryption.get(main) == 0) return;
    std::string key = v::encryption_key.str(main);
    // A verifier goes in unchanged, since scrambling it would alter the value to compare with.
    // Other text is scrambled in place, on a local copy, leaving the main segment as it was.
    if (!cipher::is_verifier(key)) sw::my_encrypt(std::span<char>(key.data(), key.size()));
    sod::key.set(rec, key);
}

}  // namespace

std::vector<std::uint8_t> make_sod(const std::uint8_t* main, int volume_index, std::int32_t now) {
    const bool keyed = keyed_run(main);
    // The vector starts zeroed, so whatever is not set below, such as the word at 16 or the pool
    // of a run without a volume list, reads as zero.
    std::vector<std::uint8_t> r(keyed ? sod::kKeyedSize : sod::kSize);
    std::uint8_t* p = r.data();
    sod::type.set(p, sod::kType);
    // The length word leaves out the type and length words themselves: 156 - 8 = 148, or 208 - 8 =
    // 200 with a key record.
    sod::length.set(p, keyed ? sod::kKeyedLength : sod::kLength);
    sod::version.set(p, keyed ? sod::kKeyedVersion : sod::kVersion);
    sod::retention_days.set(p, v::retention_days.get(main));
    sod::start_time.set(p, now);
    sod::use_number.set(p, v::volume_use_number.get(main));
    if (v::volume_list_flag.get(main) == 1) sod::pool.set(p, v::volume_pool.get(main));
    sod::volume.set(p, volume_name(main, volume_index));
    sod::identifier.set(p, v::identifier.get(main));
    put_key(p, main);
    return r;
}

std::optional<cipher::KeyRecord> run_key_record(const std::uint8_t* main) {
    if (!keyed_run(main)) return std::nullopt;
    return cipher::get_key_record(std::span<const std::uint8_t, cipher::key_record_size>(main + v::key_record, v::kKeyRecordSize));
}

std::vector<std::uint8_t> make_sot(const std::uint8_t* main, int drive, int seq, int volume_index, int block_size) {
    // At least 92 bytes are allocated even for a smaller block size, so that the field writes
    // below stay inside the buffer. The length word still follows the block size asked for.
    std::vector<std::uint8_t> b(static_cast<std::size_t>(block_size > static_cast<int>(sot::kUsed) ? block_size : sot::kUsed));
    std::uint8_t* p = b.data();
    sot::type.set(p, sot::kType);
    sot::length.set(p, block_size - 8);
    sot::version.set(p, sod::kVersion);
    sot::retention_days.set(p, v::retention_days.get(main));
    // Drive in the upper half, sequence in the lower: drive 2, sequence 3 gives 131075. The
    // sequence must stay below 65536 or it runs into the drive number.
    sot::drive_seq.set(p, drive * 65536 + seq);
    // This is the run's start time, not the time of writing as in make_sod; written_in_this_run
    // relies on it to recognise blocks from the run's other drives.
    sot::start_time.set(p, v::start_time.get(main));
    sot::use_number.set(p, v::volume_use_number.get(main));
    if (v::volume_list_flag.get(main) == 1) sot::pool.set(p, v::volume_pool.get(main));
    if (v::volume_id_count.get(main) > 0) sot::volume.set(p, volume_name(main, volume_index));
    return b;
}

Classified classify(std::span<const std::uint8_t> block, std::int32_t now) noexcept {
    Classified c;
    if (block.empty()) return c;
    auto b = block.first(block.size() < 512 ? block.size() : 512);
    // Reads beyond a short block give 0 instead of running past its end.
    auto word = [&](std::size_t off) { return off + 4 <= b.size() ? layout::get_bei32(b.data() + off) : 0; };
    auto half = [&](std::size_t off) { return off + 2 <= b.size() ? layout::get_be16(b.data() + off) : 0; };
    std::int32_t w0 = word(0), w1 = word(4);
    bool sod_words = w0 == sod::kType && sod::is_length(w1);
    // Adding back the 8 bytes must give a multiple of 512: a 512-byte block carries 504. The sum
    // is made in 64 bits because a foreign word near the 32-bit limit would overflow.
    bool sot_words = w0 == sot::kType && w1 > 0 && (static_cast<std::int64_t>(w1) + 8) % 512 == 0;
    if (b.size() >= 8 && (sod_words || sot_words)) {
        c.code = fmt_native;
        c.start_time = word(20);
        // Whole days are compared and the time of day is dropped. A dump started on day 100 with
        // retention 7 expires as soon as day 107 begins; with retention 0 it is expired at once.
        std::int64_t days = static_cast<std::int64_t>(c.start_time) / 86400 + word(12);
        c.expired = days <= static_cast<std::int64_t>(now) / 86400;
        return c;
    }
    auto text_at = [&](std::size_t off, std::string_view t) {
        return off + t.size() <= b.size() && std::memcmp(b.data() + off, t.data(), t.size()) == 0;
    };
    // The test order matters: exact signatures come first, and the loose test for a tar header
    // without "ustar" comes last so that it cannot claim their blocks. Its size check also guards
    // the direct reads at 256 to 260.
    if (b.size() >= 4 && half(0) == 14 && half(2) >= 14) c.code = fmt_aosvs;
    else if (text_at(257, "ustar")) c.code = fmt_tar;
    else if (b.size() >= 2 && b[0] == 0x71 && b[1] == 0xC7) c.code = fmt_cpio;
    else if (text_at(0, "070707")) c.code = fmt_cpio_ascii;
    else if (b.size() >= 2 && b[0] == 0xC7 && b[1] == 0x71) c.code = fmt_cpio_swapped;
    else if (b.size() >= 512 && (text_at(257, "    ") || (layout::load<std::uint32_t>(b.data() + 256) < 256 && b[260] == 0)))
        c.code = fmt_tar;
    return c;
}

namespace {

// What tells one volume's start record from another's.
struct VolumeHead {
    std::int32_t type = 0, drive_seq = 0, start_time = 0;
    std::string volume;
    bool operator==(const VolumeHead&) const = default;
};

// Both record types are read through the start-of-tape offsets, which agree for these fields. In a
// start-of-dump record the drive word falls on the word make_sod leaves zero. Short or foreign
// heads give nothing.
std::optional<VolumeHead> head_of(std::span<const std::uint8_t> b) {
    if (b.size() < sot::kUsed) return std::nullopt;
    VolumeHead h;
    h.type = sot::type.get(b.data());
    if (h.type != sod::kType && h.type != sot::kType) return std::nullopt;
    h.drive_seq = sot::drive_seq.get(b.data());
    h.start_time = sot::start_time.get(b.data());
    h.volume = std::string(sot::volume.get(b.data()));
    return h;
}

// Created on first use and kept until the process ends; nothing here removes an entry.
std::vector<VolumeHead>& run_volumes() {
    static std::vector<VolumeHead> v;
    return v;
}

}  // namespace

void remember_volume(std::span<const std::uint8_t> head) {
    auto h = head_of(head);
    if (!h) return;
    auto& v = run_volumes();
    if (std::find(v.begin(), v.end(), *h) == v.end()) v.push_back(*h);
}

bool written_in_this_run(std::span<const std::uint8_t> head, std::int32_t run_start) {
    auto h = head_of(head);
    if (!h) return false;
    // A start-of-tape block matches on the run's start time alone, without being in the list. A
    // run_start of 0 means no time to compare. A start-of-dump record carries its own time of
    // writing, so it has to be found in the list.
    if (h->type == sot::kType && run_start != 0 && h->start_time == run_start) return true;
    auto& v = run_volumes();
    return std::find(v.begin(), v.end(), *h) != v.end();
}

std::string_view format_name(int code) {
    // Fetched once and kept static, because the returned view must outlive the call.
    static const std::string own = msgretrievemessage(msg, msgs::own_format, nullptr, msgargs);
    bool host_big = layout::host_is_big;
    switch (code) {
        case fmt_native: return own;
        case fmt_aosvs: return "AOS/VS";
        case fmt_tar: return "TAR";
        case fmt_cpio_ascii: return "CPIOC";
        // The code tells the byte order on the volume, and the name depends on the host: bytes 71
        // C7 are plain CPIO on a big-endian host and backwards on a little-endian one.
        case fmt_cpio: return host_big ? "CPIO" : "backwards CPIO";
        case fmt_cpio_swapped: return host_big ? "backwards CPIO" : "CPIO";
        default: return "UNKNOWN";
    }
}

// An expired own-format volume returns the same code as an unexpired one, but without messages;
// the return value alone does not tell them apart.
int det_type(std::span<const std::uint8_t> block) {
    Classified c = classify(block, now32());
    if (c.code == fmt_unknown || (c.code == fmt_native && c.expired)) return c.code;
    kvl_msg(dest::question, 338, 1, msgs::holds_data, {});
    std::string name(format_name(c.code));
    if (c.code == fmt_native) {
        // ctime_r needs a time_t, wider than the stored 32-bit word on many platforms, and ends
        // its text with a newline, which is stripped before the text goes into the message.
        std::time_t t = c.start_time;
        char buf[32] = {};
        ctime_r(&t, buf);
        std::string when(buf);
        while (!when.empty() && when.back() == '\n') when.pop_back();
        kvl_msg(dest::question, 212, 0, msgs::holds_own, {name, when});
    } else {
        kvl_msg(dest::question, 213, 2, msgs::holds_foreign, {name});
    }
    return c.code;
}

std::int32_t kvlGetVolExp(std::span<const std::uint8_t> rec) {
    if (rec.size() < sod::kSize) return 0;
    std::int32_t version = sod::version.get(rec.data());
    std::int32_t retention = sod::retention_days.get(rec.data());
    std::int32_t start = sod::start_time.get(rec.data());
    std::string_view pool = sod::pool.get(rec.data());
    // The volume record decides when the dump names a pool and the database is open. Otherwise
    // start plus retention counts: start 1,000,000 with 7 days gives 1,604,800.
    if (version >= 2 && !pool.empty() && dump::database_open()) return dump::volume_expiry(pool, sod::volume.get(rec.data()));
    return static_cast<std::int32_t>(static_cast<std::int64_t>(retention) * 86400 + start);
}

// A failed clock counts as not expired. The 0 and -1 that kvlGetVolExp can return both fall on day
// 0 and would pass as expired, so a caller has to sort them out first.
int kvlIsVolExp(std::int32_t t) {
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return 0;
    return static_cast<std::int64_t>(t) / 86400 <= static_cast<std::int64_t>(now) / 86400 ? 1 : 0;
}

}  // namespace qor::volstart

using namespace qor;
using namespace qor::volstart;

// Does nothing without both segments, or when the tape copy word is other than -1.
void sod_block(int mode) {
    if (!sm1 || !this_process->sm2 || v::tape_copy_word.get(sm1) != -1) return;
    const bool want_index = v::index_flag.get(sm1) == 1 || v::report_position.get(sm1) == 1;
    if (sm1f::tape_format.get(sm1) == fmt_native) {
        auto rec = make_sod(sm1, bs::volume_index.get(this_process->sm2), now32());
        if (mode == 1) {
            // The writer counts the record's bytes as it writes them: the
            // stream position the index places files by starts at 0.
            int len = static_cast<int>(rec.size());
            put_some(rec.data(), len);
            if (want_index) {
                // The index gets a copy that differs only in its type word, 63 instead of 1; the
                // record sent to the stream keeps its own type.
                auto copy = rec;
                sod::type.set(copy.data(), sod::kIndexType);
                if (!addindex(-1, copy.data(), static_cast<int>(copy.size()), -1.0))
                    kvl_text(dest::held_notice, 214, 1, "the start-of-dump index entry was refused");
            }
        }
        // Reached in both modes. Just the 156-byte base is copied, so a key record does not go
        // into the mounted volume header.
        std::memcpy(sm1 + sm1f::mounted_volume_header, rec.data(), sod::kSize);
        return;
    }
    if (mode == 1 && sm1f::tape_format.get(sm1) == fmt_aosvs) {
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::uint8_t d[16];
        // Eight big-endian halfwords: the leading 14 and 15 are what classify looks for, then the
        // local time. Months are raised to 1-12, while the year stays counted from 1900, so 2024
        // is stored as 124.
        const int vals[8] = {14, 15, tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_year};
        for (int i = 0; i < 8; ++i) layout::put_be16(d + 2 * i, static_cast<std::uint16_t>(vals[i]));
        int len = 16;
        put_some(d, len);
    }
    // Formats other than the native one have no start-of-dump record in the stream, so the index
    // alone receives one, with pool, volume and key left zero.
    if (mode == 1 && want_index) {
        std::array<std::uint8_t, sod::kSize> r{};
        sod::type.set(r.data(), sod::kIndexType);
        sod::length.set(r.data(), sod::kLength);
        sod::version.set(r.data(), sod::kVersion);
        sod::retention_days.set(r.data(), v::retention_days.get(sm1));
        sod::start_time.set(r.data(), now32());
        if (!addindex(-1, r.data(), static_cast<int>(r.size()), -1.0))
            kvl_text(dest::held_notice, 214, 1, "the start-of-dump index entry was refused");
    }
}

// Also returns 0 when the guard skips the write, so 0 does not prove that a block reached the
// device.
int sot_block(int fd) {
    if (!sm1 || !this_process->sm2 || v::tape_copy_word.get(sm1) != -1) return 0;
    int bsz = v::tape_block.get(sm1);
    if (sm1f::tape_format.get(sm1) == fmt_native) {
        auto b = make_sot(sm1, bs::drive.get(this_process->sm2), bs::volume_seq.get(this_process->sm2),
                          bs::volume_index.get(this_process->sm2), bsz);
        ssize_t w = dev::dev_write(fd, b.data(), static_cast<std::size_t>(bsz));
        if (w < 0) return -1;
        // Remembered after the write succeeded, so a failed write leaves neither a list entry nor
        // a raised block number.
        remember_volume(b);
        bs::block_number.set(this_process->sm2, bs::block_number.get(this_process->sm2) + 1);
        return 0;
    }
    // Other formats have no place for a start block: zeros are written to try the volume, then it
    // is rewound so the dump starts at its beginning. The block is neither counted nor remembered.
    std::vector<std::uint8_t> zero(static_cast<std::size_t>(bsz > 0 ? bsz : 512));
    if (dev::dev_write(fd, zero.data(), zero.size()) < 0) return -1;
    (void)dump::kvlrewind(fd, v::device_type.get(sm1));
    return 0;
}
