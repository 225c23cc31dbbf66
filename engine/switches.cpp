/*
 * Reads the leading switches of a command line, runs their handlers and queues what goes wrong.
 * switch_passes looks each word up in the build's table and calls its handler, which stores values
 * through SwitchContext; the accessors there check a field's place in the segment before touching
 * it. Complaints gather in an ErrorQueue, which settle_refusals thins out and wrong_call inspects.
 * The rest are helpers for value words: keyword search, numbers, path expansion and host lookup.
 */
#include "engine/switches.h"

#include "common/numbers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/dates.h"

namespace qor::sw {

bool agent_installed(const std::string& install_dir) {
    // access tests with the real user id, not the effective one, so a set-uid run gets the answer
    // for the user who started it.
    return ::access((install_dir + "/rqorio").c_str(), X_OK) == 0;
}

// ---------------------------------------------------------------- errors

namespace {
std::string cut1023(std::string_view s) { return std::string(s.substr(0, 1023)); }
}  // namespace

void ErrorQueue::message(int site, int number, const std::vector<std::string>& args) {
    QueuedError e;
    e.kind = 1;
    e.site = site;
    e.number = number;
    for (auto& a : args) e.args.push_back(cut1023(a));
    // errno is stored whether or not it has to do with this message; only the syserr overloads
    // treat it as the cause.
    e.err = errno;
    items.push_back(std::move(e));
}

void ErrorQueue::syserr(int site, int err, std::string_view text) {
    QueuedError e;
    e.kind = 2;
    e.site = site;
    e.number = 1;
    e.args.push_back(cut1023(text));
    e.err = err;
    items.push_back(std::move(e));
}

void ErrorQueue::syserr(int site, std::string_view text) { syserr(site, errno, text); }

// ---------------------------------------------------------------- context

namespace {
bool fits(const SwitchContext& c, std::size_t off, std::size_t width) {
    if (off != absent && off + width <= c.seg.size()) return true;
    // The count can rise even through a const context because absent_uses is mutable, so reads are
    // counted as well as writes.
    ++c.absent_uses;
    return false;
}
void missing_field(const SwitchContext& c) {
    if (c.errors) c.errors->syserr(0, EINVAL, "switch field missing in this build");
}
}  // namespace

std::int32_t SwitchContext::get(I32 fld) const {
    // A read of a missing field yields 0 and is only counted, while a write also queues an error.
    // A caller that must tell 0 from missing has to ask has() first.
    if (!fits(*this, fld.off, 4)) return 0;
    return fld.get(seg.data());
}
void SwitchContext::set(I32 fld, std::int32_t v) {
    if (!fits(*this, fld.off, 4)) return missing_field(*this);
    fld.set(seg.data(), v);
}
std::string SwitchContext::text(Text fld) const {
    if (!fits(*this, fld.off, fld.width)) return {};
    return fld.str(seg.data());
}
void SwitchContext::set(Text fld, std::string_view v) {
    if (!fits(*this, fld.off, fld.width)) return missing_field(*this);
    fld.set(seg.data(), v);
}
void SwitchContext::set(F64 fld, double v) {
    if (!fits(*this, fld.off, 8)) return missing_field(*this);
    fld.set(seg.data(), v);
}

// ---------------------------------------------------------------- words

int my_strncmp(std::string_view a, std::string_view b, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) {
        // Running out of either text before a difference counts as equal, which is what lets
        // my_strcmp accept abbreviations.
        if (i >= a.size() || i >= b.size()) return 0;
        // Bytes are compared as signed, so those from 128 up sort before the ASCII letters.
        if (a[i] != b[i]) return static_cast<signed char>(a[i]) > static_cast<signed char>(b[i]) ? 1 : -1;
    }
    return 0;
}

int my_strcmp(std::string_view word, std::string_view key) noexcept {
    // A word shorter than the key is compared over its own length only: "nat" equals "native",
    // while "natives" does not.
    if (word.size() < key.size()) return my_strncmp(word, key, word.size());
    int c = word.compare(key);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Binary search, so the table must be in ascending byte order. Without exact, the first probe that
// accepts the abbreviation wins: "cpio" in tapeformat meets "cpioc" at index 2 and gives 5. With
// exact it sorts below "cpioc", the search moves on to index 0 and gives 2.
int search_para(std::string_view word, const std::vector<Keyword>& table, bool exact) noexcept {
    auto cmp = [&](const char* name) {
        if (!exact) return my_strcmp(word, name);
        int c = word.compare(name);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    };
    int low = 0, high = static_cast<int>(table.size()) - 1, middle = 0, r = 1;
    while (low <= high) {
        middle = (low + high) / 2;
        r = cmp(table[static_cast<std::size_t>(middle)].name);
        if (r == 0) break;
        if (r > 0) low = middle + 1;
        else high = middle - 1;
    }
    // Must come before the lookup below, since middle is still 0 and an empty table has no entry
    // there.
    if (table.empty()) return -1;
    return cmp(table[static_cast<std::size_t>(middle)].name) == 0 ? table[static_cast<std::size_t>(middle)].code
                                                                   : -1;
}

std::int32_t number_of(std::string_view w) noexcept {
    std::size_t i = 0;
    bool neg = false;
    if (i < w.size() && (w[i] == '-' || w[i] == '+')) neg = w[i++] == '-';
    std::int64_t v = 0;
    for (; i < w.size() && std::isdigit(static_cast<unsigned char>(w[i])); ++i) {
        v = v * 10 + (w[i] - '0');
        // Clamping in every round also keeps the next multiplication within 64 bits. The sign is
        // applied afterwards, so the lowest result is -2147483647.
        if (v > INT32_MAX) v = INT32_MAX;  // saturate rather than wrap
    }
    return static_cast<std::int32_t>(neg ? -v : v);
}

void lower(std::string& t) noexcept {
    for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

int kvlexpandpath(std::string& path) {
    // Only the first 1023 characters are expanded; anything beyond them is lost from the result.
    const std::string src = path.substr(0, 1023);
    std::string out;
    std::size_t i = 0;
    while (i < src.size()) {
        std::size_t lt = src.find('<', i);
        if (lt == std::string::npos) {
            out += src.substr(i);
            break;
        }
        out += src.substr(i, lt - i);
        std::size_t gt = src.find('>', lt);
        if (gt == std::string::npos) {
            // The caller's path is changed on failure too: "a<date" leaves "a". A caller that
            // wants to show the original must keep a copy.
            path = out;
            return -1;
        }
        std::string_view group(src.data() + lt + 1, gt - lt - 1);
        std::time_t now = std::time(nullptr);
        if (group == "date") out += kvlstrftime("%y%m%d", time32(now));
        else if (group == "time") out += kvlstrftime("%H%M%S", time32(now));
        i = gt + 1;
    }
    path = out;
    return 0;
}

// ---------------------------------------------------------------- keyword tables

namespace kw {
// Keep every table here in byte order of the names, capitals before small letters, because
// search_para halves its way through them. The codes need no order.
const std::vector<Keyword> compress{{"high", 3}, {"low", 4}, {"medium", 2}, {"none", 1}};
const std::vector<Keyword> dateformat{{"dmy", 2}, {"mdy", 1}, {"ymd", 3}};
const std::vector<Keyword> devtype{{"8mm", 1},  {"dds", 2}, {"dlt", 7}, {"floppy", 4},
                                   {"null", 5}, {"qic", 0}, {"reel", 3}};
const std::vector<Keyword> encryption{{"DES", 2}, {"native", 1}};
const std::vector<Keyword> filesys{{"cdfs", 4}, {"lfs", 3}, {"nfs", 5}, {"rofs", 6}};
const std::vector<Keyword> relation{{"eq", 1}, {"gt", 3}, {"lt", 0}, {"ne", 2}};
const std::vector<Keyword> links{{"hardtosoft", 3}, {"preserve", 4}, {"resolve", 1}, {"softtohard", 2}};
const std::vector<Keyword> report{{"names", 1}, {"position", 2}, {"statistics", 3}, {"verbose", 4}};
const std::vector<Keyword> skipfile{{"readlock", 1}, {"writelock", 2}};
const std::vector<Keyword> tapeformat{{"cpio", 2},    {"cpiob", 6}, {"cpioc", 5},
                                      {"fbackup", 7}, {"native", 4}, {"tar", 1}};
const std::vector<Keyword> collision{{"large", 1}, {"newer", 2}, {"replace", 3}, {"skip", 4}};
const std::vector<Keyword> revision{{"first", 1}, {"last", 2}};
const std::vector<Keyword> scope{{"all", 1}, {"contents", 2}, {"structures", 3}};
const std::vector<Keyword> shiftcase{{"downshift", 1}, {"upshift", 2}};
}  // namespace kw

bool host_known(const std::string& host) {
    struct addrinfo hints {};
    // Only IPv4 is asked for, so a host that has nothing but an IPv6 address counts as unknown.
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    int r = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (res) freeaddrinfo(res);
    return r == 0;
}

Sites sites_of(Build b) noexcept {
    // The values are positional and must follow the order of the fields in Sites.
    if (b == Build::dump) return Sites{381, 385, 375, 313, 456};
    return Sites{309, 324, 308, 279, 364};
}

namespace {
bool unbuilt_refusal(const QueuedError& e) {
    return e.kind == 1 && (e.number == kMsgNotAvailableYet || e.number == kMsgNoAgent);
}
}  // namespace

void settle_refusals(ErrorQueue& q, std::size_t refused_at) {
    std::size_t i = 0;
    // The counter i gives each item its place in the queue before anything was removed. With
    // refused_at 1 and messages 45, 46 and 1420 queued, 46 goes here; 1420 stays and makes the
    // next step drop 45 too.
    std::erase_if(q.items, [&](const QueuedError& e) { return i++ >= refused_at && !unbuilt_refusal(e); });
    if (std::any_of(q.items.begin(), q.items.end(), unbuilt_refusal))
        std::erase_if(q.items, [](const QueuedError& e) { return !unbuilt_refusal(e); });
}

bool refuse_switch_after_devices(std::span<const SwitchEntry> table, std::span<const std::string> words,
                                 ErrorQueue& q) {
    for (const std::string& w : words) {
        if (w.size() < 2 || w[0] != '-') continue;
        std::int32_t pos = 0;
        std::string word;
        (void)getarg(w, pos, word);
        // A word that starts with a dash but is not in the table passes, so a file name such as
        // "-x1" is refused only if its first word names a switch.
        if (word.size() < 2 || !cmd_search(table, std::string_view(word).substr(1))) continue;
        q.message(123, kMsgSwitchAfterDevices, {word == "-encrypt" || word == "-C" ? word : w});
        return true;
    }
    return false;
}

bool wrong_call(const ErrorQueue& q) noexcept {
    return std::any_of(q.items.begin(), q.items.end(),
                       [](const QueuedError& e) {
        // Message 273, queued when a tape copy is given a switch, does not count as a wrong call.
        return e.kind == 1 && (e.number == 45 || e.number == 46 || e.number == kMsgSwitchAfterDevices);
    });
}

namespace {

// The switches a hand-over leaves out of the words it passes on.
bool stays_behind(std::string_view name) {
    return name == "r" || name == "remotehost" || name == "p" || name == "directory";
}

}  // namespace

// Both passes walk the same words and call every handler, giving it the table's pass and the
// current one. A handler must therefore move index past its value words in both, or the next round
// takes a value for a switch. ctx.errors must not be null, as a refusal uses it unchecked.
std::size_t switch_passes(SwitchContext& ctx, std::span<const SwitchEntry> table, Args& argv, bool tapecopy) {
    std::size_t index = 1;
    // A refused switch is named once: the later pass ends before it, and
    // nothing after it is read.
    std::size_t stop_at = argv.size();
    for (int pass = 0; pass < 2; ++pass) {
        index = 1;
        while (index < stop_at && !argv[index].empty() && argv[index][0] == '-') {
            const std::size_t at = index;
            const std::string& arg = argv[index];
            // A lone "-" or an overlong argument ends the switches and is itself consumed: the
            // returned index points after it.
            if (arg == "-" || arg.size() > 5119) {
                ++index;
                break;
            }
            std::int32_t pos = 0;
            std::string word;
            (void)getarg(arg, pos, word);
            const SwitchEntry* e = cmd_search(table, std::string_view(word).substr(1));
            // Words after -encrypt in the same argument are its key: never shown.
            const std::string shown = word == "-encrypt" || word == "-C" ? word : arg;
            const auto refuse = [&](int site, int number) {
                ctx.errors->message(site, number, {shown});
                ctx.refused = true;
                // With a bad switch at index 2, pass 0 sets stop_at to 2; pass 1 handles index 1,
                // stops in front of the bad one and returns 2, so the message is queued once.
                stop_at = index = at;
            };
            if (!e) {
                refuse(123, 45);
                break;
            }
            // Tested after the lookup, so an unknown switch still gets 45 here, and before the
            // handler, so a tape copy stores no setting.
            if (tapecopy) {
                refuse(120, 273);
                break;
            }
            // The handler starts with index at its first value word, not at the switch itself.
            ++index;
            if (e->handler(ctx, index, argv, e->pass, pass) < 0) {
                refuse(123, 45);
                break;
            }
            // Done in pass 0 only, or each position would be listed twice, and after the handler,
            // when index has passed the values: "-r" at 3 with one value word lists 3 and 4.
            if (pass == 0 && stays_behind(e->name))
                for (std::size_t k = at; k < index; ++k) ctx.not_handed_over.push_back(k);
        }
    }
    return index;
}

}  // namespace qor::sw
