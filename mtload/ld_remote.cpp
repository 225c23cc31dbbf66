/*
 * Carries the opening exchange of a remote run: read_remote_start takes the 48-byte header and
 * then the number of block bytes it announces, and write_rinit answers with the 40-byte reply.
 */
#include "mtload/ld_remote.h"

#include <cerrno>
#include <cstring>

#include "common/fileio.h"

namespace qor::ld {

int read_remote_start(int fd, RemoteStart& rs) {
    std::uint8_t hdr[bsv::size];
    if (readn(fd, hdr, bsv::size) != static_cast<std::int32_t>(bsv::size)) return EPROTO;
    std::int32_t len = bsv::block_length.get(hdr);
    rs.interactive = bsv::interactive.get(hdr);
    rs.origin_run_id = bsv::origin_run_id.get(hdr);
    rs.origin_host = bsv::origin_host.str(hdr);
    // Checked before the allocation, because a negative length would turn into a huge unsigned
    // size.
    if (len < 0 || static_cast<std::size_t>(len) > kMaxArgBlock) return E2BIG;
    rs.block.assign(static_cast<std::size_t>(len), '\0');
    if (len > 0 && readn(fd, rs.block.data(), len) != len) return EPROTO;
    // Ten bytes with a NUL at index 6 leave a block of six characters.
    if (auto nul = rs.block.find('\0'); nul != std::string::npos) rs.block.resize(nul);
    return 0;
}

int write_rinit(int fd, std::string_view host, std::int32_t run_id) {
    std::uint8_t rep[rinit::size] = {};
    rinit::host.set(rep, host);
    rinit::run_id.set(rep, run_id);
    return writen(fd, rep, rinit::size) == static_cast<std::int32_t>(rinit::size) ? 0 : -1;
}

}  // namespace qor::ld
