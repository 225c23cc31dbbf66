// The remote I/O client: files, directories and a few services of another
// host through that host's agent `rqorio` (TCP service "rqorio").  One
// connection holds at most one open file; every word on it is a 32-bit
// big-endian number.  The request codes and limits here are shared with the
// agent, which serves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qor::rio {

// Request codes.
enum Code : std::uint32_t {
    device_message = 1,
    user_message = 2,
    end_session = 3,
    operator_answer = 4,
    status_command = 5,
    console_output = 6,
    console_answer = 7,
    file_exists = 10,
    file_create = 11,
    file_remove = 12,
    file_append = 13,
    file_write = 14,
    file_close = 15,
    file_kind = 16,
    index_list = 17,
    list_subdirs = 25,
    list_entries = 26,
    tree_subdirs = 27,
    tree_entries = 28,
    password_check = 29,
    parse_index = 30,
    list_users = 31,
    list_groups = 32,
    label_volume = 33,
    dir_exists = 34,
    gen_hangup = 101,
    gen_read = 102,
    gen_check = 103,
    gen_signal = 104,
    gen_seek = 105,
    gen_install_dir = 106,
    gen_db_host = 107,
    gen_mkdir = 108,
};

inline constexpr std::size_t max_operand = 32768;   // data of a file operation
inline constexpr std::size_t max_path = 32767;      // path of a file operation
inline constexpr std::size_t max_generic = 8192;    // generic payloads and read pieces
inline constexpr std::size_t max_index_files = 512;
inline constexpr std::size_t index_names_size = 8192;
inline constexpr std::size_t max_listing_payload = 1024;
inline constexpr std::size_t listing_header = 16;
inline constexpr std::size_t listing_data_max = 8183;
inline constexpr std::size_t max_mkdir_path = 2048;

// File kinds answered by the kind request.
enum Kind : std::int32_t { kind_other = 0, kind_regular = 1, kind_char = 2, kind_dir = 4, kind_block = 6 };

// The masks the password check's user name and password travel under
// (every non-zero byte combined with its mask by exclusive or).
inline constexpr unsigned char user_mask = 0x5a;
inline constexpr unsigned char password_mask = 0x3c;
[[nodiscard]] std::string scramble_login(std::string_view user, std::string_view password);

// Access words of the create and append requests.
inline constexpr std::int32_t kAccessWrite = 1, kAccessRead = 3, kAccessAppend = 4, kAccessReadWrite = 5;

// Results of the client's calls.
inline constexpr int kSendFailed = -7, kReceiveFailed = -8, kBadCode = -10;

struct IndexPair {
    std::int32_t date = 0;    // dump date of the index file
    std::int32_t offset = 0;  // its path's offset in indexnames
};

struct GenericReply {
    std::int32_t length = 0;
    std::int32_t status = -1;
    std::string payload;
};

// Whether connection failures are reported through kvlout (engines) or only
// answered -1 (the interface, the scheduler and the tools).
void set_reports(bool on) noexcept;
// Reports a host name that does not resolve (catalogue message 51 when a
// catalogue is loaded).
void report_unknown_host(int flags, int location, std::string_view host);
// Reports a failed system call with errno's text (through the catalogue's
// message 0 when one is loaded).
void report_system_error(int flags, int location, const std::string& text);

// How one listing request (codes 25 and 26) ended.
enum class ListingEnd { done, path_too_long, bad_write, short_header, short_data, overrun };
// The most data one listing frame may announce.
inline constexpr std::size_t listing_frame_max = 8184;
// Sends listing request `code` for `dir` on an agent connection and hands
// every answer frame to `frame` (its status, entry count and data) until
// the last one.  Nothing is sent for a path longer than the agent takes.
// A name from a listing is one entry of the directory: never empty, "."
// or "..", and never a path.
[[nodiscard]] inline bool valid_listing_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == n.npos;
}
using ListingFrame = std::function<void(std::int32_t status, std::int32_t count, std::string_view data)>;
[[nodiscard]] ListingEnd remote_listing(int sock, std::uint32_t code, const std::string& dir,
                                        const ListingFrame& frame);

}  // namespace qor::rio

// The last index list request's answer.
extern qor::rio::IndexPair indxdtp[qor::rio::max_index_files];
extern char indexnames[qor::rio::index_names_size];
extern std::int32_t numindexs;

// A connected socket to the host's agent, or -1 (reported unless reports are
// off).
[[nodiscard]] int strt_rkvlio(const char* host);
// Sends the end of session request and closes; 0, or -1 when either failed.
int kill_rkvlio(int sock);
// One file operation request (codes 10 to 17).  `data` is the path, or for
// code 14 the data of `value` bytes; codes 11 and 13 send `value` as the mode
// word.  The agent's result, or -7 (send failed), -8 (receive failed), -10
// (not a file operation code).
[[nodiscard]] int rfileOp(int sock, std::uint32_t code, std::string_view data, std::int32_t value = 0);

// How remoteOpen opens.
inline constexpr int kOpenNew = 1, kOpenReplace = 2, kOpenAppend = 3, kOpenAppendOrCreate = 4;
// A connected socket with the file open, or -6 (no connection), -5 (the
// file's state forbids the open), -9 (create failed), -10 (unknown how),
// -11 (the old file could not be removed).
[[nodiscard]] int remoteOpen(const char* host, const char* path, int how, std::int32_t mode);
[[nodiscard]] int remoteWrite(int sock, const void* data, std::int32_t count);
// Bytes read; 0 for a count of 0 or less; -1 when the first piece fails.
[[nodiscard]] int remoteRead(int sock, void* buffer, std::int32_t count);
[[nodiscard]] int remoteSeek(int sock, std::int32_t offset, std::int32_t whence);
[[nodiscard]] int remoteBackchk(int sock);
// A run's list or error file on another host: appended to, or made, and
// kept open across exec, since every process of the run writes to it (one
// at a time, under the run's console token).  The connection, or negative.
[[nodiscard]] int open_run_output_remote(const std::string& host, const std::string& path);
// 1 closed and ended; -12 the close request failed (ended all the same); -1
// the end of session request failed.
int remoteClose(int sock);
// 0, or -1 with errno (111 when the agent cannot be reached).
[[nodiscard]] int remoteMkdir(const char* host, const char* path, std::int32_t mode);
// One generic request: the byte count of the last transfer.  A short
// transfer gives a reply of length 0 and status -1.
int remoteGenericRequest(int sock, std::uint32_t code, std::string_view payload, qor::rio::GenericReply& reply);
