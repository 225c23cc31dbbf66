#include "mtload/ld_switches.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mtload/ld_seams.h"
#include "mtload/load_sm1.h"

namespace qor::ld {

namespace L = qor::load_sm1;

// ---------------------------------------------------------------------------
// Error list

void ErrorList::message(int number, int site, std::vector<std::string> args) {
    DeferredError e;
    e.kind = 1;
    e.site = site;
    e.number = number;
    if (args.size() > 5) args.resize(5);
    for (auto& a : args)
        if (a.size() > 1023) a.resize(1023);
    e.args = std::move(args);
    e.saved_errno = errno;
    list_.push_back(std::move(e));
}

void ErrorList::syserr(std::string text, int err, int site) {
    DeferredError e;
    e.kind = 2;
    e.site = site;
    e.number = 1;
    if (text.size() > 1023) text.resize(1023);
    e.args.push_back(std::move(text));
    e.saved_errno = err;
    list_.push_back(std::move(e));
}

// ---------------------------------------------------------------------------
// State helpers

int SwitchState::remote_mode() const { return get(L::remote_mode); }
bool SwitchState::handed_over() const { return remote_mode() == 0 && get(L::remotehost_flag) == 1; }

namespace {

// Abbreviation rule of keyword tables: a word shorter than the table word
// matches a leading part of it; one of equal or greater length must be equal.
int abbrev_cmp(std::string_view word, std::string_view table_word) noexcept {
    if (word.size() < table_word.size()) {
        int c = word.compare(table_word.substr(0, word.size()));
        return c;
    }
    return word.compare(table_word);
}

bool starts_digit(std::string_view s) { return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])); }

// A decimal number that begins with a digit; the digits are read and the
// value must fit an int32.
bool read_number(std::string_view s, std::int32_t& out) {
    if (!starts_digit(s)) return false;
    long long v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return false;
    }
    out = static_cast<std::int32_t>(v);
    return true;
}

// A word at pos that a handler may take as a value: it exists and does not
// begin with '-'.
bool value_at(const Args& a, std::size_t pos) { return pos < a.size() && !(a[pos].size() && a[pos][0] == '-'); }

std::string lowered(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}


void set_text(SwitchState& st, const layout::Text& t, std::string_view v) { t.set(st.seg.data(), v); }

bool restore_run(const SwitchState& st) { return !st.verify && !st.listindex; }

// ---- value tables ----
constexpr Keyword kCollision[] = {{"large", 1}, {"newer", 2}, {"replace", 3}, {"skip", 4}};
constexpr Keyword kDateformat[] = {{"dmy", 2}, {"mdy", 1}, {"ymd", 3}};
constexpr Keyword kDevtype[] = {{"8mm", 1},    {"dds", 2}, {"dlt", 7}, {"floppy", 4},
                                {"null", 5},   {"qic", 0}, {"reel", 3}};
constexpr Keyword kEncryption[] = {{"DES", 2}, {"native", 1}};
constexpr Keyword kLinks[] = {{"hardtosoft", 3}, {"preserve", 4}, {"resolve", 1}, {"softtohard", 2}};
constexpr Keyword kRelation[] = {{"eq", 1}, {"gt", 3}, {"lt", 0}, {"ne", 2}};
constexpr Keyword kReport[] = {{"names", 1}, {"position", 2}, {"statistics", 3}, {"verbose", 4}};
constexpr Keyword kRevision[] = {{"first", 1}, {"last", 2}};
constexpr Keyword kScope[] = {{"all", 1}, {"contents", 2}, {"structures", 3}};
constexpr Keyword kShiftcase[] = {{"downshift", 1}, {"upshift", 2}};
constexpr Keyword kTapeformat[] = {{"cpio", 2}, {"cpiob", 6}, {"cpioc", 5}, {"fbackup", 7}, {"native", 4}, {"tar", 1}};

bool word_is(std::string_view word, std::string_view fixed) { return abbrev_cmp(word, fixed) == 0 && !word.empty(); }

// ---- handler kinds shared by many names ----

// A flag that is stored in every pass.
template <const L::I32* F, std::int32_t V = 1, bool RestoreOnly = false>
int flag_every(SwitchState& st, std::size_t&, const Args&, int, int) {
    if (RestoreOnly && !restore_run(st)) return -1;
    st.set(*F, V);
    return 0;
}

// A flag stored in the handler's own pass.
template <const L::I32* F>
int flag_own(SwitchState& st, std::size_t&, const Args&, int own, int cur) {
    if (own == cur) st.set(*F, 1);
    return 0;
}

// A number stored in every pass.
template <const L::I32* F>
int number_every(SwitchState& st, std::size_t& pos, const Args& a, int, int) {
    if (!value_at(a, pos)) return -1;
    std::int32_t v;
    if (!read_number(a[pos], v)) return -1;
    ++pos;
    st.set(*F, v);
    return 0;
}

int sw_none(SwitchState&, std::size_t&, const Args&, int, int) { return 0; }

// ---- individual handlers ----

// Up to two {keyword number} pairs, at least one (-byterange, -filesize).
struct NumberPair {
    std::string_view first, second;
    const L::I32* first_field;
    const L::I32* second_field;
};
constexpr NumberPair kByterange{"startbyte", "endbyte", &L::byterange_start, &L::byterange_end};
constexpr NumberPair kFilesize{"Max", "min", &L::filesize_max, &L::filesize_min};

template <const NumberPair* P>
int sw_number_pairs(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    int pairs = 0;
    for (int i = 0; i < 2 && value_at(a, pos); ++i) {
        bool first = word_is(a[pos], P->first);
        if (!first && !word_is(a[pos], P->second)) break;
        std::int32_t v;
        if (!value_at(a, pos + 1) || !read_number(a[pos + 1], v)) return -1;
        if (own == cur) st.set(first ? *P->first_field : *P->second_field, v);
        pos += 2;
        ++pairs;
    }
    return pairs ? 0 : -1;
}

int sw_collision(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!restore_run(st)) return -1;
    if (!value_at(a, pos)) return 0;
    if (!word_is(a[pos], "confirm")) {
        int code = search_keyword(a[pos], kCollision, false);
        if (code < 0) return -1;
        if (own == cur) {
            switch (code) {
            case 1: st.set(L::collision, 2); break;
            case 2: st.set(L::collision, 1); break;
            case 3: st.set(L::replace_existing, 1); break;
            case 4: st.set(L::replace_existing, 0); break;
            }
        }
        ++pos;
    }
    if (value_at(a, pos) && word_is(a[pos], "confirm")) {
        st.set(L::confirm, 1);
        ++pos;
    }
    return 0;
}

int sw_dateformat(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return -1;
    int code = search_keyword(a[pos], kDateformat, false);
    if (code < 0) return -1;
    ++pos;
    if (own == cur) {
        static constexpr std::string_view formats[] = {"", "%m/%d/%y  %X", "%d/%m/%y  %X", "%y/%m/%d  %X"};
        st.set(L::dateformat_code, code);
        set_text(st, L::dateformat_text, formats[code]);
    }
    return 0;
}

int sw_delete(SwitchState& st, std::size_t& pos, const Args& a, int, int) {
    st.set(L::replace_existing, 1);
    if (pos >= a.size()) return 0;
    if (value_at(a, pos) && word_is(a[pos], "confirm")) {
        st.set(L::confirm, 1);
        ++pos;
        return 0;
    }
    const std::string& w = a[pos];
    return (!w.empty() && (w[0] == '/' || w[0] == '-')) ? 0 : -1;
}

int sw_devtype(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos) || a[pos].size() > 19) return -1;
    int code = search_keyword(lowered(a[pos]), kDevtype, true);
    if (code < 0) return -1;
    ++pos;
    if (own != cur || code == 5) return 0;
    struct Kind { std::int32_t stored, buffer, block; bool partition; };
    Kind k{};
    switch (code) {
    case 0: k = {0, 32768, 512, true}; break;
    case 1: k = {1, 32768, 32768, true}; break;
    case 2: k = {2, 32768, 32768, true}; break;
    case 3: k = {3, 32768, 32768, false}; break;
    case 4: k = {4, 10240, 512, false}; break;
    case 7: k = {2, 32768, 32768, true}; break;
    }
    st.set(L::devtype, k.stored);
    st.set(L::progbuffer, k.buffer);
    st.set(L::tapeblock, k.block);
    if (k.partition) st.set(L::partition, 1);
    if (code == 4) st.set(L::floppy_size, 1200);
    st.set(L::device_is_tape, 1);
    return 0;
}

int sw_directory(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos) || a[pos].size() > 1023) return -1;
    if (own == cur) {
        st.set(L::directory_flag, 1);
        set_text(st, L::directory, a[pos]);
        st.dirname = a[pos];
    }
    ++pos;
    return 0;
}

int sw_encrypt(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return 0;
    if (a[pos][0] == '/') return -1;
    st.set(L::encrypt_kind, 1);
    std::string key;
    int code = search_keyword(a[pos], kEncryption, true);
    if (code > 0) {
        st.set(L::encrypt_kind, code);
        const bool next_is_value = pos + 1 < a.size() && !a[pos + 1].empty() && a[pos + 1][0] != '-' &&
                                   a[pos + 1][0] != '/';
        if (next_is_value) {
            key = a[pos + 1];
            pos += 2;
        } else {
            key = a[pos];
            ++pos;
        }
    } else {
        key = a[pos];
        ++pos;
    }
    if (own == cur) {
        if (key.size() > 8) return -1;
        st.key = key;
    }
    return 0;
}

// [host:]path of -errorfile and -listfile.
int file_with_host(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur, const L::I32& flag,
                   const layout::Text& host_f, const layout::Text& path_f) {
    if (!value_at(a, pos) || a[pos].size() > 1023) return -1;
    std::string word = a[pos++];
    if (own != cur) return 0;
    std::string host, path = word;
    if (auto c = word.find(':'); c != std::string::npos) {
        host = lowered(word.substr(0, c));
        path = word.substr(c + 1);
    }
    if (!host.empty() && st.remote_mode() != 2 && !st.handed_over() && !host_known(host))
        st.errors.message(51, 309, {host});
    if (expand_path(path) < 0) return -1;
    st.set(flag, 1);
    set_text(st, host_f, host);
    set_text(st, path_f, path);
    return 0;
}

int sw_errorfile(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    return file_with_host(st, pos, a, own, cur, L::errorfile_flag, L::errorfile_host, L::errorfile_path);
}

int sw_listfile(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    return file_with_host(st, pos, a, own, cur, L::listfile_flag, L::listfile_host, L::listfile_path);
}

int sw_filerange(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    int pairs = 0;
    for (int i = 0; i < 2 && value_at(a, pos); ++i) {
        bool start = word_is(a[pos], "startbyte");
        bool end = !start && word_is(a[pos], "endbyte");
        if (!start && !end) break;
        if (pos + 1 >= a.size()) return -1;
        const std::string& name = a[pos + 1];
        if (own == cur && (name.empty() || name[0] == '/' || name[0] == '-')) {
            st.errors.message(180, 310, {name});
            return -1;
        }
        if (name.size() > 1023) return -1;
        if (own == cur) {
            st.set(start ? L::filerange_start_flag : L::filerange_end_flag, 1);
            set_text(st, start ? L::filerange_start : L::filerange_end, name);
        }
        pos += 2;
        ++pairs;
    }
    return pairs ? 0 : -1;
}

int sw_identifier(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return -1;
    const std::string& w = a[pos];
    if (std::isalpha(static_cast<unsigned char>(w[0]))) {
        if (w.size() >= L::identifier_name.width) return -1;
        if (own == cur) set_text(st, L::identifier_name, w);
    } else {
        std::int32_t n;
        if (!read_number(w, n) || n < 1) return -1;
        if (own == cur) st.set(L::identifier_number, n - 1);
    }
    ++pos;
    return 0;
}

int sw_ignorekill(SwitchState& st, std::size_t&, const Args&, int own, int cur) {
    if (own == cur) st.noKill = true;
    return 0;
}

// The index word: [host:]path.  Local paths must be a regular file or a
// directory (a directory holds several indexes).
void index_path(SwitchState& st, const std::string& word) {
    st.set(L::index_file_given, 1);
    std::string host, path = word;
    if (auto c = word.find(':'); c != std::string::npos && c > 0) {
        host = lowered(word.substr(0, c));
        path = word.substr(c + 1);
    }
    set_text(st, L::index_host, host);
    set_text(st, L::index_path, path);
    if (!host.empty()) {
        if (!host_known(host)) {
            st.errors.message(51, 308, {host});
            return;
        }
        int kind = remote_path_kind(host, path);
        if (kind == 4) st.complexindex = true;
        else if (kind != 1) st.errors.syserr(word, kind < 0 ? ENOSYS : ENOENT, 309);
        return;
    }
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        st.errors.syserr(path, errno, 309);
        return;
    }
    if (S_ISDIR(sb.st_mode)) st.complexindex = true;
    else if (!S_ISREG(sb.st_mode)) st.errors.syserr(path, ENOENT, 309);
}

int sw_index(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    st.set(L::index_flag, 1);
    if (!value_at(a, pos) || a[pos].size() > 1023) return 0;
    if (word_is(a[pos], "ontape")) {
        st.set(L::index_ontape, 1);
        ++pos;
        return 0;
    }
    std::string path = a[pos++];
    if (own == cur && st.remote_mode() != 2 && !st.handed_over()) index_path(st, path);
    if (value_at(a, pos) && word_is(a[pos], "ontape")) {
        st.set(L::index_ontape, 1);
        ++pos;
    }
    return 0;
}

template <const L::TimeFilter* F>
int sw_timefilter(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return -1;
    int rel = search_keyword(a[pos], kRelation, false);
    if (rel < 0) return -1;
    if (!value_at(a, pos + 1) || !starts_digit(a[pos + 1])) return -1;
    std::string date = a[pos + 1];
    pos += 2;
    if (own != cur) return 0;
    std::int32_t t = 0;
    if (read_date(date, st.get(L::dateformat_code), t) != 0) {
        st.errors.message(336, 176, {date});
        return -1;
    }
    st.set(F->flag(), 1);
    st.set(F->set(rel), 1);
    st.set(F->time(rel), t);
    return 0;
}

int sw_links(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!restore_run(st) || !value_at(a, pos)) return -1;
    int code = search_keyword(a[pos], kLinks, false);
    if (code < 0 || code == 1) return -1;
    ++pos;
    if (own == cur) {
        if (code == 3) st.set(L::links_hard_to_soft, 1);
        if (code == 2) st.set(L::links_soft_to_hard, 1);
    }
    return 0;
}

template <const layout::Table* T, const L::I32* C>
int sw_mail(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return -1;
    std::string addr = a[pos++];
    if (own != cur) return 0;
    if (addr.size() >= L::mail_address.width) return -1;
    std::int32_t n = st.get(*C);
    if (n < 0 || static_cast<std::size_t>(n) >= L::mail_max) return 0;  // the list is full
    T->field(static_cast<std::size_t>(n), L::mail_address).set(st.seg.data(), addr);
    st.set(*C, n + 1);
    return 0;
}

int sw_menuresponse(SwitchState& st, std::size_t& pos, const Args& a, int, int) {
    std::int32_t v;
    if (pos < a.size() && read_number(a[pos], v)) {
        st.set(L::menuresponse, v);
        ++pos;
    } else {
        st.set(L::menuresponse, -1);
    }
    return 0;
}

int sw_olmrobot(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return -1;
    std::string lib = a[pos++];
    if (cur == 0) {
        if (own == cur) set_text(st, L::volid_library, lib);
        return 0;
    }
    if (st.get(L::volid_flag) != 1) {
        st.errors.message(367, 311);
        return -1;
    }
    return 0;
}

template <const L::DestList* D, bool Device>
int sw_message_dest(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return -1;
    std::string v = a[pos++];
    if (v.size() > 1023) v.resize(1023);
    if (own != cur) return 0;
    return add_message_destination(st, *D, v, Device);
}

int sw_on(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (pos >= a.size()) return -1;
    std::string first = a[pos++];
    if (own == cur && !word_is(first, "tapeerror")) return -1;
    if (!value_at(a, pos)) return -1;
    std::string second = a[pos++];
    if (own != cur) return 0;
    if (word_is(second, "skip")) st.set(L::on_tapeerror, 1);
    else if (word_is(second, "quit")) st.set(L::on_tapeerror, 2);
    else if (word_is(second, "ask")) st.set(L::on_tapeerror, 0);
    else return -1;
    return 0;
}

int sw_pipename(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos) || a[pos].size() > 1023) return -1;
    std::string path = a[pos++];
    if (own != cur) return 0;
    st.set(L::pipename_flag, 1);
    set_text(st, L::pipename, path);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        st.errors.syserr(path, errno, 312);
        return -1;
    }
    unsigned char word[4];
    layout::put_i32(word, st.mainpid);
    bool ok = write(fd, word, sizeof word) == static_cast<ssize_t>(sizeof word);
    int err = errno;
    close(fd);
    if (!ok) {
        st.errors.syserr(path, err, 312);
        return -1;
    }
    return 0;
}

int sw_remotedevice(SwitchState& st, std::size_t& pos, const Args& a, int, int) {
    if (!value_at(a, pos)) return -1;
    st.set(L::remotedevice_flag, 1);
    set_text(st, L::remotedevice_host, lowered(a[pos++]));
    return 0;
}

int sw_remotehost(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return -1;
    std::string host = lowered(a[pos++]);
    if (own != cur) return 0;
    set_text(st, L::remotehost, host);
    if (st.remote_mode() == 0) st.set(L::remotehost_flag, 1);
    return 0;
}

int sw_report(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (pos >= a.size() || a[pos].empty() || a[pos][0] == '-' || a[pos][0] == '/' || a[pos][0] == '.') {
        st.set(L::report_names, 1);
        return 0;
    }
    if (own != cur) {
        ++pos;
        return 0;
    }
    switch (search_keyword(a[pos], kReport, false)) {
    case 1: st.set(L::report_names, 1); st.set(L::report_names_only, 1); break;
    case 2: st.set(L::report_position, 1); break;
    case 3: st.set(L::report_statistics, 1); break;
    case 4: st.set(L::report_names, 1); break;
    default: st.set(L::report_names, 1); return 0;  // not a report word: left for what follows
    }
    ++pos;
    return 0;
}

int sw_revision(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos)) return -1;
    int code = search_keyword(a[pos], kRevision, false);
    if (code < 0) return -1;
    ++pos;
    if (own == cur && code == 1) st.set(L::revision_first, 1);
    return 0;
}

int sw_scope(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!restore_run(st) || !value_at(a, pos)) return -1;
    int code = search_keyword(a[pos], kScope, false);
    if (code < 0) return -1;
    ++pos;
    if (own == cur) {
        if (code == 2) st.set(L::scope_contents, 1);
        if (code == 3) st.set(L::scope_structures, 1);
    }
    return 0;
}

int sw_screenbuffer(SwitchState& st, std::size_t& pos, const Args& a, int, int) {
    std::int32_t v;
    if (!value_at(a, pos) || !read_number(a[pos], v)) return -1;
    ++pos;
    st.set(L::screen_size, std::clamp<std::int32_t>(v, 20, 2048));
    return 0;
}

int sw_shiftcase(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!restore_run(st) || !value_at(a, pos)) return -1;
    int code = search_keyword(a[pos], kShiftcase, false);
    if (code < 0) return -1;
    ++pos;
    if (own == cur) st.set(code == 1 ? L::shiftcase_down : L::shiftcase_up, 1);
    return 0;
}

int sw_tapeformat(SwitchState&, std::size_t& pos, const Args& a, int, int) {
    // The format actually read is the one the volume reader detects.
    if (!value_at(a, pos) || search_keyword(a[pos], kTapeformat, true) < 0) return -1;
    ++pos;
    return 0;
}

int sw_tapesize(SwitchState&, std::size_t& pos, const Args& a, int, int) {
    if (value_at(a, pos)) ++pos;
    return 0;
}

template <const L::I32* F>
int sw_uili(SwitchState& st, std::size_t& pos, const Args& a, int, int) {
    if (!value_at(a, pos)) return 0;
    st.set(L::report_names, 0);
    std::int32_t v;
    if (!read_number(a[pos], v)) return -1;
    ++pos;
    st.set(*F, v);
    return 0;
}

int sw_uilidotz(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos) || a[pos].size() >= L::uili_image.width) return -1;
    std::string name = a[pos++];
    if (own == cur) {
        set_text(st, L::uili_image, name);
        st.set(L::report_names, 0);
    }
    return 0;
}

int sw_volid(SwitchState& st, std::size_t& pos, const Args& a, int own, int cur) {
    if (!value_at(a, pos) || a[pos][0] == '/') return 0;
    std::string v = a[pos++];
    if (own != cur) return 0;
    st.set(L::volid_flag, 1);
    auto colon = v.find(':');
    set_text(st, L::volid_pool, v.substr(0, colon));
    if (colon == std::string::npos) return 0;
    std::string_view rest = std::string_view(v).substr(colon + 1);
    int result = 0;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = i;
        while (j < rest.size() && rest[j] != ' ') ++j;
        if (j > i) {
            std::string_view name = rest.substr(i, j - i);
            if (name.size() > 6) {
                st.errors.message(284, 313, {a[pos - 2]});
                result = -1;
            } else {
                std::int32_t n = st.get(L::volid_count);
                if (n >= 0 && static_cast<std::size_t>(n) < L::volid_max) {
                    L::volid_names.field(static_cast<std::size_t>(n), L::volid_name).set(st.seg.data(), name);
                    st.set(L::volid_count, n + 1);
                }
            }
        }
        i = j;
    }
    return result;
}

// ---- the table ----
constexpr SwitchEntry kTable[] = {
    {"A", 1, sw_timefilter<&L::lastaccess>},
    {"B", 1, sw_timefilter<&L::lastfschange>},
    {"C", 1, sw_encrypt},
    {"D", 1, sw_listfile},
    {"E", 1, sw_errorfile},
    {"F", 1, sw_number_pairs<&kFilesize>},
    {"G", 1, sw_number_pairs<&kByterange>},
    {"L", 1, flag_every<&L::last>},
    {"M", 1, sw_mail<&L::mail_summary, &L::mail_summary_count>},
    {"P", 1, flag_every<&L::pretend>},
    {"Q", 1, flag_every<&L::endpoints>},
    {"R", 1, sw_remotedevice},
    {"S", 1, flag_every<&L::statsonly>},
    {"T", 1, flag_every<&L::tapeerrors>},
    {"U", 1, flag_every<&L::updatetlm, 1, true>},
    {"V", 0, sw_volid},
    {"Z", 1, flag_own<&L::compare>},
    {"anyuser", 1, flag_every<&L::anyuser>},
    {"b", 1, sw_timefilter<&L::lastmodify>},
    {"background", 1, flag_every<&L::interactive, 0>},
    {"byterange", 1, sw_number_pairs<&kByterange>},
    {"collision", 1, sw_collision},
    {"compare", 1, flag_own<&L::compare>},
    {"confirm", 1, flag_every<&L::confirm>},
    {"d", 1, sw_delete},
    {"dateformat", 0, sw_dateformat},
    {"debugcompare", 1, flag_every<&L::debug_compare>},
    {"debugdiskread", 1, flag_every<&L::debug_diskread>},
    {"debugreader", 1, flag_every<&L::debug_reader>},
    {"debugstatus", 1, flag_every<&L::debug_status>},
    {"delete", 1, sw_delete},
    {"density", 1, number_every<&L::density>},
    {"devtype", 0, sw_devtype},
    {"directory", 1, sw_directory},
    {"e", 1, flag_every<&L::flat, 1, true>},
    {"encrypt", 1, sw_encrypt},
    {"endpoints", 1, flag_every<&L::endpoints>},
    {"errorfile", 1, sw_errorfile},
    {"filerange", 1, sw_filerange},
    {"filesize", 1, sw_number_pairs<&kFilesize>},
    {"flat", 1, flag_every<&L::flat, 1, true>},
    {"g", 1, sw_filerange},
    {"i", 1, sw_index},
    {"identifier", 1, sw_identifier},
    {"ignorekill", 1, sw_ignorekill},
    {"index", 1, sw_index},
    {"j", 1, sw_shiftcase},
    {"k", 1, sw_collision},
    {"l", 1, sw_links},
    {"last", 1, flag_every<&L::last>},
    {"lastaccess", 1, sw_timefilter<&L::lastaccess>},
    {"lastfschange", 1, sw_timefilter<&L::lastfschange>},
    {"lastmodify", 1, sw_timefilter<&L::lastmodify>},
    {"links", 1, sw_links},
    {"listfile", 1, sw_listfile},
    {"m", 1, sw_mail<&L::mail_detail, &L::mail_detail_count>},
    {"maildetail", 1, sw_mail<&L::mail_detail, &L::mail_detail_count>},
    {"mailsummary", 1, sw_mail<&L::mail_summary, &L::mail_summary_count>},
    {"menuresponse", 1, sw_menuresponse},
    {"n", 1, sw_identifier},
    {"noacl", 1, flag_every<&L::noacl>},
    {"noleot", 1, flag_every<&L::noleot>},
    {"nonest", 1, flag_every<&L::nonest>},
    {"o", 1, sw_on},
    {"olmrobot", 0, sw_olmrobot},
    {"omessagedev", 1, sw_message_dest<&L::omessagedev, true>},
    {"omessageuser", 1, sw_message_dest<&L::omessageuser, false>},
    {"on", 1, sw_on},
    {"p", 1, sw_directory},
    {"partition", 1, flag_every<&L::partition, -1>},
    {"pipename", 1, sw_pipename},
    {"pretend", 1, flag_every<&L::pretend>},
    {"progbuffer", 1, number_every<&L::progbuffer>},
    {"promptdelay", 1, number_every<&L::promptdelay>},
    {"q", 1, flag_every<&L::quiet>},
    {"quiet", 1, flag_every<&L::quiet>},
    {"r", 0, sw_remotehost},
    {"remotedevice", 1, sw_remotedevice},
    {"remotehost", 0, sw_remotehost},
    {"report", 1, sw_report},
    {"revision", 1, sw_revision},
    {"s", 1, sw_none},
    {"scope", 1, sw_scope},
    {"screenbuffer", 1, sw_screenbuffer},
    {"shiftcase", 1, sw_shiftcase},
    {"sparse", 1, sw_none},
    {"statsonly", 1, flag_every<&L::statsonly>},
    {"t", 0, sw_tapeformat},
    {"tapeblock", 1, number_every<&L::tapeblock>},
    {"tapeerrors", 1, flag_every<&L::tapeerrors>},
    {"tapeformat", 0, sw_tapeformat},
    {"tapesize", 1, sw_tapesize},
    {"uilidotz", 1, sw_uilidotz},
    {"uilimsgid", 1, sw_uili<&L::uili_msgid>},
    {"uilisemid", 1, sw_uili<&L::uili_semid>},
    {"uilishmid", 1, sw_uili<&L::uili_shmid>},
    {"umessagedev", 1, sw_message_dest<&L::umessagedev, true>},
    {"umessageuser", 1, sw_message_dest<&L::umessageuser, false>},
    {"updatetlm", 1, flag_every<&L::updatetlm, 1, true>},
    {"v", 1, sw_report},
    {"volid", 0, sw_volid},
    {"x", 1, sw_scope},
    {"y", 1, sw_revision},
    {"z", 1, flag_every<&L::noacl>},
};
static_assert(std::size(kTable) == 104);

constexpr bool table_sorted() {
    for (std::size_t i = 1; i < std::size(kTable); ++i)
        if (!(kTable[i - 1].name < kTable[i].name)) return false;
    return true;
}
static_assert(table_sorted());

}  // namespace

int search_keyword(std::string_view word, std::span<const Keyword> table, bool exact) noexcept {
    int low = 0, high = static_cast<int>(table.size()) - 1, mid = 0, c = 1;
    while (low <= high) {
        mid = (low + high) / 2;
        c = exact ? word.compare(table[static_cast<std::size_t>(mid)].word)
                  : abbrev_cmp(word, table[static_cast<std::size_t>(mid)].word);
        if (c == 0) break;
        if (c > 0) low = mid + 1;
        else high = mid - 1;
    }
    return (c == 0 && !table.empty()) ? table[static_cast<std::size_t>(mid)].code : -1;
}

std::span<const SwitchEntry> restore_switches() noexcept { return kTable; }

const SwitchEntry* find_restore_switch(std::string_view name) noexcept {
    auto it = std::lower_bound(std::begin(kTable), std::end(kTable), name,
                               [](const SwitchEntry& e, std::string_view n) { return e.name < n; });
    return (it != std::end(kTable) && it->name == name) ? &*it : nullptr;
}

bool host_known(std::string_view host) {
    if (host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string h(host);
    int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
    if (res) freeaddrinfo(res);
    return rc == 0;
}

void store_defaults(SwitchState& st, std::string_view this_host, std::string_view cwd) {
    auto& s = st;
    s.noKill = false;
    s.set(L::dateformat_code, 1);
    set_text(s, L::dateformat_text, "%m/%d/%y  %X");
    s.set(L::devtype, 2);
    s.set(L::density, 1600);
    s.set(L::floppy_size, 150);
    s.set(L::progbuffer, -1);
    s.set(L::tapeblock, -1);
    s.set(L::promptdelay, 120);
    s.set(L::tapeformat, L::fmt_unknown);
    s.set(L::detected_format, L::fmt_unknown);
    s.set(L::replace_existing, 1);
    s.set(L::screen_size, 2048);
    s.set(L::on_tapeerror, 0);
    s.set(L::menuresponse, 0);
    s.set(L::run_status, 12);
    s.set(L::identifier_number, -1);
    set_text(s, L::identifier_name, "");
    s.set(L::byterange_start, -1);
    s.set(L::byterange_end, -1);
    s.set(L::filesize_max, -1);
    s.set(L::filesize_min, -1);
    for (auto* f : {&L::lastaccess, &L::lastfschange, &L::lastmodify}) {
        s.set(f->flag(), 0);
        for (int r = 0; r < 4; ++r) {
            s.set(f->set(r), -1);
            s.set(f->time(r), 0);
        }
    }
    s.set(L::report_names, st.listindex ? 1 : 0);
    s.set(L::index_search, st.listindex ? 1 : 0);
    s.set(L::pretend, (st.listindex || st.verify) ? 1 : 0);
    s.set(L::reserved_2724, 491520);
    s.set(L::reserved_7900, -1);
    s.set(L::reserved_22560, -1);
    s.set(L::stacker_last_slot, -1);
    s.set(L::stacker_model, -1);
    s.set(L::stacker_sequential, -1);
    s.set(L::stacker_reserved, -1);
    s.set(L::stacker_slot_to_load, 1);
    s.set(L::stacker_loaded_slot, -1);
    s.set(L::partition, 1);
    s.set(L::device_is_tape, -1);
    s.set(L::device_fd, -1);
    s.set(L::no_rewind, -1);
    s.set(L::listfile_fd, -1);
    s.set(L::errorfile_fd, -1);
    s.set(L::mail_detail_fd, -1);
    s.set(L::mail_summary_fd, -1);
    s.set(L::want_file, -1);
    s.set(L::want_block, -1);
    s.set(L::position_volume, -1);
    s.set(L::uili_shmid, -1);
    s.set(L::uili_semid, -1);
    s.set(L::uili_msgid, -1);
    s.set(L::interactive, s.get(L::interactive));
    set_text(s, L::engine_host, this_host.substr(0, std::min(this_host.size(), L::engine_host_max)));
    std::string dir(cwd.substr(0, std::min<std::size_t>(cwd.size(), 256)));
    st.dirname = dir;
    set_text(s, L::directory, dir);
}

}  // namespace qor::ld
