#include "common/wildcard.h"

#include <algorithm>

namespace qor {

bool glob_match(std::span<const GlobToken> p, std::string_view s) noexcept {
    // Greedy scan with one resumption point: the latest run token.  A run
    // that has to grow resumes there, one character further; earlier runs
    // never need to change, which makes the scan complete.
    std::size_t pi = 0, si = 0;
    std::size_t star = p.size(), mark = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == any_run) {
            star = pi++;
            mark = si;
        } else if (pi < p.size() &&
                   (p[pi] == any_one || p[pi] == static_cast<GlobToken>(static_cast<unsigned char>(s[si])))) {
            ++pi;
            ++si;
        } else if (star != p.size()) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == any_run) ++pi;
    return pi == p.size();
}

bool glob_is_plain(std::span<const GlobToken> p) noexcept {
    return std::none_of(p.begin(), p.end(), [](GlobToken t) { return t < 0; });
}

}  // namespace qor
