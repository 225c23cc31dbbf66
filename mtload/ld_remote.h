// The remote half's start: the header and argument block its front end
// sends on the connection, and the reply it gets back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/layout.h"

namespace qor::ld {

// Start header (48 bytes, big-endian words).
namespace bsv {
inline constexpr std::size_t size = 48;
inline constexpr layout::BeField<std::int32_t> block_length{0};
inline constexpr layout::BeField<std::int32_t> interactive{4};
inline constexpr layout::BeField<std::int32_t> origin_run_id{8};
inline constexpr layout::Text origin_host{12, 36};
static_assert(origin_host.end() == size);
}  // namespace bsv

// Reply (40 bytes).
namespace rinit {
inline constexpr std::size_t size = 40;
inline constexpr layout::Text host{0, 34};
inline constexpr layout::BeField<std::int32_t> run_id{36};
static_assert(run_id.end() == size);
}  // namespace rinit

// The largest argument block accepted.
inline constexpr std::size_t kMaxArgBlock = 32767;

struct RemoteStart {
    std::int32_t interactive = 0;
    std::int32_t origin_run_id = 0;
    std::string origin_host;
    std::string block;
};

// 0, or an errno (EPROTO for a short read, E2BIG for a block that is too
// long or negative).
[[nodiscard]] int read_remote_start(int fd, RemoteStart& rs);
// 0 or -1.
[[nodiscard]] int write_rinit(int fd, std::string_view host, std::int32_t run_id);

}  // namespace qor::ld
