/*
 * Answers id-to-name questions in two ways. read_ug copies the account files line by line into two
 * process-wide tables, and get_usernme and get_grpname then search just those, so an id is unknown
 * until it has been added. getusergrp scans the account files afresh without the tables, while
 * init_userinfo_globals, through get_user_multgrp, asks the system for the process's own user and
 * groups and keeps the answer in globals.
 */
#include "common/users.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "common/dest.h"
#include "common/tapefmt.h"
#include "common/numbers.h"
#include "common/report_seam.h"

namespace qu = qor::users;

qu::NameTable ubucketptr;
qu::NameTable gbucketptr;

std::int32_t userid = -1;
std::string username;
std::int32_t numgrps = 0;
std::vector<std::int32_t> grpids;
std::vector<std::string> grpnames;

// Widened to 64 bits before the sign is dropped, because the lowest 32-bit id has no positive
// 32-bit counterpart. Ids 1, 500 and -500 share chain 1, so find has to compare the whole id.
std::size_t qu::NameTable::bucket(std::int32_t id) noexcept {
    std::int64_t v = id;
    return static_cast<std::size_t>((v < 0 ? -v : v) % static_cast<std::int64_t>(buckets));
}

// A repeated id is not refused: it goes in behind the earlier entry, which find keeps returning.
const char* qu::NameTable::add(std::int32_t id, std::string_view name) {
    Entry& e = entries_.emplace_back();
    e.id = id;
    std::size_t n = std::min(name.size(), name_size - 1);
    std::memcpy(e.name, name.data(), n);
    e.name[n] = '\0';
    chains_[bucket(id)].push_back(static_cast<std::uint32_t>(entries_.size() - 1));
    return e.name;
}

std::string_view qu::NameTable::find(std::int32_t id) const noexcept {
    for (std::uint32_t place : chains_[bucket(id)])
        if (entries_[place].id == id) return std::string_view(entries_[place].name);
    return {};
}

namespace {

// One account file line "name:x:id:...": the name before the first colon and
// the id after the second one, read as atoi reads it.  Lines are taken whole,
// so that the tail of a long line is never mistaken for an account.
bool parse_line(const std::string& line, std::string_view& name, std::int32_t& id) {
    auto first = line.find(':');
    if (first == std::string::npos) return false;
    auto second = line.find(':', first + 1);
    if (second == std::string::npos) return false;
    // `name` points into `line` and lasts until the next line is read, so takers copy it. In
    // "bin:x:2:" the colons are at 3 and 5 and the id starts at 6.
    name = std::string_view(line).substr(0, first);
    id = static_cast<std::int32_t>(std::atoi(line.c_str() + second + 1));
    return true;
}

// Calls `take(name, id)` for each account line; false when the file cannot
// be opened.  `take` returns false to stop.
template <class F>
bool each_account(const std::string& path, F take) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view name;
        std::int32_t id;
        if (parse_line(line, name, id) && !take(name, id)) break;
    }
    return true;
}

std::string cut(const char* name, std::size_t size) {
    if (name == nullptr) return {};
    return std::string(name, strnlen(name, size - 1));
}

std::string decimal(std::int32_t id) {
    char text[12];
    if (id < 0) return std::to_string(id);
    itoa(id, text);
    return text;
}

}  // namespace

void read_ug(int tape_format, const qu::AccountFiles& files) {
    // A second call would append the same lines again, without changing the answer for ids already
    // present.
    if (tape_format != qor::fmt_tar && tape_format != qor::fmt_native) return;
    if (!each_account(files.passwd, [](std::string_view name, std::int32_t id) {
            addusername(id, name);
            return true;
        }))
        report_message(dest::notice, 270, 1, 87);
    if (!each_account(files.group, [](std::string_view name, std::int32_t id) {
            add_grpname(id, name);
            return true;
        }))
        report_message(dest::notice, 271, 1, 88);
}

const char* addusername(std::int32_t uid, std::string_view name) { return ubucketptr.add(uid, name); }
const char* add_grpname(std::int32_t gid, std::string_view name) { return gbucketptr.add(gid, name); }
std::string_view get_usernme(std::int32_t uid) noexcept { return ubucketptr.find(uid); }
std::string_view get_grpname(std::int32_t gid) noexcept { return gbucketptr.find(gid); }

void getusergrp(int /*mode*/, std::string& user, std::int32_t& uid, std::string& group, std::int32_t& gid,
                const qu::AccountFiles& files) {
    uid = static_cast<std::int32_t>(getuid());
    gid = static_cast<std::int32_t>(getgid());
    // The decimal ids go in first, so they remain when a file cannot be opened or has no line with
    // the id.
    user = decimal(uid);
    group = decimal(gid);
    // Returning false at the match stops the scan, so the first line with the id wins, as in
    // NameTable::find.
    auto first_match = [](std::int32_t want, std::string& out) {
        return [want, &out](std::string_view name, std::int32_t id) {
            if (id != want) return true;
            out.assign(name);
            return false;
        };
    };
    (void)each_account(files.passwd, first_match(uid, user));
    (void)each_account(files.group, first_match(gid, group));
}

std::int32_t get_user_multgrp(std::int32_t& uid, std::string& user, std::int32_t size,
                              std::vector<std::int32_t>& gids, std::vector<std::string>& gnames) {
    uid = static_cast<std::int32_t>(getuid());
    const passwd* pw = getpwuid(static_cast<uid_t>(uid));
    user = cut(pw ? pw->pw_name : nullptr, qu::own_name_size);
    if (size < 0) size = 0;
    std::vector<gid_t> list(static_cast<std::size_t>(size));
    int count = getgroups(size, list.data());
    // Without groups, or on a failure, gids and gnames stay as the caller passed them.
    if (count <= 0) return count;
    // With size 0 getgroups reports the count and stores no ids: a count of 5 gives n = 0 and
    // empty lists, yet 5 is returned.
    int n = std::min(count, size);
    gids.resize(static_cast<std::size_t>(n));
    gnames.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        gids[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(list[static_cast<std::size_t>(i)]);
        const group* gr = getgrgid(list[static_cast<std::size_t>(i)]);
        gnames[static_cast<std::size_t>(i)] = cut(gr ? gr->gr_name : nullptr, qu::own_name_size);
    }
    return count;
}

std::int32_t init_userinfo_globals() {
    int count = getgroups(0, nullptr);
    // At least one slot, so the lists are not empty even without supplementary groups. numgrps is
    // then replaced by the reported count, which may be 0 or less, so it and not the size of
    // grpids tells how many entries hold.
    numgrps = std::max(count, 1);
    grpids.assign(static_cast<std::size_t>(numgrps), 0);
    grpnames.assign(static_cast<std::size_t>(numgrps), std::string());
    numgrps = get_user_multgrp(userid, username, numgrps, grpids, grpnames);
    return numgrps;
}
