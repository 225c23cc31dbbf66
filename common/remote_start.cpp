#include "common/remote_start.h"

#include "common/fileio.h"

#include <cerrno>
#include <unistd.h>

namespace qor::rstart {

std::string encode_header(const Start& s) {
    std::string h(header::size, '\0');
    header::block_length.set(h.data(), static_cast<std::uint32_t>(s.block.size() + 1));
    header::interactive.set(h.data(), s.interactive);
    header::run_id.set(h.data(), s.run_id);
    header::host.set(h.data(), s.host);
    return h;
}

Start decode_header(CBytes h) {
    Start s;
    s.interactive = header::interactive.get(h.data());
    s.run_id = header::run_id.get(h.data());
    s.host = header::host.str(h.data());
    s.block.resize(header::block_length.get(h.data()));
    return s;
}

std::string encode_reply(std::string_view host, std::uint32_t run_id) {
    std::string r(reply::size, '\0');
    Text{0, 35}.set(r.data(), host.substr(0, 34));
    reply::run_id.set(r.data(), run_id);
    return r;
}

std::vector<std::string> fix_args(std::string_view b, std::size_t max) {
    std::vector<std::string> words;
    bool blank_separates = true;
    auto sep = [&](char c) { return c == ',' || c == '^' || (c == ' ' && blank_separates); };
    std::size_t i = 0;
    while (words.size() < max) {
        while (i < b.size() && sep(b[i])) ++i;
        if (i >= b.size()) break;
        std::size_t start = i;
        if (b[i] == '"') {
            std::size_t close = b.find('"', i + 1);
            i = close == std::string_view::npos ? b.size() : close + 1;
        } else {
            while (i < b.size() && !sep(b[i])) ++i;
        }
        words.emplace_back(b.substr(start, i - start));
        if (i < b.size() && b[i] == '^') blank_separates = false;
    }
    return words;
}

namespace {
bool read_exact(int fd, char* p, std::size_t n) {
    const auto want = static_cast<std::int32_t>(n);
    const std::int32_t got = ::readn(fd, p, want);
    if (got == want) return true;
    if (got >= 0) errno = EIO;  // the peer went away: never a success code
    return false;
}
}  // namespace

std::optional<Start> read_start(int fd) {
    char h[header::size];
    if (!read_exact(fd, h, sizeof h)) return std::nullopt;
    Start s = decode_header(CBytes(reinterpret_cast<const std::uint8_t*>(h), sizeof h));
    if (s.block.size() > max_block) {
        errno = E2BIG;
        return std::nullopt;
    }
    if (!read_exact(fd, s.block.data(), s.block.size())) return std::nullopt;
    if (auto nul = s.block.find('\0'); nul != std::string::npos) s.block.resize(nul);
    if (fix_args(s.block).size() > max_words) {
        errno = E2BIG;
        return std::nullopt;
    }
    return s;
}

}  // namespace qor::rstart
