/*
 * Turns the main segment and the drives' buffer segments into two views of a run's progress, a
 * fixed binary block and a text of catalogue messages. Both builders take their totals from
 * sum_drive_statistics and their waiting time from current_volume_wait, and only read the
 * segments. getstatbuf and getbstatbuf gather this process's segment addresses and the current
 * time and hand them to the builders.
 */
#include "mtdump/statusblock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/bufseg.h"
#include "common/numbers.h"
#include "common/statsrv.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/sm1_volume.h"

namespace qor::dump {
namespace {

namespace f1 = qor::sm1f;
namespace bs = qor::bufseg;
using I32 = layout::Field<std::int32_t>;
using F64 = layout::Field<double>;

// Statistics words of a drive's buffer segment.
constexpr I32 d_directories{572}, d_looked_at{576}, d_dirs_skipped{580}, d_files_skipped{584};
constexpr F64 d_bytes_read{588};
constexpr I32 d_description_bytes{628}, d_looked_at2{632};
constexpr I32 stats_start{44852};
constexpr std::size_t kMaxDrives = 32;

// The clamp keeps a count from the segment within the 32-entry arrays used here: 40 gives 32 and
// -3 gives 0.
int drive_count(const std::uint8_t* sm1) { return std::clamp(f1::drives.get(sm1), 0, static_cast<int>(kMaxDrives)); }

// Byte totals are summed as doubles because they can outgrow 32 bits; each is stored as two words,
// so both must be written together.
void put_split(I32 high, I32 low, std::uint8_t* block, double value) {
    std::int32_t h = 0, l = 0;
    fp_to_hl(value, h, l);
    high.set(block, h);
    low.set(block, l);
}

std::int32_t current_volume_wait(const std::uint8_t* sm1, std::time_t now) {
    std::int32_t wait = f1::volume_wait_total.get(sm1);
    const std::int32_t since = f1::volume_wait_start.get(sm1);
    // A wait still running is added to the finished ones: total 100, start 1000 and now 1030 give
    // 130. The state is tested too, because the start word stays set after a wait ends.
    if (f1::run_state.get(sm1) != 0 && since > 0 && now >= since) wait += static_cast<std::int32_t>(now - since);
    return wait;
}

}  // namespace

RunTotals sum_drive_statistics(const std::uint8_t* sm1, std::span<const std::uint8_t* const> sm2) {
    RunTotals t;
    // A serial run counts segment 0 alone however many drives it has, so totals are not added up
    // over premounted units. The loop also stops at the end of a shorter span.
    const std::size_t n = f1::parallel.get(sm1) != 0 ? static_cast<std::size_t>(drive_count(sm1)) : 1;
    for (std::size_t s = 0; s < std::min(n, sm2.size()); ++s) {
        const std::uint8_t* seg = sm2[s];
        if (!seg) continue;
        t.directories += d_directories.get(seg);
        t.looked_at += d_looked_at.get(seg);
        t.dirs_skipped += d_dirs_skipped.get(seg);
        t.files_skipped += d_files_skipped.get(seg);
        t.bytes_read += d_bytes_read.get(seg);
        t.bytes_saved += bs::bytes_saved.get(seg);
        t.bytes_written += bs::stream_position.get(seg);
        t.description_bytes += d_description_bytes.get(seg);
        t.looked_at2 += d_looked_at2.get(seg);
        t.framing_bytes += bs::framing_bytes.get(seg);
    }
    return t;
}

void make_status_block(const std::uint8_t* sm1, std::span<const std::uint8_t* const> sm2, std::time_t now,
                       std::span<std::uint8_t, bstat::kSize> block) {
    std::uint8_t* b = block.data();
    // Clearing first gives zero to the fields skipped below, such as the volume number of a disk
    // dump or the bytes written under nowrite.
    std::memset(b, 0, block.size());
    const RunTotals t = sum_drive_statistics(sm1, sm2);
    // The volume in use is the first drive's volume sequence number, not
    // its entry in a volume list (-1 for a run without one).
    const std::uint8_t* first = sm2.empty() ? nullptr : sm2[0];
    const std::int32_t state = f1::run_state.get(sm1);
    b[bstat::run_state] = static_cast<std::uint8_t>(state & 0xff);
    if (first) {
        if (f1::tape_device.get(sm1) == 1) {
            // The sequence number counts from zero, so sequence 2 is shown as volume 3.
            bstat::volume.set(b, bs::volume_seq.get(first) + 1);
            bstat::tape_file.set(b, bs::tape_file.get(first));
        }
        bstat::block.set(b, bs::block_number.get(first));
    }
    bstat::current_file.set(b, f1::current_path.get(sm1));
    bstat::looked_at2.set(b, t.looked_at2);
    bstat::directories.set(b, t.directories);
    bstat::looked_at.set(b, t.looked_at);
    put_split(bstat::read_millions, bstat::read_rest, b, t.bytes_read);
    if (f1::nowrite.get(sm1) == 0) put_split(bstat::written_millions, bstat::written_rest, b, t.bytes_written);
    bstat::description_bytes.set(b, t.description_bytes);
    bstat::framing_bytes.set(b, t.framing_bytes);
    bstat::volume_wait.set(b, current_volume_wait(sm1, now));
    const std::int32_t start = stats_start.get(sm1);
    // A start time that is unset, or later than `now` after a clock change, gives 0 rather than a
    // negative or huge figure.
    bstat::elapsed.set(b, start > 0 && now >= start ? static_cast<std::int32_t>(now - start) : 0);
    put_split(bstat::saved_millions, bstat::saved_rest, b, t.bytes_saved);

    const int drives = drive_count(sm1);
    bstat::drives.set(b, drives);
    const std::int32_t in_use = first ? bs::volume_seq.get(first) : 0;
    for (int i = 0; i < drives; ++i) {
        std::int32_t st = bstat::kDriveActive;
        // A serial run uses its units in order. With three drives and sequence 1 the states are
        // done, active, premounted; a parallel run shows them all active.
        if (f1::parallel.get(sm1) == 0) st = i < in_use ? bstat::kDriveDone : i == in_use ? bstat::kDriveActive : bstat::kDrivePremounted;
        bstat::drive_states.field(static_cast<std::size_t>(i), I32{0}).set(b, st);
    }
    bstat::request_text.set(b, f1::request_text.get(sm1));
}

std::string directory_part(std::string_view file) {
    // The cut to 255 characters comes before the search, so a slash beyond it is not seen.
    // "/usr/lib/x" gives "/usr/lib", while "/x" comes back whole.
    file = file.substr(0, 255);
    const std::size_t slash = file.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return std::string(file);
    return std::string(file.substr(0, slash));
}

std::string status_text(const std::uint8_t* sm1, std::span<const std::uint8_t* const> sm2, std::time_t now) {
    statsrv::TextLines out;
    out.add(90, {statsrv::ctime_text(now)});
    const RunTotals t = sum_drive_statistics(sm1, sm2);
    const std::uint8_t* first = sm2.empty() ? nullptr : sm2[0];
    const std::int32_t volume_seq = first ? bs::volume_seq.get(first) : 0;
    const std::int32_t block_no = first ? bs::block_number.get(first) : 0;
    if (f1::tape_device.get(sm1) == 1) {
        const std::int32_t file = first ? bs::tape_file.get(first) : 0;
        out.add(53, {std::to_string(volume_seq + 1), std::to_string(file), std::to_string(block_no)});
    } else {
        out.add(54, {std::to_string(block_no)});
    }
    const std::string current(f1::current_path.get(sm1));
    out.add(187, {directory_part(current)});
    out.add(188, {current});
    out.add(183, {std::to_string(t.looked_at2)});
    out.add(189, {std::to_string(t.looked_at)});
    const bool nowrite = f1::nowrite.get(sm1) != 0;
    // Under nowrite the written figure is shown as 0 and stays out of the rate below, whatever the
    // stream position says.
    const double written = nowrite ? 0 : t.bytes_written;
    out.add(57, {dtoa(t.bytes_read)});
    out.add(58, {dtoa(written)});
    const std::int32_t start = stats_start.get(sm1);
    const std::int64_t e = start > 0 && now >= start ? static_cast<std::int64_t>(now - start) : 0;
    if (e >= 1) {
        // The rate is floored per second and then shown per minute: 1000 bytes in 3 seconds give
        // 333, shown as 19980. Below one byte a second the line is left out.
        const double rate = std::floor((t.bytes_read + written) / static_cast<double>(e));
        if (rate > 0) out.add(59, {dtoa(rate * 60)});
    }
    out.add(184, {hms(current_volume_wait(sm1, now) * 100)});
    // hms gets hundredths of a second. The product is formed in 64 bits and capped at the largest
    // 32-bit value, so a very long run shows the cap instead of wrapping.
    out.add(60, {hms(static_cast<std::int32_t>(std::min<std::int64_t>(e * 100, 2147483647)))}, 3);
    out.add(185, {});
    // Both words are padded to the ten characters of "PREMOUNTED" to keep the device column
    // aligned.
    const char* active = f1::run_state.get(sm1) == 2 ? "MOUNT     " : "ACTIVE    ";
    const int drives = drive_count(sm1);
    if (f1::parallel.get(sm1) == 0) {
        out.add(186, {statsrv::col3(volume_seq + 1), active, first ? bs::device_name.get(first) : ""});
        // Units already used are not listed here, though the binary block marks them done. The
        // lower bound of 1 keeps the first unit from being listed twice when the sequence number
        // is -1.
        for (int i = std::max(volume_seq + 1, 1); i < drives; ++i)
            out.add(186, {statsrv::col3(i + 1), "PREMOUNTED", f1::unit_device(sm1, static_cast<std::size_t>(i))});
    } else {
        for (int i = 0; i < drives; ++i)
            out.add(186, {statsrv::col3(i + 1), active, f1::unit_device(sm1, static_cast<std::size_t>(i))});
    }
    return out.text();
}

std::string getstatbuf() {
    if (!::sm1) return {};
    const std::uint8_t* segs[kMaxDrives];
    // All 32 slots are passed on; sum_drive_statistics limits them to the drives that count and
    // skips null addresses.
    for (std::size_t s = 0; s < kMaxDrives; ++s) segs[s] = run_objects().buffers[s].addr();
    return status_text(::sm1, segs, std::time(nullptr));
}

void getbstatbuf(std::span<std::uint8_t, bstat::kSize> block, int& length) {
    // The length is set before the segment test, so a caller without a main segment still gets a
    // full block, all zeros.
    length = static_cast<int>(bstat::kSize);
    if (!::sm1) {
        std::memset(block.data(), 0, block.size());
        return;
    }
    const std::uint8_t* segs[kMaxDrives];
    for (std::size_t s = 0; s < kMaxDrives; ++s) segs[s] = run_objects().buffers[s].addr();
    make_status_block(::sm1, segs, std::time(nullptr), block);
}

}  // namespace qor::dump
