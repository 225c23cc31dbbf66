// The search condition interpreter: decides whether a record satisfies the
// test elements of a condition (the index element, when present, is served
// by the index walk and passed over here).
#pragma once

#include <cstdint>
#include <vector>

#include "db/protocol.h"

namespace qor::db {

// Where one field of a record lies (from the dictionary).
struct FieldPlace {
    int number = 0;
    int offset = 0;
    int length = 0;
    int type = 0;  // 4 = text, compared up to its terminating zero
};

// True when the record satisfies the condition: a test element yields 1 when
// its comparison holds (code 4 equal, 5 different, 6 below, 7 above, 8 not
// below, 9 not above), groups combine their members (1 all of, 2 any of).
// A condition that is malformed, unfinished or names an unknown field or
// test code selects nothing.  `w` reads the condition's u16 words.
[[nodiscard]] bool condition_holds(CBytes record, const std::vector<FieldPlace>& fields, CBytes cond, Words w);

// The index element that leads an index-and-test condition: an all-of group
// {1, N} whose first element is an index element {3, index, length, key},
// followed by its N test elements.
struct LeadingIndex {
    int index = 0;
    CBytes key;
};
[[nodiscard]] bool leading_index(CBytes cond, Words w, LeadingIndex& out);

}  // namespace qor::db
