// User and group names: the tables a dump run loads once from the account
// files so that the per-file owner lookups only search memory, and the names
// and ids of the process's own user and groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qor::users {

inline constexpr std::size_t buckets = 499;
inline constexpr std::size_t name_size = 64;       // table names: 63 characters
inline constexpr std::size_t own_name_size = 32;   // process user and groups: 31

// The account files; tests give their own.
struct AccountFiles {
    std::string passwd = "/etc/passwd";
    std::string group = "/etc/group";
};

// Ids hashed into 499 chains by |id| mod 499; entries keep the order they
// were added in, and a lookup takes the first entry with the id.
class NameTable {
public:
    // Appends {id, name cut to 63 characters}; returns the stored name.
    const char* add(std::int32_t id, std::string_view name);
    // The name of the first entry with the id; empty when there is none.
    [[nodiscard]] std::string_view find(std::int32_t id) const noexcept;
    [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::int32_t id;
        char name[name_size];
    };
    static std::size_t bucket(std::int32_t id) noexcept;
    // Every program holds two tables from its start: empty chains cost no
    // allocation, and the entries live in one deque (stored names never move).
    std::deque<Entry> entries_;
    std::vector<std::uint32_t> chains_[buckets];  // per chain, entry places in adding order
};


}  // namespace qor::users

// The run's user and group tables; they live for the whole process.
extern qor::users::NameTable ubucketptr;
extern qor::users::NameTable gbucketptr;

// Loads both tables from the account files, for runs in tar or the system's
// own format (tape format code 1 or 4); any other format loads nothing.  A
// file that cannot be opened is reported (messages 87 and 88) and skipped.
void read_ug(int tape_format, const qor::users::AccountFiles& files = {});

const char* addusername(std::int32_t uid, std::string_view name);
const char* add_grpname(std::int32_t gid, std::string_view name);
[[nodiscard]] std::string_view get_usernme(std::int32_t uid) noexcept;
[[nodiscard]] std::string_view get_grpname(std::int32_t gid) noexcept;

// The real user and group ids of the process and their names from the
// account files; a name that is not found (or a file that cannot be read)
// is the id in decimal.  Mode 7 (the calling process) is the only mode.
void getusergrp(int mode, std::string& user, std::int32_t& uid, std::string& group, std::int32_t& gid,
                const qor::users::AccountFiles& files = {});

// The real user id and its name, and up to `size` supplementary groups with
// their names (31 characters at most, empty when unknown).  Returns the
// number of groups the system reports (0 or less: none, or a failure).
[[nodiscard]] std::int32_t get_user_multgrp(std::int32_t& uid, std::string& user, std::int32_t size,
                                            std::vector<std::int32_t>& gids, std::vector<std::string>& gnames);

// The process's user and groups, filled by init_userinfo_globals.
extern std::int32_t userid;
extern std::string username;
extern std::int32_t numgrps;
extern std::vector<std::int32_t> grpids;
extern std::vector<std::string> grpnames;

// Fills the globals above; returns numgrps.
std::int32_t init_userinfo_globals();
