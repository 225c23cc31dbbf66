/*
 * Brings a restore's tape to the dump it wants and judges a newly mounted volume by its first
 * block. tpe_fle_pos drives the search: it calls nxtdumpfile, which spaces over tape files and has
 * check_dump read and judge a block of each. The result codes travel back up that chain, while the
 * counts of files and dumps stay with the callers, so a scan keeps no state here between calls.
 * Spacing and rewinding go through tape_op, which sets the busy mark and preserves errno. The
 * other functions interpret device names, volume headers and operator answers.
 */
#include "mtload/volume.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mtio.h>
#include <unistd.h>
#include <vector>

#include "common/catalog.h"
#include "common/device.h"
#include "common/layout.h"
#include "common/runctl.h"

namespace qor::restore::vol {

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

int tape_op(int fd, short op, int count, const TapeCtl& ctl) {
    ctl.busy(true);
    int rc;
    do {
        rc = dev::dev_mtop(fd, op, count);
    } while (rc < 0 && retry_interrupted());
    // The busy callback may itself change errno, so the tape call's value is put aside and
    // restored for the caller.
    int e = errno;
    ctl.busy(false);
    errno = e;
    return rc < 0 ? -1 : 0;
}

}  // namespace

int classify(std::string_view path, int current, std::int32_t& devtype) {
    // This prefix has to be tested first: "/dev/rfd0" also begins with "/dev/" and would otherwise
    // return 1 without setting devtype.
    if (starts(path, "/dev/rfd")) {
        devtype = devtype_floppy;
        return 1;
    }
    if (starts(path, "/dev/")) return 1;
    return current == -1 ? 0 : current;
}

int nxt_n_file(int fd, int n, const TapeCtl& ctl) { return tape_op(fd, MTFSF, n, ctl); }

int forward_records(int fd, int n, const TapeCtl& ctl) { return n > 0 ? tape_op(fd, MTFSR, n, ctl) : 0; }

std::int64_t pass_blocks(int fd, std::int32_t n, std::int64_t block, std::size_t record_max, bool fixed,
                         Passed& passed, const TapeCtl& ctl) {
    if (n <= 0) return 0;
    if (fixed || block <= 0) {
        if (forward_records(fd, n, ctl) != 0) return -1;
        passed.records += n;
        return 0;
    }
    std::vector<std::uint8_t> rec(std::max(record_max, static_cast<std::size_t>(block)));
    std::int64_t blocks = 0, last = 0;
    for (;;) {
        const ssize_t r = dev::dev_read(fd, rec.data(), rec.size());
        // A read of 0 bytes, as at a file mark, fails just like an error: the wanted block was not
        // reached.
        if (r <= 0) return -1;
        ++passed.records;
        passed.bytes += r;
        // Rounded up, so a partly filled block counts as a whole one: with 1024-byte blocks, 4096
        // bytes make 4 and 4100 make 5.
        const std::int64_t k = std::max<std::int64_t>(1, (r + block - 1) / block);
        // The wanted block is in this record, so the tape is backed over it for the caller to read
        // again. With n 10 and 4 blocks of 1024 bytes a record, 8 are passed by the third read and
        // the result is 2 * 1024 = 2048. passed.bytes keeps this record, since it was read.
        if (blocks + k > n) {
            if (dev::dev_mtop(fd, MTBSR, 1) != 0) return -1;
            --passed.records;
            return (n - blocks) * block;
        }
        blocks += k;
        if (k == last) {
            // Rounding down stops the jump short of the wanted record. With n 100 and 4 blocks a
            // record, two reads pass 8 and 92 / 4 = 23 records are spaced over.
            const std::int64_t jump = (n - blocks) / k;
            if (jump > 0 && forward_records(fd, static_cast<int>(jump), ctl) == 0) {
                passed.records += jump;
                blocks += jump * k;
            }
        }
        last = k;
    }
}

int kvlrewind(int fd, bool tape, const TapeCtl& ctl) {
    if (!tape) return dev::dev_lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0;
    return tape_op(fd, MTREW, 1, ctl);
}

// The sign of k selects what is sought: zero or more means dump k, negative means the index copy
// of dump -k - 1, so -1 belongs to dump 0 and -3 to dump 2.
int check_dump(int fd, int k, const DumpQuery& q) {
    std::vector<std::uint8_t> block(static_cast<std::size_t>(q.block_size > 0 ? q.block_size : 32768));
    ssize_t n = dev::dev_read(fd, block.data(), block.size());
    if (n <= 0) return -1;
    std::size_t start = 0;
    auto word = [&](std::size_t at) -> std::int32_t {
        // A word beyond the bytes read counts as 0, which is none of the types tested below.
        return start + at + 4 <= static_cast<std::size_t>(n) ? layout::get_bei32(block.data() + start + at) : 0;
    };
    std::int32_t type = word(0);
    if (type == 62 && k < 0) {
        // Taking the length as unsigned and adding in 64 bits keeps a huge value from turning
        // negative. A length of 100 moves start to 108, and later offsets, the name's 92 included,
        // count from there.
        std::int64_t skip = 8 + static_cast<std::int64_t>(static_cast<std::uint32_t>(word(4)));
        if (skip >= n) return 1;
        start = static_cast<std::size_t>(skip);
        type = word(0);
    }
    if (type == 14) return -2;
    if (type != 1 && type != 10 && type != 63) return 1;
    auto name_matches = [&] {
        const std::size_t at = start + 92;
        if (at >= static_cast<std::size_t>(n)) return false;
        std::string_view rest(reinterpret_cast<const char*>(block.data() + at),
                              std::min<std::size_t>(32, static_cast<std::size_t>(n) - at));
        return rest.substr(0, rest.find('\0')) == q.name;
    };
    if ((type == 1 || type == 10) && k >= 0) {
        if (!q.name.empty()) return name_matches() ? 0 : 2;
        return q.identifier == 0 || q.identifier == k ? 0 : 2;
    }
    if (type == 63 && k < 0) {
        // A mismatch is -1 here, not 2, so a wrong index copy ends the search instead of moving it
        // on.
        if (!q.name.empty()) return name_matches() ? 0 : -1;
        return q.identifier == 0 || q.identifier == -k - 1 ? 0 : -1;
    }
    return 1;
}

int nxtdumpfile(int fd, int k, int& count, const DumpQuery& q, const TapeCtl& ctl) {
    int r;
    // Dump 0 is judged where the tape stands. For the others a file mark is passed first, because
    // the previous check left the tape inside the file it read; count rises even for files that
    // are skipped.
    if (k == 0) {
        r = check_dump(fd, 0, q);
    } else {
        do {
            if (nxt_n_file(fd, 1, ctl) != 0) return -1;
            ++count;
            r = check_dump(fd, k, q);
        } while (r == 1);
    }
    return r == 2 ? 1 : r;
}

int tpe_fle_pos(int fd, int n, bool no_rewind, DumpQuery& q, const TapeCtl& ctl) {
    if (!no_rewind && kvlrewind(fd, true, ctl) != 0) return -1;
    if (n == 0) return 0;
    if (n > 0) {
        if (ctl.stop_requested()) return -1;
        return nxt_n_file(fd, n, ctl) == 0 ? n : -1;
    }
    int count = 0, k = 0, r;
    while ((r = nxtdumpfile(fd, k, count, q, ctl)) == 1) ++k;
    if (r == -2) {
        // The identifier then counts from the next volume's first dump: 5 with 3 dumps passed here
        // becomes 2.
        if (q.identifier >= 1) q.identifier -= k;
        return -2;
    }
    if (r != 0) return -1;
    int count2 = count;
    if (q.ontape) {
        // The index copy of dump k follows the dump itself.
        if (nxtdumpfile(fd, -(k + 1), count2, q, ctl) != 0) return -1;
    }
    // The scan has read the dump's first block: back to the start of its
    // tape file (a rewind when that is the first), so that nothing of it is
    // passed over.
    int target = count2 != 0 ? count2 : count;
    // The target is never negative, so this inner call only rewinds and spaces, and does not scan
    // again.
    if (tpe_fle_pos(fd, target, false, q, ctl) < 0) return -1;
    // With the index on tape, the tape now stands at the index copy, yet the dump's own file count
    // is returned: 2 for a dump at file 2 with its index at file 3.
    return count;
}

VolumeCheck check_native_volume(std::span<const std::uint8_t> block, std::int32_t index, std::int32_t stream,
                                std::int32_t block_size) {
    VolumeCheck c;
    auto word = [&](std::size_t at) -> std::uint32_t {
        return at + 4 <= block.size() ? layout::get_be32(block.data() + at) : 0;
    };
    const std::uint32_t type = word(0), length = word(4), version = word(8), reel = word(16);
    // The reel word holds the stream in its upper half and the volume in its lower: 0x00020003 is
    // stream 2, volume 3.
    const std::int32_t low = static_cast<std::int32_t>(reel & 0xFFFF), high = static_cast<std::int32_t>(reel >> 16);
    if (type == 1 && low == index + 1 && high == stream) {
        c.accepted = c.rewind = true;
        return c;
    }
    // Start-of-tape blocks of record versions 3 and below count a stream's
    // volumes from 1 and do not name the stream; later ones count from 0.
    const bool counts_from_one = type == 10 && version <= 3;
    // The block_size test keeps the subtraction from going negative. For index 0, a version 3
    // block must carry volume 2, a later one volume 1 and the right stream.
    if (type == 10 && block_size >= 8 && length == static_cast<std::uint32_t>(block_size - 8) &&
        (counts_from_one ? low == index + 2 : low == index + 1 && high == stream)) {
        c.accepted = true;
        return c;
    }
    // Both numbers as the operator counts volumes, from 1.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d -- %d\a", stream, index + 2);
    c.expected = buf;
    std::snprintf(buf, sizeof buf, "%d -- %d", high, counts_from_one ? low : low + 1);
    c.found = buf;
    return c;
}

Mount split_mount(std::string_view answer) {
    Mount m;
    auto colon = answer.find(':');
    m.path = std::string(answer.substr(0, colon));
    if (colon != std::string_view::npos) {
        std::int32_t v = 0;
        for (char ch : answer.substr(colon + 1)) {
            if (ch < '0' || ch > '9') break;
            v = v * 10 + (ch - '0');
            // Stopping here keeps the next multiplication from overflowing; "path:12x" gives 12,
            // and a colon without digits gives 0.
            if (v > 1000000) break;
        }
        m.tape_file = v;
    }
    return m;
}

bool answer_is(std::string_view word, std::string_view catalogue_word) noexcept {
    return !word.empty() && word.size() <= catalogue_word.size() && catalogue_word.substr(0, word.size()) == word;
}

bool answer_is_word(std::string_view word, int number) {
    std::string text = msgretrievemessage(msg, number, nullptr, msgargs);
    std::string up(word);
    // Both sides are raised to upper case, because answer_is compares exactly.
    for (auto* v : {&up, &text})
        for (auto& c : *v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return answer_is(up, text);
}

}  // namespace qor::restore::vol
