/*
 * Loads numbered message catalogues into memory and expands their tilde escapes when a text is
 * fetched. msggetmessages reads the file strictly front to back, since each table starts where the
 * one before it ended, and turns the integer tables into host order. The retrieval functions first
 * check the number, then run one shared walk over the text and differ only in the escape handler
 * they pass to it. Arguments live in process-wide buffers reached through msgargs. An unusable
 * file or number ends the program, while a table cut short is reported and loading goes on.
 */
#include "common/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/byteorder.h"
#include "common/fileio.h"

namespace cat = qor::catalog;

std::unique_ptr<MsgCatalog> msg;
std::unique_ptr<MsgCatalog> swtch;

// The pointers are null until the first load or the first msgsetarg call aims them at one of the
// two buffer sets.
char* msgargs[cat::nargs];
char msgargst[cat::nargs][cat::arg_size];

namespace {

char ui_args[cat::nargs][cat::ui_arg_size];
bool ui_flavour = false;

// Points msgargs at the flavour's buffers.  The user interface keeps the
// buffers it was given first for the life of the program.
void point_args() noexcept {
    if (ui_flavour) {
        // Only the first call has an effect in this flavour. The other branch aims the pointers at
        // msgargst again on each load.
        if (msgargs[0] != nullptr) return;
        for (int i = 0; i < cat::nargs; ++i) msgargs[i] = ui_args[i];
    } else {
        for (int i = 0; i < cat::nargs; ++i) msgargs[i] = msgargst[i];
    }
}

// Finds the size of a buffer by comparing its address with both sets. A pointer that starts
// neither is taken to have the current flavour's size, so a buffer put into msgargs from elsewhere
// must be at least that large.
std::size_t arg_capacity(const char* p) noexcept {
    for (int i = 0; i < cat::nargs; ++i) {
        if (p == msgargst[i]) return cat::arg_size;
        if (p == ui_args[i]) return cat::ui_arg_size;
    }
    return ui_flavour ? cat::ui_arg_size : cat::arg_size;
}

// A number as the header fields and code escapes hold it: leading blanks,
// then decimal digits up to the first other character.
long long decimal(std::string_view s, bool allow_sign) noexcept {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool neg = false;
    if (allow_sign && i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Further digits are passed over once the value reaches 10^11, so the result stays below
        // 10^12 and cannot overflow however long the digit string is.
        if (v < 100000000000LL) v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

// exit does not unwind the stack, so destructors of the callers' local objects do not run; open
// descriptors are closed by the end of the process.
[[noreturn]] void fail(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

// Only reports. The caller decides whether to go on, as read_table does, or to end the program, as
// the loader does for a short header.
void not_recognizable(const char* path, const char* why) {
    std::fprintf(stderr, "File %s is not recognizable as a message file\n", path);
    std::fputs(why, stderr);
}

// Reads a table of `count` elements, never more than the file still holds;
// a short table is reported (loading goes on with the whole elements read)
// and what it held is consumed.
template <class T>
std::vector<T> read_table(int fd, long long count, off_t file_left, const char* path, const char* why) {
    std::vector<T> out;
    if (count <= 0) return out;
    const long long want = count * static_cast<long long>(sizeof(T));
    // Limiting the size to what the file holds keeps a wrong header length from causing a huge
    // allocation. A negative remainder, possible after a seek past the end, counts as 0.
    const long long take = std::min<long long>({want, std::max<off_t>(file_left, 0), INT32_MAX});
    std::vector<unsigned char> raw(static_cast<std::size_t>(take));
    long long got = 0;
    if (take > 0) {
        int r = readn(fd, raw.data(), static_cast<int>(take));
        got = r > 0 ? r : 0;
    }
    // A partial last element is dropped: ten 32-bit offsets want 40 bytes, and with 22 left the
    // result has 5 elements while all 22 bytes are consumed.
    out.resize(static_cast<std::size_t>(got) / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
    if (got < want) not_recognizable(path, why);
    return out;
}

// Bytes from the current position to the end. A failed call gives 0, so the table read next comes
// out empty and is reported as short.
off_t file_left(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return 0;
    off_t here = kvllseek(fd, 0, SEEK_CUR);
    return here < 0 ? 0 : st.st_size - here;
}

}  // namespace

bool MsgCatalog::is_deleted(int n) const noexcept {
    // The cast keeps only 16 bits, so n must already be in range; check_number tests it against
    // count before asking here.
    return std::find(deleted.begin(), deleted.end(), static_cast<std::int16_t>(n)) != deleted.end();
}

namespace {

std::string_view entry(const std::vector<std::int32_t>& offsets, const std::vector<char>& block, int n) noexcept {
    // An offset table that was cut short has fewer entries than count, so a valid message number
    // can still miss here and gives an empty text.
    if (n < 0 || static_cast<std::size_t>(n) >= offsets.size()) return {};
    std::int32_t off = offsets[static_cast<std::size_t>(n)];
    if (off < 0 || static_cast<std::size_t>(off) >= block.size()) return {};
    const char* p = block.data() + off;
    // The length is bounded by the end of the block, because the last text may have lost its NUL
    // when the file was cut short.
    return std::string_view(p, strnlen(p, block.size() - static_cast<std::size_t>(off)));
}

}  // namespace

std::string_view MsgCatalog::text(int n) const noexcept { return entry(textoffsets, texts, n); }
std::string_view MsgCatalog::title(int n) const noexcept { return entry(titleoffsets, titles, n); }

void msguseuiargs() noexcept { ui_flavour = true; }

void msgsetarg(int i, std::string_view text) noexcept {
    if (i < 0 || i >= cat::nargs) return;
    // Allows arguments to be set before any catalogue has been loaded.
    if (msgargs[i] == nullptr) point_args();
    if (msgargs[i] == nullptr) return;
    std::size_t cap = arg_capacity(msgargs[i]);
    // One byte is kept for the NUL; longer text is cut without notice.
    std::size_t n = std::min(text.size(), cap - 1);
    if (n > 0) std::memcpy(msgargs[i], text.data(), n);  // an empty view may have no data pointer
    msgargs[i][n] = '\0';
}

std::unique_ptr<MsgCatalog> msggetmessages(int mode, const char* path) {
    int fd = kvlopen(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "Unable to open message file %s\n", path);
        fail(1);
    }
    // Closes the descriptor when the loader returns.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    char header[cat::header_size];
    if (readn(fd, header, static_cast<int>(sizeof header)) != static_cast<int>(sizeof header)) {
        not_recognizable(path, "The file is not long enough for the initial lengths");
        fail(1);
    }
    // The view is limited to the field's width because the header has no NUL and digits of a
    // neighbouring field could otherwise be read on.
    auto field = [&](cat::HeaderField f) { return decimal(std::string_view(header + f.off, f.width), false); };
    auto h = std::make_unique<MsgCatalog>();
    h->count = static_cast<std::int16_t>(field(cat::field_count));
    h->titlesize = static_cast<std::int32_t>(field(cat::field_titlesize));
    h->textsize = static_cast<std::int32_t>(field(cat::field_textsize));
    h->ndeleted = static_cast<std::int16_t>(field(cat::field_deleted));
    if (h->count < 1) {
        std::fprintf(stderr, "No messages in message file %s\n", path);
        fail(1);
    }
    // Reading these bytes moves the position to 56, where the tables begin. A short read needs no
    // check, as the tables after it then come out short and are reported.
    char skipped[cat::skipped_size];
    (void)readn(fd, skipped, static_cast<int>(sizeof skipped));

    if (h->ndeleted > 0) {
        h->deleted = read_table<std::int16_t>(fd, h->ndeleted, file_left(fd), path,
                                              "Insufficient length for the deleted message numbers\n");
        // Uses the number of elements really read, which may be below ndeleted and never exceeds
        // it, so it fits the 16-bit count.
        switch_short(h->deleted.data(), static_cast<std::int16_t>(h->deleted.size()));
    }
    const long long n = h->count;
    if (mode == cat::load_messages || mode == cat::load_both) {
        // Stays true even when the tables below come out short; the entries lost that way read as
        // empty texts.
        h->has_messages = true;
        h->textoffsets = read_table<std::int32_t>(fd, n, file_left(fd), path,
                                                  "Insufficient length for the message offsets\n");
        switch_long(h->textoffsets.data(), static_cast<std::int16_t>(h->textoffsets.size()));
        h->texts = read_table<char>(fd, h->textsize, file_left(fd), path, "Insufficient length for the message text\n");
    } else {
        (void)kvllseek(fd, static_cast<off_t>(4 * n + h->textsize), SEEK_CUR);
    }
    // A titles-only load has just skipped the message tables: with 10 messages and 500 bytes of
    // text it moves on by 4 * 10 + 500 = 540 bytes to reach the title offsets.
    if (mode == cat::load_titles || mode == cat::load_both) {
        h->has_titles = true;
        h->titleoffsets = read_table<std::int32_t>(fd, n, file_left(fd), path,
                                                   "Insufficient length for the title offsets\n");
        switch_long(h->titleoffsets.data(), static_cast<std::int16_t>(h->titleoffsets.size()));
        h->titles = read_table<char>(fd, h->titlesize, file_left(fd), path, "Insufficient length for the title text\n");
    }
    point_args();
    return h;
}

namespace {

// Ends the program for a number the catalogue does not hold.
void check_number(const MsgCatalog* handle, int n) {
    // Tested before is_deleted, which needs both a non-null handle and a number in 16-bit range.
    if (handle == nullptr || !handle->has_messages || n < 0 || n >= handle->count) {
        std::fprintf(stderr, "Message number %d not found\n", n);
        fail(1);
    }
    if (handle->is_deleted(n)) {
        std::fprintf(stderr, "Message number %d has been deleted\n", n);
        fail(1);
    }
}

// The number of a ~C(...) group at the start of t (after "C("), which is
// consumed up to and with its ')'.
int code_group(std::string_view& t) noexcept {
    // Without a closing parenthesis the whole rest of the text counts as the group and is
    // consumed. "12)abc" gives 12 and leaves "abc".
    auto close = t.find(')');
    long long v = decimal(t.substr(0, close), true);
    t.remove_prefix(close == std::string_view::npos ? t.size() : close + 1);
    return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The inside of an ~A(...) group (t starts after the '('): what it appends
// to a screen text and the key it gives; the group is consumed with its ')'.
void accelerator_group(std::string_view& t, std::string& out, int& key) {
    auto close = t.find(')');
    std::string_view inside = t.substr(0, close);
    t.remove_prefix(close == std::string_view::npos ? t.size() : close + 1);
    // The first E or F anywhere in the group decides. With neither, key is left alone, so the
    // caller's preset value stands.
    auto first = inside.find_first_of("EF");
    if (first == std::string_view::npos) return;
    if (inside[first] == 'E') {
        out += " (ESC)";
        key = cat::key_escape;
        return;
    }
    // At most two digits are taken: "F12" appends " (F12)" and gives key 140 + 12 = 152, and
    // "F123" gives the same.
    std::size_t d = first + 1, end = d;
    while (end < inside.size() && end < d + 2 && inside[end] >= '0' && inside[end] <= '9') ++end;
    if (end == d) return;  // an F without its number names no key
    std::string_view digits = inside.substr(d, end - d);
    out += " (F";
    out += digits;
    out += ')';
    key = cat::key_function0 + static_cast<int>(decimal(digits, false));
}

// Copies a catalogue text, handing each ~X escape to `escape(c, rest, out)`
// with `rest` just after the X, so that it may consume a group; a final
// tilde ends the text.  One walk serves every retrieval flavour.
template <class Escape>
std::string expand_text(std::string_view t, Escape escape) {
    std::string out;
    out.reserve(t.size() + 8);
    while (!t.empty()) {
        // Each round removes at least the tilde and the letter after it, so the loop ends whatever
        // the handler consumes. A doubled tilde is an escape named '~', not a literal one.
        auto tilde = t.find('~');
        out += t.substr(0, tilde);
        if (tilde == std::string_view::npos) break;
        t.remove_prefix(tilde + 1);
        if (t.empty()) break;
        char c = t.front();
        t.remove_prefix(1);
        escape(c, t, out);
    }
    return out;
}

// Appends argument ~0..~4 named by digit c; digits 5 to 9 name no argument
// and insert nothing.
void append_argument(char c, const char* const* args, std::string& out) {
    int d = c - '0';
    if (d < cat::nargs && args != nullptr && args[d] != nullptr) out += args[d];
}

}  // namespace

std::string msgretrievechar(const MsgCatalog* handle, int n, int* mnemonic, int* accelerator,
                            const char* const* args) {
    check_number(handle, n);
    // Both outputs get their defaults before the walk, so they are defined even when the text has
    // no such escape.
    if (mnemonic) *mnemonic = 0;
    if (accelerator) *accelerator = cat::no_accelerator;
    return expand_text(handle->text(n), [&](char c, std::string_view& t, std::string& out) {
        if (c == 'M') {
            // The letter is only looked at, not removed, so the walk then copies it as ordinary
            // text. The cast keeps characters above 127 positive.
            if (!t.empty() && mnemonic) *mnemonic = static_cast<unsigned char>(t.front());
        } else if (c == 'N') {
            out += '\n';
        } else if (c >= '0' && c <= '9') {
            append_argument(c, args, out);
        } else if (c == 'A' && !t.empty() && t.front() == '(') {
            t.remove_prefix(1);
            // The group has to be consumed even when no key is wanted, or its "(F3)" would show up
            // in the text.
            if (accelerator) {
                accelerator_group(t, out, *accelerator);
            } else {
                auto close = t.find(')');
                t.remove_prefix(close == std::string_view::npos ? t.size() : close + 1);
            }
        }
    });
}

std::string msgretrieveswitch(const MsgCatalog* handle, int n, int* code) {
    check_number(handle, n);
    const auto at = static_cast<std::size_t>(n);
    // An offset missing from a short or unloaded table becomes -1 and fails the check below, so a
    // catalogue loaded without titles ends the program here.
    const long long text_off = at < handle->textoffsets.size() ? handle->textoffsets[at] : -1;
    const long long title_off = at < handle->titleoffsets.size() ? handle->titleoffsets[at] : -1;
    if (text_off < 0 || text_off >= static_cast<long long>(handle->texts.size()) || title_off < 0 ||
        title_off >= static_cast<long long>(handle->titles.size())) {
        std::fprintf(stderr, "Message file corrupt: %d %lld %lld\n", n, title_off, text_off);
        fail(1);
    }
    return expand_text(handle->text(n), [&](char c, std::string_view& t, std::string&) {
        if (c == 'C' && !t.empty() && t.front() == '(') {
            t.remove_prefix(1);
            int v = code_group(t);
            // Written only when a ~C group is met; otherwise the caller's value stays, so callers
            // should preset it. If there are several groups, the last one wins.
            if (code) *code = v;
        }
    });
}

std::string msgretrievemessage(const MsgCatalog* handle, int n, int* code, const char* const* args) {
    check_number(handle, n);
    return expand_text(handle->text(n), [&](char c, std::string_view& t, std::string& out) {
        if (c == 'N') {
            out += '\n';
        } else if (c >= '0' && c <= '9') {
            // A null args or a null entry inserts nothing, and the digit is still dropped.
            append_argument(c, args, out);
        } else if (c == 'C' && !t.empty() && t.front() == '(') {
            t.remove_prefix(1);
            int v = code_group(t);
            // As in msgretrieveswitch, code keeps the caller's value when the message has no ~C
            // group.
            if (code != nullptr) *code = v;
        }
        // 'M' and every other character vanish with their tilde.
    });
}
