/*
 * Talks to a remote agent over a socket that strt_rkvlio opens and kill_rkvlio ends. File
 * operations go through rfileOp, which sends a request in parts and reads one result word; generic
 * requests go through remoteGenericRequest, which sends one buffer and reads a length, a status
 * and a payload. remoteOpen strings several file operations together on one connection and hands
 * its socket to the read, write and seek calls until remoteClose. An index list answer lands in
 * process-wide tables that the next one overwrites.
 */
#include "common/rio.h"

#include "common/catalog.h"
#include "common/fileio.h"
#include "common/kvlout.h"
#include "common/layout.h"
#include "common/paths.h"
#include "common/services.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

qor::rio::IndexPair indxdtp[qor::rio::max_index_files];
char indexnames[qor::rio::index_names_size];
std::int32_t numindexs = 0;

namespace qor::rio {
namespace {

// Silences only the failure reports of strt_rkvlio; direct calls of report_unknown_host and
// report_system_error still report.
bool reports_on = true;

constexpr int kMsgUnknownHost = 51;
constexpr int kMsgNoService = 247;
constexpr int kMsgNoConnection = 248;

std::string catalogue_text(int n, const char* fallback) {
    return msg ? msgretrievemessage(msg, n, nullptr, msgargs) : std::string(fallback);
}

void report_syserr(int flags, int location, int n, const char* fallback) {
    if (!reports_on) return;
    // The catalogue lookup may change errno, and report_system_error takes its error text from
    // errno, so the value is put back before that call.
    const int e = errno;
    std::string text = catalogue_text(n, fallback);
    errno = e;
    report_system_error(flags, location, text);
}

bool send_words(int sock, std::initializer_list<std::uint32_t> words) {
    char buf[64];
    std::size_t n = 0;
    for (std::uint32_t w : words) {
        layout::put_be32(buf + n, w);
        n += 4;
    }
    return writen(sock, buf, static_cast<std::int32_t>(n)) == static_cast<std::int32_t>(n);
}

bool send_bytes(int sock, std::string_view b) {
    return b.empty() || writen(sock, b.data(), static_cast<std::int32_t>(b.size())) == static_cast<std::int32_t>(b.size());
}

bool read_word(int sock, std::int32_t& w) {
    char buf[4];
    if (readn(sock, buf, 4) != 4) return false;
    w = layout::get_bei32(buf);
    return true;
}

// The index list after a result other than -1: the count, the pairs and the
// names block.  Pairs beyond what the table holds are read and dropped.
bool read_index_list(int sock) {
    // A failure part way leaves the tables partly overwritten, so they count only after a true
    // result.
    std::int32_t count = 0;
    if (!read_word(sock, count) || count < 0) return false;
    // With a count of 600, 512 pairs are kept and the other 88 are still read, so that the names
    // block starts at the right byte.
    numindexs = std::min<std::int32_t>(count, static_cast<std::int32_t>(max_index_files));
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t date = 0, offset = 0;
        if (!read_word(sock, date) || !read_word(sock, offset)) return false;
        if (i < numindexs) indxdtp[i] = {date, offset};
    }
    if (readn(sock, indexnames, static_cast<std::int32_t>(index_names_size)) !=
        static_cast<std::int32_t>(index_names_size))
        return false;
    // Whatever the agent sent, a name running to the end of the block still ends inside the array.
    indexnames[index_names_size - 1] = '\0';
    return true;
}

}  // namespace

void set_reports(bool on) noexcept { reports_on = on; }

void report_system_error(int flags, int location, const std::string& text) {
    if (msg) {
        kvl_syserr(flags, location, 1, text.c_str());
    } else {
        // strerrordesc_np gives null for a number it does not know; the bare number is shown then.
        const char* why = strerrordesc_np(errno);
        kvl_text(flags, location, 1, text + ": " + (why ? why : std::to_string(errno)));
    }
}

void report_unknown_host(int flags, int location, std::string_view host) {
    host = host.substr(0, 1023);
    if (msg)
        qor::kvl_msg(flags, location, 1, kMsgUnknownHost, {host});
    else
        qor::kvl_text(flags, location, 1, "Host " + std::string(host) + " is not known.");
}

// Each part ends in a zero byte, so a user "ab" and a password "c" give 3 + 2 = 5 bytes, with 'a'
// (0x61) sent as 0x3b. Applying the same mask again restores a byte.
std::string scramble_login(std::string_view user, std::string_view password) {
    std::string out;
    for (char c : user) out.push_back(c ? static_cast<char>(c ^ user_mask) : '\0');
    out.push_back('\0');
    for (char c : password) out.push_back(c ? static_cast<char>(c ^ password_mask) : '\0');
    out.push_back('\0');
    return out;
}

ListingEnd remote_listing(int sock, std::uint32_t code, const std::string& dir, const ListingFrame& frame) {
    const std::string text = dir + '\0';
    // The closing zero byte counts, so the longest directory path sent has 1023 characters.
    if (text.size() > max_listing_payload) return ListingEnd::path_too_long;
    std::string request(8, '\0');
    layout::put_bei32(request.data(), static_cast<std::int32_t>(code));
    layout::put_bei32(request.data() + 4, static_cast<std::int32_t>(text.size()));
    request += text;
    if (writen(sock, request.data(), static_cast<std::int32_t>(request.size())) !=
        static_cast<std::int32_t>(request.size()))
        return ListingEnd::bad_write;
    for (;;) {
        std::uint8_t head[listing_header];
        if (readn(sock, head, sizeof head) != static_cast<std::int32_t>(sizeof head)) return ListingEnd::short_header;
        const std::int32_t length = layout::get_bei32(head), status = layout::get_bei32(head + 4),
                           last = layout::get_bei32(head + 8), count = layout::get_bei32(head + 12);
        // The length comes off the wire and sizes the next allocation, so it is checked first.
        // This and the other early ends leave the connection in the middle of an answer.
        if (length < 0 || static_cast<std::size_t>(length) > listing_frame_max) return ListingEnd::overrun;
        std::string data(static_cast<std::size_t>(length), '\0');
        if (length > 0 && readn(sock, data.data(), length) != length) return ListingEnd::short_data;
        frame(status, count, data);
        // The last frame is handed over before its flag is looked at, so even an empty listing
        // calls `frame` at least once.
        if (last != 0) return ListingEnd::done;
    }
}

}  // namespace qor::rio

using namespace qor::rio;

int strt_rkvlio(const char* host) {
    if (kvlDir[0] == '\0') get_path(kvlDir);
    int sock = -1;
    // A null host is handled as an unknown one, without trying to connect.
    const int e = host ? qor::connect_service(host, "rqorio", kvlDir, sock) : EHOSTUNREACH;
    if (e == 0) return sock;
    if (reports_on) {
        // report_syserr reads errno, while connect_service hands its error back as a result.
        errno = e;
        if (e == EHOSTUNREACH)
            report_unknown_host(dest::fatal, 367, host ? host : "");
        else if (e == ENOENT)
            report_syserr(dest::notice, 369, kMsgNoService, "rqorio service");
        else
            report_syserr(dest::fatal, 370, kMsgNoConnection, "connect");
    }
    // Set again because the reporting calls may have changed errno; callers find the connection's
    // own error here.
    errno = e;
    return -1;
}

int kill_rkvlio(int sock) {
    if (sock < 0) return -1;
    const bool sent = send_words(sock, {end_session});
    // The socket is closed even when the end request could not be sent, so the descriptor is given
    // up either way.
    const bool closed = close(sock) == 0;
    return sent && closed ? 0 : -1;
}

int rfileOp(int sock, std::uint32_t code, std::string_view data, std::int32_t value) {
    if (code < file_exists || code > index_list) return kBadCode;
    if (!send_words(sock, {code})) return kSendFailed;
    // A close request is its code alone; the other codes are followed by a length and that many
    // bytes.
    if (code != file_close) {
        std::string_view body = data;
        // `value` limits the data: 5 bytes with a value of 3 send length 3 and three bytes, and a
        // negative value sends length 0.
        if (code == file_write) body = data.substr(0, static_cast<std::size_t>(std::max(value, 0)));
        if (!send_words(sock, {static_cast<std::uint32_t>(body.size())}) || !send_bytes(sock, body))
            return kSendFailed;
        if ((code == file_create || code == file_append) && !send_words(sock, {static_cast<std::uint32_t>(value)}))
            return kSendFailed;
    }
    std::int32_t result = 0;
    if (!read_word(sock, result)) return kReceiveFailed;
    // A result of -1 has no list behind it; after any other result the list must be read here, or
    // the next request would take its words for an answer.
    if (code == index_list && result != -1 && !read_index_list(sock)) return kReceiveFailed;
    return result;
}

int remoteOpen(const char* host, const char* path, int how, std::int32_t mode) {
    if (how < kOpenNew || how > kOpenAppendOrCreate) return -10;
    const int sock = strt_rkvlio(host);
    if (sock < 0) return -6;
    // Every failure after connecting passes through here, so a negative result never leaves a
    // socket open.
    auto fail = [&](int rc) {
        (void)kill_rkvlio(sock);
        return rc;
    };
    const int exists = rfileOp(sock, file_exists, path);
    // Only 1 (exists) and -1 (does not) are accepted; a failed transfer (-7 or -8) also ends as
    // -5.
    if (exists != 1 && exists != -1) return fail(-5);
    const bool there = exists == 1;
    bool create = false;
    switch (how) {
    case kOpenNew:
        if (there) return fail(-5);
        create = true;
        break;
    case kOpenReplace:
        if (there && rfileOp(sock, file_remove, path) != 1) return fail(-11);
        create = true;
        break;
    case kOpenAppend:
        if (!there || rfileOp(sock, file_append, path, mode) < 0) return fail(-5);
        break;
    // The check on `how` leaves only kOpenAppendOrCreate: an existing file is opened for append, a
    // missing one falls through to the create below.
    default:
        if (there && rfileOp(sock, file_append, path, mode) < 0) return fail(-5);
        create = !there;
        break;
    }
    if (create && rfileOp(sock, file_create, path, mode) < 0) return fail(-9);
    return sock;
}

int open_run_output_remote(const std::string& host, const std::string& path) {
    const int sock = remoteOpen(host.c_str(), path.c_str(), kOpenAppendOrCreate, kAccessAppend);
    // Clears close-on-exec. A failure here is ignored and the connection is still returned.
    if (sock >= 0) (void)fcntl(sock, F_SETFD, 0);
    return sock;
}

int remoteWrite(int sock, const void* data, std::int32_t count) {
    // Clamped before the cast, since a negative count would become a huge view length.
    return rfileOp(sock, file_write, std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(std::max(count, 0))), count);
}

int remoteGenericRequest(int sock, std::uint32_t code, std::string_view payload, GenericReply& reply) {
    reply = GenericReply{};
    // A longer payload is cut to 8192 bytes without notice, and the length word gives the cut
    // size.
    const std::size_t n = std::min(payload.size(), max_generic);
    std::string out(8 + n, '\0');
    qor::layout::put_be32(out.data(), code);
    qor::layout::put_be32(out.data() + 4, static_cast<std::uint32_t>(n));
    if (n > 0) std::memcpy(out.data() + 8, payload.data(), n);
    int moved = writen(sock, out.data(), static_cast<std::int32_t>(out.size()));
    if (moved != static_cast<int>(out.size())) {
        reply.status = -1;
        return moved;
    }
    char hdr[8];
    moved = readn(sock, hdr, 8);
    if (moved != 8) {
        reply.status = -1;
        return moved;
    }
    reply.length = qor::layout::get_bei32(hdr);
    reply.status = qor::layout::get_bei32(hdr + 4);
    // An answer without payload keeps the agent's status and returns the 8 header bytes as the
    // count.
    if (reply.length < 1) {
        reply.length = 0;
        return moved;
    }
    if (static_cast<std::size_t>(reply.length) > max_generic) {
        // More than any reply holds: the connection is out of step.
        reply = GenericReply{};
        return -1;
    }
    reply.payload.resize(static_cast<std::size_t>(reply.length));
    moved = readn(sock, reply.payload.data(), reply.length);
    // Resetting the reply also drops the status already received, so callers that look only at the
    // status see -1.
    if (moved != reply.length) reply = GenericReply{};
    return moved;
}

int remoteRead(int sock, void* buffer, std::int32_t count) {
    if (count <= 0) return 0;
    auto* out = static_cast<char*>(buffer);
    std::int32_t got = 0;
    while (got < count) {
        // A count of 20000 is fetched as 8192, 8192 and 3616 bytes.
        const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::int32_t>(count - got, static_cast<std::int32_t>(max_generic)));
        char word[4];
        qor::layout::put_be32(word, piece);
        GenericReply r;
        (void)remoteGenericRequest(sock, gen_read, std::string_view(word, 4), r);
        // A failure after the first piece returns the bytes already read, so the caller sees a
        // short read and not an error.
        if (r.status != 0) return got > 0 ? got : -1;
        // A reply longer than the piece asked for is cut to the piece.
        const std::size_t n = std::min<std::size_t>(r.payload.size(), piece);
        std::memcpy(out + got, r.payload.data(), n);
        got += static_cast<std::int32_t>(n);
        // A short piece is taken as the end of the data, so no further request is made.
        if (n < piece) break;
    }
    return got;
}

int remoteSeek(int sock, std::int32_t offset, std::int32_t whence) {
    if (sock < 0) return -1;
    char words[8];
    qor::layout::put_bei32(words, offset);
    qor::layout::put_bei32(words + 4, whence);
    GenericReply r;
    (void)remoteGenericRequest(sock, gen_seek, std::string_view(words, 8), r);
    return r.status;
}

int remoteBackchk(int sock) {
    if (sock < 0) return -1;
    GenericReply r;
    (void)remoteGenericRequest(sock, gen_check, {}, r);
    return r.status;
}

int remoteClose(int sock) {
    const int closed = rfileOp(sock, file_close, {});
    // The session is ended even when the close request failed, and a failure here hides that
    // result: -1 wins over -12.
    if (kill_rkvlio(sock) != 0) return -1;
    return closed == 1 ? 1 : -12;
}

int remoteMkdir(const char* host, const char* path, std::int32_t mode) {
    // The scan stops at 2049 bytes, enough to tell a path that is too long without reading it to
    // its end.
    const std::size_t len = strnlen(path, max_mkdir_path + 1);
    if (len > max_mkdir_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int sock = strt_rkvlio(host);
    if (sock < 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    std::string payload(4, '\0');
    qor::layout::put_bei32(payload.data(), mode);
    payload.append(path, len);
    payload.push_back('\0');
    GenericReply r;
    (void)remoteGenericRequest(sock, gen_mkdir, payload, r);
    (void)kill_rkvlio(sock);
    if (r.status == 0) return 0;
    // A positive status is the error number itself; a negative one, such as the -1 of a failed
    // transfer, becomes EIO. This comes after kill_rkvlio, whose calls could change errno.
    errno = r.status > 0 ? r.status : EIO;
    return -1;
}
