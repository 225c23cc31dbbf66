/*
 * Reads and writes help topics in a single file through an index held in memory and a small cache.
 * hlpinit has to run first, since it opens hlpfd and loads hlpindex, on which the other calls
 * rely. A read looks in the cache, then follows the index to the record's offset and decodes it;
 * if that fails, catalogue texts stand in, so readers get a record in either case. A write merges
 * the new parts into the present record, appends the result at the file's end and then moves the
 * index entry. The superseded bytes stay in the file until hlpcompress copies the live records to
 * a new one.
 */
#include "char/widgets/helpfile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/fileio.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/safefile.h"

int edithelp = 0;
int hlpfd = -1;

namespace {

using qor::layout::get_be16;
using qor::layout::get_bei32;
using qor::layout::put_be16;
using qor::layout::put_bei32;

constexpr int kHeader = 6;
constexpr int kRefSize = 6;
// The header keeps both title lengths and the reference count as signed bytes, so 127 is the
// largest each can hold.
constexpr int kMaxTitle = 127;  // with its zero byte
constexpr int kMaxRefs = 127;
constexpr int kCacheSlots = 5;
// Lies outside the topic numbers 0 to 4095, so a slot carrying it does not match any real topic.
constexpr int kFilling = -1000;
constexpr int kNoTopicTitle = 341, kNoTopicText = 17;

std::array<std::int32_t, kHelpTopics> hlpindex{};

struct CacheSlot {
    int topic = kFilling;
    HelpRecord record;
};
std::array<CacheSlot, kCacheSlots> helpcache;
int numhelpinmem = 0;
// Starting at the last slot makes the slot after it slot 0.
int lasthelpinmem = kCacheSlots - 1;

void empty_index() { hlpindex.fill(-1); }

void decode_index(const std::uint8_t* bytes) {
    for (int t = 0; t < kHelpTopics; ++t) hlpindex[static_cast<std::size_t>(t)] = get_bei32(bytes + 4 * t);
}

std::array<std::uint8_t, kHelpIndexSize> encode_index(const std::array<std::int32_t, kHelpTopics>& index) {
    std::array<std::uint8_t, kHelpIndexSize> bytes{};
    for (int t = 0; t < kHelpTopics; ++t) put_bei32(bytes.data() + 4 * t, index[static_cast<std::size_t>(t)]);
    return bytes;
}

// Has to run whenever the file or index is replaced, since cached records are found by topic
// number alone and would otherwise outlive the data they came from.
void empty_cache() {
    for (auto& s : helpcache) s = CacheSlot{};
    numhelpinmem = 0;
    lasthelpinmem = kCacheSlots - 1;
}

std::string fit(const std::string& s, int with_zero) {
    return s.substr(0, std::min(s.size(), static_cast<std::size_t>(with_zero - 1)));
}

// Call this only after header_sane: a negative length would turn into a huge size_t. Lengths 5 and
// 10, two references and a text of 100 bytes give 6 + 5 + 10 + 12 + 100 = 133.
std::size_t record_size(const std::uint8_t* header) {
    return kHeader + static_cast<std::size_t>(static_cast<std::int8_t>(header[0])) +
           static_cast<std::size_t>(static_cast<std::int8_t>(header[1])) +
           kRefSize * static_cast<std::size_t>(static_cast<std::int8_t>(header[2])) +
           static_cast<std::size_t>(static_cast<std::int16_t>(get_be16(header + 4)));
}

// The two titles and the text each hold at least their zero byte, so a length of 0 is as
// impossible as a negative one; having no references is allowed.
bool header_sane(const std::uint8_t* header) {
    return static_cast<std::int8_t>(header[0]) >= 1 && static_cast<std::int8_t>(header[1]) >= 1 &&
           static_cast<std::int8_t>(header[2]) >= 0 && static_cast<std::int16_t>(get_be16(header + 4)) >= 1;
}

// The whole record of a topic as the file holds it, or nothing.
std::optional<std::vector<std::uint8_t>> read_record_bytes(int fd, std::int32_t offset) {
    std::uint8_t header[kHeader];
    // The header is read alone first, because only its lengths tell how much to read. An offset
    // below 0 is refused here, which also covers damaged index values other than -1.
    if (fd < 0 || offset < 0 || pread_full(fd, header, kHeader, offset) != kHeader || !header_sane(header))
        return std::nullopt;
    std::vector<std::uint8_t> bytes(record_size(header));
    if (pread_full(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return bytes;
}

HelpRecord placeholder() {
    HelpRecord r;
    r.short_title = widget_text(kNoTopicTitle, nullptr, nullptr);
    r.long_title = r.text = widget_text(kNoTopicText, nullptr, nullptr);
    return r;
}

// The range test comes first because topic numbers from callers index the array directly.
bool has_record(int topic) { return topic >= 0 && topic < kHelpTopics && hlpindex[static_cast<std::size_t>(topic)] != -1; }

// The topic through the cache: its record, or the placeholder when it has
// none or it cannot be read.
const HelpRecord& hlpreadall(int topic) {
    for (int i = 0; i < numhelpinmem; ++i) {
        if (helpcache[static_cast<std::size_t>(i)].topic == topic) {
            // A hit also counts as the last use, and the next replacement takes the slot after it,
            // so the record just read is not the first to go.
            lasthelpinmem = i;
            return helpcache[static_cast<std::size_t>(i)].record;
        }
    }
    // Empty slots are used up first; then the slot after the last one used is overwritten. After a
    // hit in slot 2 the next miss replaces slot 3, and after slot 4 it wraps to slot 0.
    const int slot = numhelpinmem < kCacheSlots ? numhelpinmem++ : (lasthelpinmem + 1) % kCacheSlots;
    CacheSlot& s = helpcache[static_cast<std::size_t>(slot)];
    // The slot matches no topic until its new record is complete, so an exception on the way
    // cannot leave it answering for the old topic with half-changed content.
    s.topic = kFilling;
    std::optional<HelpRecord> record;
    if (has_record(topic)) {
        if (auto bytes = read_record_bytes(hlpfd, hlpindex[static_cast<std::size_t>(topic)]))
            record = decode_help_record(*bytes);
    }
    s.record = record ? std::move(*record) : placeholder();
    s.topic = topic;
    lasthelpinmem = slot;
    // The reference points into the cache and a later miss may overwrite it, so callers copy what
    // they need at once.
    return s.record;
}

// Only a topic already in the cache is updated; any other is read from the file when next asked
// for.
void remember(int topic, const HelpRecord& r) {
    for (int i = 0; i < numhelpinmem; ++i) {
        if (helpcache[static_cast<std::size_t>(i)].topic == topic) {
            helpcache[static_cast<std::size_t>(i)].record = r;
            return;
        }
    }
}

// Writes the whole index at the file's start.
bool write_index(int fd, const std::array<std::int32_t, kHelpTopics>& index) {
    const auto bytes = encode_index(index);
    return pwrite_full(fd, bytes.data(), bytes.size(), 0) == kHelpIndexSize;
}

std::string help_path(const char* name) { return kvlDirPath(name); }

// Makes a directory entry change durable.
void sync_directory() {
    if (int fd = kvlopen(kvlDir, O_RDONLY | O_DIRECTORY); fd >= 0) {
        (void)fsync(fd);
        (void)close(fd);
    }
}

}  // namespace

std::vector<std::uint8_t> encode_help_record(const HelpRecord& r) {
    // Cutting comes before the header is filled in, so the stored lengths, zero byte included, fit
    // their fields: at most 127 for a title and 32767 for the text.
    const std::string st = fit(r.short_title, kMaxTitle), lt = fit(r.long_title, kMaxTitle),
                      text = fit(r.text, kHelpMaxText);
    const int nrefs = std::min(static_cast<int>(r.refs.size()), kMaxRefs);
    std::vector<std::uint8_t> out(kHeader);
    out[0] = static_cast<std::uint8_t>(st.size() + 1);
    out[1] = static_cast<std::uint8_t>(lt.size() + 1);
    out[2] = static_cast<std::uint8_t>(nrefs);
    out[3] = 0;
    put_be16(out.data() + 4, static_cast<std::uint16_t>(text.size() + 1));
    auto append_text = [&out](const std::string& s) {
        out.insert(out.end(), s.begin(), s.end());
        out.push_back(0);
    };
    append_text(st);
    append_text(lt);
    for (int i = 0; i < nrefs; ++i) {
        const HelpRef& ref = r.refs[static_cast<std::size_t>(i)];
        std::uint8_t b[kRefSize];
        put_be16(b, static_cast<std::uint16_t>(ref.offset));
        put_be16(b + 2, static_cast<std::uint16_t>(ref.length));
        put_be16(b + 4, ref.target);
        out.insert(out.end(), b, b + kRefSize);
    }
    append_text(text);
    return out;
}

std::optional<HelpRecord> decode_help_record(std::span<const std::uint8_t> bytes) {
    // The header's own size is checked before its lengths are read, and the lengths before they
    // are added up; the order keeps each read inside the span. Bytes after the record are ignored.
    if (bytes.size() < static_cast<std::size_t>(kHeader) || !header_sane(bytes.data())) return std::nullopt;
    if (bytes.size() < record_size(bytes.data())) return std::nullopt;
    const auto sl = static_cast<std::size_t>(static_cast<std::int8_t>(bytes[0]));
    const auto ll = static_cast<std::size_t>(static_cast<std::int8_t>(bytes[1]));
    const int nrefs = static_cast<std::int8_t>(bytes[2]);
    const auto tl = static_cast<std::size_t>(static_cast<std::int16_t>(get_be16(bytes.data() + 4)));
    auto text_at = [&bytes](std::size_t at, std::size_t len) {
        const auto* p = reinterpret_cast<const char*>(bytes.data() + at);
        // The stored length includes the zero byte, so the string ends at the first zero, or at
        // the full length when there is none.
        return std::string(p, strnlen(p, len));
    };
    HelpRecord r;
    std::size_t at = kHeader;
    r.short_title = text_at(at, sl);
    at += sl;
    r.long_title = text_at(at, ll);
    at += ll;
    for (int i = 0; i < nrefs; ++i, at += kRefSize) {
        HelpRef ref;
        ref.offset = static_cast<std::int16_t>(get_be16(bytes.data() + at));
        ref.length = static_cast<std::int16_t>(get_be16(bytes.data() + at + 2));
        ref.target = get_be16(bytes.data() + at + 4);
        r.refs.push_back(ref);
    }
    r.text = text_at(at, tl);
    return r;
}

void hlpclose() {
    if (hlpfd >= 0) (void)close(hlpfd);
    hlpfd = -1;
    empty_cache();
}

void hlpinit() {
    hlpclose();
    empty_index();
    const std::string path = help_path("help");
    std::array<std::uint8_t, kHelpIndexSize> bytes{};
    if (edithelp) {
        // Editing opens the file for both reading and writing, because hlpputhelp reads the
        // topic's present record before it appends the new one.
        hlpfd = kvlopen(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kHelpFileMode);
        if (hlpfd < 0) {
            std::fputs("unable to open or create help file, edithelp off\n", stdout);
            std::fflush(stdout);
            // With edithelp off, hlpputhelp refuses every write with EBADF, while reading goes on
            // with placeholders.
            edithelp = 0;
        } else if (pread_full(hlpfd, bytes.data(), bytes.size(), 0) == kHelpIndexSize) {
            // This also serves a file that holds an index and no records: every topic in it is
            // then -1.
            decode_index(bytes.data());
        } else if (!write_index(hlpfd, hlpindex) || fdatasync(hlpfd) != 0) {
            std::fputs("unable to open or create help file, edithelp off\n", stdout);
            std::fflush(stdout);
            edithelp = 0;
        }
    } else {
        hlpfd = kvlopen(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (hlpfd >= 0 && pread_full(hlpfd, bytes.data(), bytes.size(), 0) == kHelpIndexSize)
            decode_index(bytes.data());
    }
    empty_cache();
}

bool hlphasrecord(int topic) { return has_record(topic); }

std::string hlpreadshorttitle(int topic) { return hlpreadall(topic).short_title; }
std::string hlpreadlongtitle(int topic) { return hlpreadall(topic).long_title; }
std::string hlpreadtext(int topic) { return hlpreadall(topic).text; }
int hlpreadnumentries(int topic) { return static_cast<int>(hlpreadall(topic).refs.size()); }
std::vector<HelpRef> hlpreadentries(int topic) { return hlpreadall(topic).refs; }

int hlpputhelp(int topic, const char* short_title, const char* long_title, int nrefs, const HelpRef* refs,
               const char* text) {
    if (topic == -1) {
        // The loop stops at the first free number because topic is then no longer -1. With 1001
        // and 1002 in use, the new topic becomes 1003.
        for (int t = kHelpFirstNewTopic; t < kHelpTopics && topic == -1; ++t)
            if (!has_record(t)) topic = t;
        if (topic == -1) {
            errno = ENOSPC;
            return -1;
        }
    }
    if (topic < 0 || topic >= kHelpTopics || hlpfd < 0 || !edithelp) {
        errno = topic < 0 || topic >= kHelpTopics ? EINVAL : EBADF;
        return -1;
    }
    // A topic without a record starts from the placeholder, so parts the caller leaves out are
    // stored with the placeholder's texts.
    HelpRecord r = hlpreadall(topic);
    if (short_title) r.short_title = short_title;
    if (long_title) r.long_title = long_title;
    // A count of 0 or more replaces the whole list, and a null pointer with such a count empties
    // it.
    if (nrefs >= 0) r.refs.assign(refs, refs + (refs ? nrefs : 0));
    if (text) r.text = text;
    const auto bytes = encode_help_record(r);
    const off_t end = kvllseek(hlpfd, 0, SEEK_END);
    // Offsets are stored as 32-bit signed numbers, so the record must also end within that range.
    // The lower bound keeps a record from landing inside the index; the first one in a fresh file
    // goes to 16384.
    if (end < kHelpIndexSize || end > INT32_MAX - static_cast<off_t>(bytes.size())) {
        errno = end < 0 ? errno : EFBIG;
        return -1;
    }
    // The record is on disk before the index points at it.
    if (pwrite_full(hlpfd, bytes.data(), bytes.size(), end) != static_cast<ssize_t>(bytes.size()) ||
        fdatasync(hlpfd) != 0)
        return -1;
    // The change is made in a copy, so a failed write leaves the index in memory as it was and the
    // topic still reads as before.
    auto index = hlpindex;
    index[static_cast<std::size_t>(topic)] = static_cast<std::int32_t>(end);
    if (!write_index(hlpfd, index) || fdatasync(hlpfd) != 0) return -1;
    hlpindex = index;
    // The cache receives the record decoded from the written bytes, so texts that were cut read
    // the same now as after a restart.
    if (auto decoded = decode_help_record(bytes)) remember(topic, *decoded);
    return topic;
}

// Each topic not in the cache costs a read from the file, and the search pushes the cached records
// out as it goes.
int hlpgetcb(const std::string& short_title) {
    for (int t = 0; t < kHelpTopics; ++t)
        if (has_record(t) && hlpreadshorttitle(t) == short_title) return t;
    return -1;
}

int hlpcompress() {
    const std::string help = help_path("help"), fresh = help_path("newhelp"), old = help_path("oldhelp");
    const int out = qor::excl_create(fresh.c_str(), O_RDWR | O_CLOEXEC, kHelpFileMode);
    if (out < 0) return errno;
    // The caller passes errno in before close and unlink can change it. A short write may leave
    // errno at 0, which would look like success, so EIO takes its place.
    auto fail = [&](int error) {
        (void)close(out);
        (void)unlink(fresh.c_str());
        return error ? error : EIO;
    };
    std::array<std::int32_t, kHelpTopics> index{};
    // An index of -1 entries is written first to fill its place; the real one follows when all
    // offsets are known. Live records of 100 and 60 bytes then start at 16384 and 16484.
    index.fill(-1);
    if (!write_index(out, index)) return fail(errno);
    off_t at = kHelpIndexSize;
    for (int t = 0; t < kHelpTopics; ++t) {
        if (!has_record(t)) continue;
        auto bytes = read_record_bytes(hlpfd, hlpindex[static_cast<std::size_t>(t)]);
        if (!bytes) continue;  // unreadable: the topic is dropped
        if (pwrite_full(out, bytes->data(), bytes->size(), at) != static_cast<ssize_t>(bytes->size()))
            return fail(errno);
        index[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(at);
        at += static_cast<off_t>(bytes->size());
    }
    if (!write_index(out, index) || fsync(out) != 0) return fail(errno);
    // fail() is not used here, because it would close the descriptor a second time.
    if (close(out) != 0) {
        (void)unlink(fresh.c_str());
        return errno ? errno : EIO;
    }
    // The old file stays under its own name as oldhelp and `help` always
    // names a whole file: the old one until the rename replaces it.
    (void)unlink(old.c_str());
    if (link(help.c_str(), old.c_str()) != 0 && errno != ENOENT) {
        if (rename(help.c_str(), old.c_str()) != 0) {
            const int error = errno;
            (void)unlink(fresh.c_str());
            return error;
        }
    }
    if (rename(fresh.c_str(), help.c_str()) != 0) {
        const int error = errno;
        (void)unlink(fresh.c_str());
        return error;
    }
    sync_directory();
    // hlpfd still refers to the replaced file and the offsets in memory belong to it, so both are
    // loaded afresh.
    hlpinit();
    return 0;
}
