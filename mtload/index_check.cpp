/*
 * Recognises an index from one read of at most 8,192 bytes: the header record's own length locates
 * the next record, whose type decides and whose start time becomes the date.
 */
#include "mtload/index_check.h"

#include "common/fileio.h"
#include "common/layout.h"
#include "common/stream.h"
#include "mtdump/volstart.h"

#include <fcntl.h>
#include <unistd.h>

namespace qor {

int check_index(const char* path, std::int32_t& date) {
    // With O_NONBLOCK, opening a FIFO returns at once instead of waiting for a writer.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return kIndexUnopenable;
    static constexpr std::size_t kLook = 8192;
    std::uint8_t buf[kLook];
    const std::int32_t got = readn(fd, buf, static_cast<std::int32_t>(kLook));
    close(fd);
    if (got < static_cast<std::int32_t>(stream::record_header_size)) return kNotAnIndex;
    const std::size_t n = static_cast<std::size_t>(got);
    if (layout::get_be32(buf) != stream::rec_index_header) return kNotAnIndex;
    const std::size_t next = stream::record_header_size + layout::get_be32(buf + 4);
    // The order matters: n - next is unsigned and would wrap to a huge value if next exceeded n.
    if (next > n || n - next < volstart::sod::kSize) return kNotAnIndex;
    const std::int32_t type = volstart::sod::type.get(buf + next);
    if (type != volstart::sod::kType && type != volstart::sod::kIndexType) return kNotAnIndex;
    date = volstart::sod::start_time.get(buf + next);
    return kIndexAccepted;
}

}  // namespace qor
