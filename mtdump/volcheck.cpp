// The check of a volume before it is written.
#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/device.h"
#include "common/kvlout.h"
#include "common/runctl.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_volume.h"
#include "mtdump/tapefile.h"
#include "mtdump/volrecords.h"
#include "mtdump/volstart.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace qor;
using namespace qor::volstart;
namespace v = qor::sm1f;
namespace bs = qor::bufseg;

namespace {

constexpr std::size_t kExamined = 32768;

void mark_header_unread() {
    std::uint8_t* h = sm1 + sm1f::mounted_volume_header;
    for (int w : {0, 1, 2, 6}) layout::put_i32(h + 4 * w, -1);
}

std::string expiry_text(std::int32_t t) {
    std::string fmt = v::date_format.str(sm1);
    if (fmt.empty()) fmt = "%m/%d/%y  %X";
    return kvlstrftime(fmt.c_str(), t);
}

// Decides over an own-format volume; the code is 0 (writable) or 4.
int check_own(std::span<const std::uint8_t> head, bool can_append) {
    std::memcpy(sm1 + sm1f::mounted_volume_header, head.data(), std::min(head.size(), sm1f::kMountedHeaderSize));
    const bool scratch = v::scratch.get(sm1) != 0;
    const bool list = v::volume_list_flag.get(sm1) == 1;
    const std::int32_t version = sod::version.get(head.data());
    const std::string pool(sod::pool.get(head.data()));
    const std::string name(sod::volume.get(head.data()));
    std::int32_t exp = kvlGetVolExp(head);
    bool expired = scratch || (exp >= 0 && kvlIsVolExp(exp) == 1);
    int code = fmt_own;
    if (!expired) {
        kvl_msg(0x122c, 43, 1, msgs::not_expired,
                {std::to_string(sod::retention_days.get(head.data())), expiry_text(exp)});
        // Appending to a volume of the pool needs its volume record.
        if (version >= 2 && list && can_append && !volrec::database_open())
            kvl_msg(0x122c, 431, 1, msgs::in_use, {name, pool});
    } else if (version >= 2 && !pool.empty()) {
        if (!volrec::database_open()) {
            kvl_msg(0x122c, 440, 1, msgs::clean_failed, {name, pool, std::to_string(volrec::kNotOpen)});
        } else {
            kvl_msg(0x122c, 441, 1, msgs::expired, {name, pool});
            code = 0;
        }
    } else {
        kvl_msg(0x122c, 441, 1, msgs::expired, {name, pool});
        code = 0;
    }
    if (!(list && code == 0)) kvl_text(0x122c, 425, 1, "");
    return code;
}

}  // namespace

void chk_volume(int fd, int& result) {
    result = 0;
    mark_header_unread();
    const int drive = bs::drive.get(sm2);
    const bool can_append = drive == 0 && v::append.get(sm1) != 0;
    const bool labelling = v::labelling.get(sm1) != 0;
    const bool list = v::volume_list_flag.get(sm1) == 1;

    int bsz = std::max(v::tape_block.get(sm1), static_cast<int>(kExamined));
    std::vector<std::uint8_t> block(static_cast<std::size_t>(bsz));
    ssize_t got = dev::dev_read(fd, block.data(), block.size());
    int code = 0;
    auto head = std::span<const std::uint8_t>(block.data(), got > 0 ? std::min(static_cast<std::size_t>(got), kExamined) : 0);
    if (got > 0 && classify(head, now32()).code == fmt_own && written_in_this_run(head, v::start_time.get(sm1))) {
        // Whatever its retention says, a volume of this run is never free.
        kvl_msg(0x122c, 442, 1, msgs::this_run, {});
        code = fmt_own;
    } else if (got > 0) {
        code = det_type(head);
        if (code == fmt_own) {
            code = check_own(head, can_append);
        } else if (code != fmt_unknown) {
            if (v::scratch.get(sm1) != 0) code = 0;
        }
    }
    v::mounted_result.set(sm1, code);

    bool placed = false;
    if (list && code == 0) {
        // Choosing the volume's entry takes its volume record.
        kvl_msg(0x122c, 437, 1, 285, {"", std::to_string(volrec::kNotOpen)});
        end_run(-1);
    } else {
        v::volume_use_number.set(sm1, 0);
    }
    if (code == 0 && got > 0) remember_volume(head);
    if (!labelling) {
        if (code == 0) {
            sm1f::request_text.set(sm1, "");
            if (!placed && v::tape_device.get(sm1) == 1) (void)dump::kvlrewind(fd, v::device_type.get(sm1));
        } else {
            kvl_msg(0x122c, 430, 1, v::job_record.get(sm1) != 0 ? msgs::refused_job : msgs::refused, {});
            result = kRefused;
        }
    }
    kvl_text(0x400, 1, 0, "");
}
