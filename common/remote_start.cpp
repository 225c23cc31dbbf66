/*
 * Hands a command line to another host over a new TCP connection and takes it in on the far side.
 * strt_remote joins the arguments, connects, and sends header and block; read_start receives both
 * there and checks them, and fix_args splits the block into words again. The answer travels back
 * through encode_reply and read_reply, and send_end closes the exchange with an exit status.
 * join_args and fix_args must agree on separators and quotes, since join_args refuses whatever the
 * split would alter.
 */
#include "common/remote_start.h"

#include "common/catalog.h"
#include "common/dest.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/rio.h"
#include "common/services.h"

#include <cerrno>
#include <unistd.h>

namespace qor::rstart {

std::string encode_header(const Start& s) {
    std::string h(header::size, '\0');
    // The length counts the final NUL: the block "a^b" is announced as 4 bytes.
    header::block_length.set(h.data(), static_cast<std::uint32_t>(s.block.size() + 1));
    header::interactive.set(h.data(), s.interactive);
    header::run_id.set(h.data(), s.run_id);
    // At most 34 bytes: the header's last two bytes always end the text.
    header::host.set(h.data(), std::string_view(s.host).substr(0, 34));
    return h;
}

Start decode_header(CBytes h) {
    Start s;
    s.interactive = header::interactive.get(h.data());
    s.run_id = header::run_id.get(h.data());
    s.host = header::host.str(h.data());
    // Only makes room: the block is as many zero bytes as the header announced, NUL included, and
    // read_start fills it from the connection.
    s.block.resize(header::block_length.get(h.data()));
    return s;
}

std::string encode_reply(std::string_view host, std::uint32_t run_id) {
    std::string r(reply::size, '\0');
    // A text field one byte shorter than reply::host. The buffer starts as zeros, so the last byte
    // of the host field stays 0 and ends the name.
    Text{0, 35}.set(r.data(), host.substr(0, 34));
    reply::run_id.set(r.data(), run_id);
    return r;
}

// Runs of separators count as one, so no empty word comes out. For example "a b^c d" gives "a",
// "b" and "c d": the '^' that ends "b" stops blanks from separating.
std::vector<std::string> fix_args(std::string_view b, std::size_t max) {
    std::vector<std::string> words;
    bool blank_separates = true;
    auto sep = [&](char c) { return c == ',' || c == '^' || (c == ' ' && blank_separates); };
    std::size_t i = 0;
    while (words.size() < max) {
        while (i < b.size() && sep(b[i])) ++i;
        if (i >= b.size()) break;
        std::size_t start = i;
        // The closing quote ends the word even with no separator after it, so "x"y in a block
        // gives two words. A quote that is never closed takes the rest of the block.
        if (b[i] == '"') {
            std::size_t close = b.find('"', i + 1);
            i = close == std::string_view::npos ? b.size() : close + 1;
        } else {
            while (i < b.size() && !sep(b[i])) ++i;
        }
        words.emplace_back(b.substr(start, i - start));
        // Only a '^' directly behind a word counts. In "a ^b c" the blank ends "a" and the '^' is
        // skipped as a separator, so blanks go on separating and "b" and "c" are two words.
        if (i < b.size() && b[i] == '^') blank_separates = false;
    }
    return words;
}

namespace {

constexpr int kMsgBlockTooLong = 218, kMsgNoService = 260, kMsgNotIntact = 3860;
// The starting side runs in the proxy, which has no run segment: standard
// output, the log, and standard error when that is elsewhere.
constexpr int kFailFlags = dest::held_notice | dest::stdout_only | kEndsRun;
constexpr int kTooLongFlags = dest::notice | dest::stdout_only | kEndsRun;
constexpr int kSiteHost = 380, kSiteSocket = 381, kSiteService = 382, kSiteConnect = 383, kSiteBlock = 384,
              kSiteWrite = 385;

// A blank matters only in the first argument, because the '^' that follows it turns blanks into
// plain text for the later ones.
bool carried_intact(std::string_view a, bool first) {
    if (a.empty() || a.front() == '"') return false;
    if (a.find_first_of(first ? ",^ " : ",^") != std::string_view::npos) return false;
    return true;
}

bool write_all(int fd, std::string_view b) {
    return writen(fd, b.data(), static_cast<std::int32_t>(b.size())) == static_cast<std::int32_t>(b.size());
}

}  // namespace

// `bad` follows the argument being looked at, so it names the culprit on either refusal; on
// success it has no meaning. An empty vector gives an empty block and leaves `bad` untouched.
BlockFault join_args(const std::vector<std::string>& args, std::string& block, std::size_t& bad) {
    block.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
        bad = i;
        if (!carried_intact(args[i], i == 0)) return BlockFault::not_intact;
        // The argument, its '^' or the final NUL must still fit.
        if (block.size() + args[i].size() + 1 > max_block) return BlockFault::too_long;
        block += args[i];
        if (i + 1 < args.size()) block += '^';
    }
    return BlockFault::none;
}

int strt_remote(const std::string& host, std::string_view service, const std::vector<std::string>& args,
                std::int32_t run_id, int& err) {
    // Stays -1 on every failing return and becomes 0 only together with a valid socket, which the
    // caller then owns and must close.
    err = -1;
    // The block is checked before anything goes to the other host.
    std::string block;
    std::size_t bad = 0;
    switch (join_args(args, block, bad)) {
    case BlockFault::none: break;
    case BlockFault::too_long: kvl_msg(kTooLongFlags, kSiteBlock, 1, kMsgBlockTooLong, {}); return -1;
    case BlockFault::not_intact: kvl_msg(kTooLongFlags, kSiteBlock, 1, kMsgNotIntact, {args[bad]}); return -1;
    }
    if (kvlDir[0] == '\0') get_path(kvlDir);
    int sock = -1;
    // connect_service returns an errno value rather than setting errno, so it is stored there
    // before the report. The branches then tell an unknown host, an unknown service and a local
    // shortage of descriptors or memory from a failed connect.
    if (const int e = connect_service(host, service, kvlDir, sock); e != 0) {
        errno = e;
        if (e == EHOSTUNREACH) {
            rio::report_unknown_host(kFailFlags, kSiteHost, host);
        } else if (e == ENOENT) {
            // The message catalogue may not be open at this point, hence the built-in text.
            const std::string text = msg ? msgretrievemessage(msg, kMsgNoService, nullptr, msgargs)
                                         : "no such service: " + std::string(service);
            rio::report_system_error(kFailFlags, kSiteService, text);
        } else if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            rio::report_system_error(kFailFlags, kSiteSocket, "strt_remote socket");
        } else {
            rio::report_system_error(kFailFlags, kSiteConnect, "start remote connect");
        }
        return -1;
    }
    Start st;
    st.interactive = static_cast<std::uint32_t>(interactive());
    st.run_id = static_cast<std::uint32_t>(run_id);
    char name[256] = {};
    // When the name cannot be found, the host stays empty and the start goes on.
    if (kvlGetHostNm(name, sizeof name) == 0) st.host = name;
    st.block = std::move(block);
    // Header and block in one write: a service that refuses this host closes
    // the connection unread, and a second write would then meet the reset
    // instead of the caller finding no answer.  A peer gone before the
    // write ends leaves the verdict to its answer all the same.
    std::string start = encode_header(st);
    // One byte past size() is the string's own terminating NUL, which the announced length
    // includes.
    start.append(st.block.data(), st.block.size() + 1);
    if (!write_all(sock, start) && errno != EPIPE && errno != ECONNRESET) {
        rio::report_system_error(kFailFlags, kSiteWrite, "argument write");
        close(sock);
        return -1;
    }
    err = 0;
    return sock;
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

void send_end(int fd, int exit_code) noexcept {
    char w[8];
    // Two big-endian words. The mask keeps the low eight bits as a process exit does: 256 is sent
    // as 0 and -1 as 255.
    layout::put_be32(w, 3);
    layout::put_be32(w + 4, static_cast<std::uint32_t>(exit_code) & 0xffu);
    (void)writen(fd, w, sizeof w);
}

std::optional<Reply> read_reply(int fd) {
    char r[reply::size];
    if (!read_exact(fd, r, sizeof r)) return std::nullopt;
    return Reply{reply::host.str(r), static_cast<std::int32_t>(reply::run_id.get(r))};
}

std::optional<Start> read_start(int fd) {
    char h[header::size];
    if (!read_exact(fd, h, sizeof h)) return std::nullopt;
    Start s = decode_header(CBytes(reinterpret_cast<const std::uint8_t*>(h), sizeof h));
    // The size still includes the NUL here, so this is the same limit join_args keeps when it adds
    // one to the text. It is checked before any of the block is read.
    if (s.block.size() > max_block) {
        errno = E2BIG;
        return std::nullopt;
    }
    if (!read_exact(fd, s.block.data(), s.block.size())) return std::nullopt;
    // Drops the NUL and whatever follows it: the 4 bytes of "a^b" shrink to 3. A block without a
    // NUL is kept whole.
    if (auto nul = s.block.find('\0'); nul != std::string::npos) s.block.resize(nul);
    // The words are only counted and then dropped. fix_args stops by default at 513 words, one
    // more than allowed, which is enough to see that there are too many.
    if (fix_args(s.block).size() > max_words) {
        errno = E2BIG;
        return std::nullopt;
    }
    return s;
}

}  // namespace qor::rstart
