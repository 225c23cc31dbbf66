/*
 * Helpers that the restore switch handlers call to read dates, expand placeholders in paths and
 * add message destinations. They report failure through their return value, and
 * add_message_destination also records a message in the SwitchState and writes the new entry
 * straight into its segment.
 */
#include "mtload/ld_seams.h"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "common/dates.h"
#include "mtload/ld_switches.h"

namespace qor::ld {

namespace L = qor::load_sm1;

int read_date(std::string_view text, std::int32_t order, std::int32_t& t) {
    std::int32_t status = 0;
    datetime(text, static_cast<std::int32_t>(text.size()), order, t, status);
    return status == 0 ? 0 : -1;
}

int expand_path(std::string& path) {
    std::string out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t lt = path.find('<', i);
        if (lt == std::string::npos) {
            out.append(path, i, std::string::npos);
            break;
        }
        out.append(path, i, lt - i);
        std::size_t gt = path.find('>', lt);
        if (gt == std::string::npos) {
            // The caller's path keeps only the text before the open '<', so "log/<date" comes back
            // as "log/".
            path = out;
            return -1;
        }
        std::string_view group(path.data() + lt + 1, gt - lt - 1);
        if (group == "date" || group == "time") {
            char buf[16];
            std::time_t now = std::time(nullptr);
            std::tm tm{};
            localtime_r(&now, &tm);
            std::strftime(buf, sizeof buf, group == "date" ? "%y%m%d" : "%H%M%S", &tm);
            out += buf;
        }
        // Nothing was appended for an unknown group, so "a<x>b" becomes "ab".
        i = gt + 1;
    }
    path = out;
    return 0;
}

int remote_path_kind(std::string_view, std::string_view) {
    // Seam: the remote agent client is not linked into this build yet.
    errno = ENOSYS;
    return -1;
}

int add_message_destination(SwitchState& st, const L::DestList& list, std::string_view text, bool device) {
    std::uint8_t* seg = st.seg.data();
    std::int32_t n = list.count().get(seg);
    // The count is also the index of the next entry, so it must stay below dest_max.
    if (n < 0 || static_cast<std::size_t>(n) >= L::dest_max) return 0;
    if (st.handed_over() || (device && st.remote_mode() == 2)) return 0;
    if (text.find(':') != std::string_view::npos) {
        // Seam: destinations on other hosts need the remote status table.
        st.errors.message(51, 176, {std::string(text.substr(0, text.find(':')))});
        return -1;
    }
    std::string name;
    if (device) {
        name = text.starts_with("/dev/") ? std::string(text) : "/dev/" + std::string(text);
    } else {
        for (char c : text) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Cut before the open, so the device that is tested is the one whose name is stored.
    if (name.size() > 31) name.resize(31);
    if (device) {
        // The open only tests the device. O_NONBLOCK keeps it from waiting on a terminal line, and
        // O_NOCTTY from making that terminal the controlling one.
        int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            st.errors.message(65, 176, {name});
            return 0;
        }
        close(fd);
    }
    auto entries = list.entries();
    entries.field(static_cast<std::size_t>(n), L::dest_name).set(seg, name);
    entries.field(static_cast<std::size_t>(n), L::dest_host).set(seg, -1);
    // Raised only after the entry at index n is filled in.
    list.count().set(seg, n + 1);
    return 0;
}

}  // namespace qor::ld
