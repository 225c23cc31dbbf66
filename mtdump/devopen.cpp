#include "common/bufseg.h"
#include "common/kvlout.h"
#include "mtdump/runend.h"
#include "mtdump/segments.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/tapefile.h"

#include <cerrno>

namespace qor::dump {

namespace {

using sm1f::I32;
constexpr I32 out_inode{43492}, out_device{43496}, reopen_word{45300};

}  // namespace

int tapefile(int mode, const std::string& name, std::uint8_t* seg) {
    out_inode.set(sm1, 0);
    out_device.set(sm1, 0);
    reopen_word.set(sm1, -99);
    const DeviceClass cls = classify_device(name);
    sm1f::tape_device.set(sm1, cls == DeviceClass::disk ? 0 : 1);
    if (cls == DeviceClass::floppy) sm1f::device_type.set(sm1, devtype_floppy);
    const bool remote = sm1f::remote_device.get(sm1) == 1;
    if (mode == 1) return 0;
    if (remote && sm1f::remote_host.get(sm1) == 0) {
        // Remote dump devices are reached through their device server.
        kvl_log_line("tapefile: remote dump devices are not available in this build", 1);
        errno = ENOSYS;
        return -1;
    }
    if (sm1f::remote_host.get(sm1) != 0) return 0;
    if (sm1f::labelling.get(sm1) == 1) {
        kvl_log_line("tapefile: labelling runs are not available in this build", 1);
        end_it(end_failed);
    }
    DeviceSettings s;
    s.device_type = sm1f::device_type.get(sm1);
    s.block_size = sm1f::tape_block.get(sm1);
    s.append = sm1f::append.get(sm1) != 0;
    s.overwrite = sm1f::overwrite.get(sm1) != 0;
    s.nowrite = sm1f::nowrite.get(sm1) != 0;
    s.delete_disk_file = sm1f::delete_disk_file.get(sm1) != 0;
    s.volume_list = sm1f::volume_list_flag.get(sm1) != 0;
    DeviceOpen out = tapefile_local(mode, name, s);
    if (out.end_run) end_it(end_failed);
    if (seg) {
        bufseg::device_fd.set(seg, out.fd);
        bufseg::tape_file.set(seg, out.file_number);
    }
    if (out.tape_flag == 0) {
        out_inode.set(sm1, out.inode);
        out_device.set(sm1, out.device_no);
    }
    if (out.volume_change) {
        // The end of the recorded data was found: the volume change takes
        // over, which comes with the volume handling.
        kvl_log_line("tapefile: end-of-data block found; volume change not available in this build", 1);
    }
    errno = out.err;
    return out.result;
}

}  // namespace qor::dump
