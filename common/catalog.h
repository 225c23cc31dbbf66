// Message catalogues: every text the system shows to a person is a numbered
// message in one of the catalogue files of the install directory (qor_msg,
// cmd_switch, dmp_switch, ld_switch).  A program loads its catalogues once at
// start-up and then fetches messages by number with up to five arguments.
//
// File format (every integer after the ASCII header is big-endian):
//   0   46      ASCII header: N at 5 (5 digits), T at 11 (7), M at 19 (10),
//               D at 41 (5); the other bytes are not read
//   46  10      skipped
//   56  2D      deleted message numbers (int16)
//       4N      message text offsets into the message block (int32)
//       M       message text block, NUL-terminated texts
//       4N      title offsets into the title block (int32)
//       T       title text block
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qor::catalog {

inline constexpr std::size_t header_size = 46;
inline constexpr std::size_t skipped_size = 10;
inline constexpr std::size_t tables_offset = header_size + skipped_size;
static_assert(tables_offset == 56);

// Decimal fields of the header: {offset, width}.
struct HeaderField {
    std::size_t off, width;
};
inline constexpr HeaderField field_count{5, 5};       // N
inline constexpr HeaderField field_titlesize{11, 7};  // T
inline constexpr HeaderField field_textsize{19, 10};  // M
inline constexpr HeaderField field_deleted{41, 5};    // D
static_assert(field_deleted.off + field_deleted.width == header_size);

// Load modes.
inline constexpr int load_messages = 1;
inline constexpr int load_titles = 2;
inline constexpr int load_both = 3;

// Number of argument escapes (~0 .. ~4) and the sizes of their buffers.
inline constexpr int nargs = 5;
inline constexpr std::size_t arg_size = 1024;     // engines, workers, tools
inline constexpr std::size_t ui_arg_size = 60;    // the user interface

}  // namespace qor::catalog

// A loaded catalogue.  Offsets and the message block are present only when
// loaded with messages (mode 1 or 3), title offsets and titles only with
// titles (mode 2 or 3).  Blocks hold what could be read of the file.
struct MsgCatalog {
    std::int16_t count = 0;     // N: numbers 0 .. N-1 exist
    std::int16_t ndeleted = 0;  // D
    std::vector<std::int16_t> deleted;
    std::int32_t textsize = 0;   // M as the header gives it
    std::int32_t titlesize = 0;  // T as the header gives it
    std::vector<std::int32_t> textoffsets, titleoffsets;
    std::vector<char> texts, titles;
    bool has_messages = false, has_titles = false;

    [[nodiscard]] bool is_deleted(int n) const noexcept;
    // The raw text / title of entry n, never reaching outside its block;
    // empty when the entry's offset lies outside what was loaded.
    [[nodiscard]] std::string_view text(int n) const noexcept;
    [[nodiscard]] std::string_view title(int n) const noexcept;
};

// The process's catalogues: `msg` is cmd_switch (or qor_msg in the user
// interface), `swtch` the switch catalogue of the program's side.
extern std::unique_ptr<MsgCatalog> msg;
extern std::unique_ptr<MsgCatalog> swtch;

// The argument vector the escapes ~0..~4 take.  The loader points it at
// msgargst (engines, workers and tools) or, in the user interface, at five
// 60-byte buffers made once.
extern char* msgargs[qor::catalog::nargs];
extern char msgargst[qor::catalog::nargs][qor::catalog::arg_size];

// Chooses the user interface's argument buffers (60 bytes each); call before
// the first load.
void msguseuiargs() noexcept;

// Copies `text` into argument i of msgargs, cut to what the buffer holds
// (1,023 characters, 59 in the user interface).  An i outside 0..4 is ignored.
void msgsetarg(int i, std::string_view text) noexcept;

// Loads the catalogue at `path` in `mode` (1 messages, 2 titles, 3 both).
// Never fails: a file that cannot be used is reported on standard error and
// ends the program with status 1.
[[nodiscard]] std::unique_ptr<MsgCatalog> msggetmessages(int mode, const char* path);

// Message n of `handle` with its escapes expanded from `args` (normally
// msgargs; null entries count as empty).  When `code` is given, the number
// of a ~C(n) escape is stored there.  A number the catalogue does not hold
// (out of range, deleted, or a handle without messages) is reported on
// standard error and ends the program with status 1.
[[nodiscard]] std::string msgretrievemessage(const MsgCatalog* handle, int n, int* code,
                                             const char* const* args);
[[nodiscard]] inline std::string msgretrievemessage(const std::unique_ptr<MsgCatalog>& handle, int n, int* code,
                                                    const char* const* args) {
    return msgretrievemessage(handle.get(), n, code, args);
}

namespace qor::catalog {
// Keys an accelerator escape gives (the user interface's key codes).
inline constexpr int key_escape = 129;
inline constexpr int key_function0 = 140;  // function key n is 140 + n
inline constexpr int no_accelerator = -1;
}  // namespace qor::catalog

// A screen text: message n with its escapes expanded for display.  ~M<c>
// keeps the letter c and makes it the mnemonic (0 when there is none); ~0..~4
// insert the arguments (none when `args` is null); ~N is a line break;
// ~A(F<n>) and ~A(E) append " (F<n>)" or " (ESC)" and give the accelerator
// key 140 + n or 129 when `accelerator` is asked for (-1 when there is none),
// and vanish when it is not.  Any other escape vanishes with its tilde.
// Bad numbers end the program as in msgretrievemessage.
[[nodiscard]] std::string msgretrievechar(const MsgCatalog* handle, int n, int* mnemonic, int* accelerator,
                                          const char* const* args);

// A switch word: entry n of a switch catalogue (loaded with titles) with its
// ~C(code) escape taken out and the code stored in `code` when asked for;
// every other escape vanishes with its tilde.  Bad numbers end the program
// as in msgretrievemessage; an entry whose text or title offset lies outside
// its block is reported as a corrupt file and ends the program with status 1.
[[nodiscard]] std::string msgretrieveswitch(const MsgCatalog* handle, int n, int* code);
