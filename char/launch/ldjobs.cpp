#include "char/launch/ldjobs.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "char/defs/backupdef.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/launch/cmdline.h"
#include "char/launch/jobs.h"
#include "char/launch/loadrun.h"
#include "char/launch/wakeup.h"
#include "common/dates.h"
#include "common/kvlout.h"
#include "common/rio.h"
#include "db/client.h"
#include "db/protocol.h"

namespace qor::launch {

namespace {

using defs::getswitch;
using defs::getswitchval;
using defs::loadswitches;

constexpr int kTimeBefore = 5, kTimeAfter = 1, kIndex = 87, kDirectory = 90, kRunHost = 77, kEncrypt = 200;
// The rules for a file that is already there: replace it (the engine's
// own default), ask first, replace an older one, keep it, keep the larger.
constexpr int kReplace = 81, kConfirm = 40, kNewer = 41, kSkip = 204, kLarge = 205;
constexpr int kMsgTooManyJobs = 1240;

std::optional<std::string> first_value(int code) {
    if (!getswitch(loadswitches, code)) return std::nullopt;
    const std::string* v = getswitchval(loadswitches, code, 0);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

void put_value(int code, const std::optional<std::string>& v) {
    defs::offswitch(loadswitches, code);
    if (v) defs::changeswitchval(loadswitches, code, *v, 0);
}

void append_word(std::string& text, std::string_view word) {
    text += ' ';
    text += word;
}

// A root of a run that climbs out of the target ("..") is not restored.
bool climbs(std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t stop = std::min(path.find('/', at), path.size());
        if (path.substr(at, stop - at) == "..") return true;
        at = stop + 1;
    }
    return false;
}

// One row against the root: false when it does not concern the root.
// Walks the template P and the root B together; "+" stands for any run of
// characters within one name, "#" for any number of directory levels.
void match_row(const RestoreTemplate& row, std::string_view B, std::string& include, std::string& exclude,
               int& result) {
    const std::string& P = row.path;
    std::size_t i = 0, j = 0;
    long r = -1, w = -1;
    std::size_t restart = 0;
    // Every step moves j on or i to a later '#'; the bound only guards a
    // template the screens never make.
    for (std::size_t guard = 4 * (P.size() + 2) * (B.size() + 2); guard > 0; --guard) {
        if (i >= P.size() || (j >= B.size() && P[i] != '#' && P[i] != '+')) return;
        const char p = P[i];
        if (p == '#') {
            const std::string_view rest = std::string_view(P).substr(i);
            if (row.include) {
                append_word(include, rest);
                r = static_cast<long>(i) + 2;
                result = 1;
            } else {
                append_word(exclude, rest);
                r = static_cast<long>(i) + 1;
            }
            i = static_cast<std::size_t>(r);
        } else if (p == '+') {
            w = static_cast<long>(i) + 1;
            i = static_cast<std::size_t>(w);
            restart = j + 1;
        } else if (j < B.size() && p == B[j]) {
            if (p == '/') w = -1;
            ++i;
            ++j;
        } else if (w == -1) {
            if (r == -1) return;
            i = static_cast<std::size_t>(r);
            const std::size_t slash = B.find('/', j);
            j = slash == std::string_view::npos ? B.size() : slash + 1;
        } else if (j < B.size() && B[j] == '/') {
            if (r == -1) return;
            ++j;
            i = static_cast<std::size_t>(r);
        } else {
            i = static_cast<std::size_t>(w);
            j = restart++;
        }
        if (i > 0 && i <= P.size() && P[i - 1] == '/' && j >= B.size()) {
            const std::string_view rest = std::string_view(P).substr(i);
            if (row.include) {
                append_word(include, rest);
                if (result != 1) result = 2;
            } else {
                append_word(exclude, rest);
            }
            return;
        }
        if (i >= P.size() || j >= B.size()) return;
    }
}

void log_restore(const std::string& text) { kvl_log_line_to("restore.log", text, 1); }

void make_directory(std::string_view host, const std::string& path) {
    int error = 0;
    if (host == defs::this_host()) {
        // The operator's umask decides the mode, as for any directory the
        // operator makes.
        if (::mkdir(path.c_str(), 0777) != 0) error = errno;
    } else if (remoteMkdir(std::string(host).c_str(), path.c_str(), 0777) != 0) {
        error = errno;
    }
    if (error != 0 && error != EEXIST)
        log_restore("kvlldbldbuildfakedirs: unable to create directory " + path + " on " + std::string(host) +
                    ", errno= " + std::to_string(error));
}

// The chosen runs a group's key gives jobs, in the order they get them;
// the date of a "<" or ">" key in `limit`.
struct Selection {
    std::vector<std::size_t> entries;
    int time_switch = 0;  // 5 before, 1 after, 0 none
    std::int32_t limit = 0;
    bool index_key = false, no_index = false;
};

Selection select(std::span<const RestoreTemplate> rows, std::span<const ChosenBackup> chosen) {
    Selection s;
    const std::size_t n = chosen.size();
    const std::string key = rows.empty() ? std::string("<M") : rows.front().key;
    if (n == 0) return s;
    if (key.rfind("<M", 0) == 0) {
        for (std::size_t i = n; i-- > 0;) s.entries.push_back(i);
    } else if (key.rfind("<O", 0) == 0) {
        for (std::size_t i = 0; i < n; ++i) s.entries.push_back(i);
    } else if (key.rfind("<N", 0) == 0) {
        s.entries.push_back(0);
        s.no_index = true;
    } else if (key[0] == '<') {
        s.time_switch = kTimeBefore;
        s.limit = template_key_time(std::string_view(key).substr(1));
        for (std::size_t i = n; i-- > 0;)
            if (i == 0 || chosen[i - 1].start <= s.limit) s.entries.push_back(i);
    } else if (key[0] == '>') {
        s.time_switch = kTimeAfter;
        s.limit = template_key_time(std::string_view(key).substr(1));
        for (std::size_t i = 0; i < n; ++i)
            if (i + 1 == n || chosen[i + 1].start >= s.limit) s.entries.push_back(i);
    } else {
        s.index_key = true;
        std::size_t found = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (chosen[i].index && *chosen[i].index == key) {
                found = i;
                break;
            }
        s.entries.push_back(found);
    }
    return s;
}

// The jobs of a group after its first keep every file already there: the
// group's runs come in the order of the version it asks for (the newest
// first for "<M"), so the first run that holds a file decides its version.
// The operator's own rule applies to the group's first job.
class KeepExisting {
public:
    KeepExisting() {
        for (const int code : kRules) saved_.push_back({code, getswitch(loadswitches, code) != 0, first_value(code)});
        for (const int code : kRules) defs::offswitch(loadswitches, code);
        defs::onswitch(loadswitches, kSkip);
    }
    ~KeepExisting() {
        for (const auto& r : saved_) {
            put_value(r.code, r.value);
            if (r.on) defs::onswitch(loadswitches, r.code);
        }
    }
    KeepExisting(const KeepExisting&) = delete;
    KeepExisting& operator=(const KeepExisting&) = delete;

private:
    static constexpr int kRules[] = {kReplace, kConfirm, kNewer, kSkip, kLarge};
    struct Rule {
        int code;
        bool on;
        std::optional<std::string> value;
    };
    std::vector<Rule> saved_;
};

// The job builder's work on one execution.
struct Builder {
    Widget* parent;
    std::int32_t when;
    int connection;
    BuiltJobs& out;
};

// The restore directory of one run: the target with the run's root below
// it ("/" when both are the root).
std::string restore_directory(const std::string& target, const std::string& base) {
    std::string dir = target.size() > 1 ? target : std::string();
    if (!base.empty()) dir += base.substr(0, base.size() - 1);
    return dir.empty() ? std::string("/") : dir;
}

// One run's job of a group; false when the run gets none.
bool make_job(Builder& b, std::span<const RestoreTemplate> rows, const ChosenBackup& entry, const Selection& s,
              const std::string& host, const std::string& target) {
    const std::string base = s.index_key ? rows.front().extra : entry.base.value_or("");
    if (climbs(base)) {
        log_restore("kvlldbldrecs: the root " + base + " of job " + std::to_string(entry.job_id) +
                    " leaves the target directory; no restore job made");
        return false;
    }
    kvlldbldbuildfakedirs(host, target.size() > 1 ? target : "", base);
    put_value(kDirectory, restore_directory(target, base));
    const int matched = kvlldbldbuildtemplates(rows, base, defs::loadinclude, defs::loadexclude);
    if (matched == 0 && !rows.empty() && !s.index_key) return false;
    switch (check_encrypt(entry)) {
    case -1: defs::offswitch(loadswitches, kEncrypt); break;
    case 0: put_value(kEncrypt, entry.encryption); break;
    default: return false;  // a key the operator did not give: no job
    }
    if (s.index_key) put_value(kIndex, rows.front().key);
    else if (!s.no_index && matched == 2 && entry.index) put_value(kIndex, entry.index);
    else defs::offswitch(loadswitches, kIndex);
    if (s.time_switch != 0) put_value(s.time_switch, "-TLM " + std::to_string(s.limit));
    std::int32_t job = -1;
    if (b.out.jobs.size() >= kMaxRestoreJobs) {
        if (!b.out.truncated) show_error(b.parent, kMsgTooManyJobs, {std::to_string(kMaxRestoreJobs)});
        b.out.truncated = true;
    } else {
        const bool stored = b.when == 0 || b.when > 10;
        if (stored) (void)kvlloadrun(b.parent, kStoreJob, b.when, b.connection, job, entry.job_id);
        else (void)kvlloadrun(b.parent, b.when, 0, b.connection, job, entry.job_id);
        if (job > 0) b.out.jobs.push_back(job);
    }
    if (s.time_switch != 0) defs::offswitch(loadswitches, s.time_switch);
    return job > 0;
}

void kvlldbldrecs(Builder& b, std::span<const RestoreTemplate> rows, std::span<const ChosenBackup> chosen) {
    const std::string host = first_value(kRunHost).value_or(defs::this_host());
    const std::optional<std::string> saved = first_value(kDirectory);
    const std::string target = saved.value_or("");
    const Selection s = select(rows, chosen);
    std::optional<KeepExisting> keep;
    for (std::size_t i : s.entries)
        if (make_job(b, rows, chosen[i], s, host, target) && !keep) keep.emplace();
    keep.reset();
    put_value(kDirectory, saved);
}

// Stored jobs run group by group in creation order once they are pending.
int mark_pending(int connection, const std::vector<std::int32_t>& jobs) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        JobRecord rec{};
        if (const int icc = read_job(connection, jobs[i], true, rec); icc != db::ICC_OK) return icc;
        defs::jobrec::order_group.set(rec.data(), static_cast<std::int32_t>(i));
        job::pending.set(rec.data(), kPending);
        if (const int icc = modify_job(connection, rec); icc != db::ICC_OK) return icc;
    }
    return db::ICC_OK;
}

}  // namespace

int check_encrypt(const ChosenBackup& b) {
    if (b.encryption.empty()) return -1;
    return b.key_verified ? 0 : 1;
}

int kvlldbldbuildtemplates(std::span<const RestoreTemplate> rows, std::string_view base, std::string& include,
                           std::string& exclude) {
    include.clear();
    exclude.clear();
    int result = 0;
    for (const RestoreTemplate& row : rows) match_row(row, base, include, exclude, result);
    return result;
}

void kvlldbldbuildfakedirs(std::string_view host, std::string_view target, std::string_view base) {
    const std::string full = std::string(target) + std::string(base);
    for (std::size_t at = 1; at <= full.size(); ++at)
        if (at == full.size() || full[at] == '/')
            if (full[at - 1] != '/') make_directory(host, full.substr(0, at));
}

std::int32_t template_key_time(std::string_view text) { return key_date_time(text, defs::dateorderind); }

BuiltJobs kvlldbldrun(Widget* parent, std::int32_t when, std::span<const ChosenBackup> chosen,
                      std::span<const RestoreTemplate> templates) {
    BuiltJobs out;
    defs::loadinclude.clear();
    defs::loadexclude.clear();
    Connection own;
    if (out.status = own.open(); out.status != db::ICC_OK) {
        show_error(parent, kMsgNoDatabase, {std::to_string(out.status)});
        return out;
    }
    const std::optional<std::string> saved_index = first_value(kIndex);
    Builder b{parent, when, own.fd(), out};
    if (templates.empty()) kvlldbldrecs(b, {}, chosen);
    for (std::size_t start = 0; start < templates.size();) {
        std::size_t stop = start + 1;
        while (stop < templates.size() && templates[stop].key == templates[start].key) ++stop;
        kvlldbldrecs(b, templates.subspan(start, stop - start), chosen);
        start = stop;
    }
    put_value(kIndex, saved_index);
    if (when == 0 || when > 10) {
        out.status = mark_pending(own.fd(), out.jobs);
        if (out.status != db::ICC_OK) show_error(parent, kMsgJobRecord, {std::to_string(out.status)});
        (void)kvldb_unlock_all(own.fd());
        if (kvlsigback(own.fd()) != 0) show_error(parent, kMsgNoWakeup);
    }
    return out;
}

}  // namespace qor::launch
