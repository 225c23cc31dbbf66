/*
 * Collects and sorts a directory's names, then examines each path and appends accepted ones to the
 * caller's list. The list is neither cleared nor sorted by date here, so its limits span
 * successive walks and sort() is a separate call.
 */
#include "mtload/index_list.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

#include "common/indexfile.h"

namespace qor::restore {

bool IndexList::add(std::int32_t dump_date, std::string_view name) {
    // A 10-byte name costs 11: with 8,181 bytes used it just fits, with 8,182 it is refused and
    // the list stays unchanged.
    if (entries_.size() >= max_entries || name_bytes_ + name.size() + 1 > max_name_bytes) return false;
    entries_.push_back({dump_date, std::string(name)});
    name_bytes_ += name.size() + 1;
    return true;
}

int walk_dir(const std::string& dir, IndexList& list, int& errors, Reporter& rep) {
    errors = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        rep.system_error(errno, dir);
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // The directory's own order is no order: the same files give the same list.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const std::string path = (dir == "/" ? dir : dir + "/") + n;
        struct stat sb;
        if (::lstat(path.c_str(), &sb) != 0) {
            rep.system_error(errno, path);
            ++errors;
            continue;
        }
        // lstat does not follow links, so a link passes whatever it points to.
        if (!S_ISREG(sb.st_mode) && !S_ISLNK(sb.st_mode)) continue;
        std::int32_t date = 0;
        const int r = indexfile::check_index(path, date);
        if (r == -2) {
            rep.system_error(errno, path);
            ++errors;
            continue;
        }
        if (r != 0) continue;
        // The walk continues after a refusal: a shorter name may still fit the byte limit.
        if (!list.add(date, path)) {
            rep.message(msg_index_list_full, {dir, path});
            ++errors;
        }
    }
    // Failed entries leave this result at 0; only errors counts them.
    return 0;
}

}  // namespace qor::restore
