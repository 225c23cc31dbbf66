/*
 * Evaluates a condition against one record in a single left-to-right pass. condition_holds keeps
 * the open groups on a stack, and each test's result is carried into the innermost group, which
 * may close and pass its own result outwards. leading_index reads only the front of a condition,
 * to find the index and key there.
 */
#include "db/condition.h"

#include <algorithm>
#include <cstring>

namespace qor::db {

namespace {

// An open group: `left` counts the members still to come, and `decided` means that further members
// cannot change the outcome, or that the enclosing group is itself decided.
struct Group {
    std::uint8_t kind;
    bool decided;
    int left;
};

enum class Step { go_on, done_false, done_true };

int compare(CBytes record, const FieldPlace& f, CBytes value) {
    // A field that starts outside the record ranks above any value, so different, above and not
    // below hold for it.
    if (f.offset < 0 || f.length < 0 || static_cast<std::size_t>(f.offset) > record.size()) return 1;
    std::size_t room = std::min(static_cast<std::size_t>(f.length), record.size() - static_cast<std::size_t>(f.offset));
    const std::uint8_t* a = record.data() + f.offset;
    if (f.type == 4) {
        std::size_t la = strnlen(reinterpret_cast<const char*>(a), room);
        std::size_t lb = strnlen(reinterpret_cast<const char*>(value.data()), value.size());
        int c = std::memcmp(a, value.data(), std::min(la, lb));
        if (c != 0) return c;
        return la < lb ? -1 : la > lb ? 1 : 0;
    }
    // A value shorter than the field tests only its leading bytes: field 01 02 03 equals value 01
    // 02. If the value is longer and the shared bytes match, the field ranks below it.
    std::size_t n = std::min(room, value.size());
    int c = n ? std::memcmp(a, value.data(), n) : 0;
    if (c != 0) return c;
    return n < value.size() ? -1 : 0;
}

}  // namespace

bool condition_holds(CBytes record, const std::vector<FieldPlace>& fields, CBytes cond, Words w) {
    std::vector<Group> groups;
    bool result = true;
    // Carries a member's result into the groups around it.
    auto carry = [&](bool t) -> Step {
        for (;;) {
            if (groups.empty()) {
                result = t;
                return Step::go_on;
            }
            Group& g = groups.back();
            bool all = g.kind == COND_ALL;
            if (t != all) {  // all-of met a 0, any-of met a 1
                // The outermost group ends the evaluation here. An inner one is still read to its
                // end, to keep `i` on element boundaries: in an inner any-of with members true,
                // false, the first sets `decided`, the second is stepped over, and the group
                // closes as true.
                if (groups.size() == 1) return t ? Step::done_true : Step::done_false;
                g.decided = true;
            }
            if (--g.left > 0) return Step::go_on;
            t = all ? !g.decided : g.decided;
            groups.pop_back();
        }
    };
    std::size_t i = 0;
    while (i < cond.size()) {
        std::uint8_t code = cond[i];
        Step s = Step::go_on;
        if (code == COND_ALL || code == COND_ANY) {
            if (i + 2 > cond.size()) return false;
            int n = cond[i + 1];
            bool decided = groups.empty() ? false : groups.back().decided;
            i += 2;
            // An empty group yields its result at once; pushed with `left` 0, it would take the
            // next element as its member.
            if (n == 0) {
                s = carry(code == COND_ALL ? !decided : decided);
            } else {
                groups.push_back({code, decided, n});
            }
        } else if (code == COND_INDEX) {
            if (i + 5 > cond.size()) return false;
            std::size_t k = w.u16(&cond[i + 3]);
            if (k > cond.size() - i - 5) return false;
            // No carry: an index element does not count as a member of its group.
            i += 5 + k;
        } else if (code >= COND_EQ && code <= COND_LE) {
            if (i + 4 > cond.size()) return false;
            int field = cond[i + 1];
            std::size_t v = w.u16(&cond[i + 2]);
            if (v > cond.size() - i - 4) return false;
            CBytes value = cond.subspan(i + 4, v);
            i += 4 + v;
            bool t;
            if (!groups.empty() && groups.back().decided) {
                t = groups.back().kind == COND_ANY;
            } else {
                auto f = std::find_if(fields.begin(), fields.end(), [&](const FieldPlace& p) { return p.number == field; });
                if (f == fields.end()) return false;
                int c = compare(record, *f, value);
                switch (code) {
                    case COND_EQ: t = c == 0; break;
                    case COND_NE: t = c != 0; break;
                    case COND_LT: t = c < 0; break;
                    case COND_GT: t = c > 0; break;
                    case COND_GE: t = c >= 0; break;
                    default: t = c <= 0; break;
                }
            }
            s = carry(t);
        } else {
            return false;
        }
        if (s == Step::done_true) return true;
        if (s == Step::done_false) return false;
    }
    // A group still waiting for members fails the condition; an empty condition holds.
    return groups.empty() && result;
}

bool leading_index(CBytes cond, Words w, LeadingIndex& out) {
    if (cond.size() < 7 || cond[0] != COND_ALL || cond[2] != COND_INDEX) return false;
    std::size_t k = w.u16(&cond[5]);
    if (k > cond.size() - 7) return false;
    out.index = w.u16(&cond[3]);
    // The key is a view into `cond`, valid only as long as those bytes are.
    out.key = cond.subspan(7, k);
    return true;
}

}  // namespace qor::db
