/*
 * Judges a volume record by its capacity counters and use count, with the pool record able to
 * waive the used test.
 */
#include "mtdump/volrules.h"

#include "mtdump/frontend_dump.h"

namespace qor::dump {

int kvlCanWriteVol(const VolTests& tests, const std::uint8_t* v) {
    const bool used = volrec::remaining_rest.get(v) != volrec::capacity_rest.get(v) ||
                      volrec::remaining_millions.get(v) != volrec::capacity_millions.get(v);
    if (tests.used && !tests.ignore_used && used) return static_cast<int>(VolRefusal::used);
    // A rest of 999,999 with no millions left is full; one million and a rest of 0 is not.
    const bool full = volrec::remaining_millions.get(v) == 0 && volrec::remaining_rest.get(v) <= 999'999;
    if (tests.full && full) return static_cast<int>(VolRefusal::full);
    if (tests.uses && volrec::use_count.get(v) >= volrec::max_uses.get(v)) return static_cast<int>(VolRefusal::use_limit);
    return static_cast<int>(VolRefusal::usable);
}

bool kvlisvolok(int flag, const std::uint8_t* volume, const std::uint8_t* pool) {
    if (volrec::job_mark.get(volume) > 0) return false;
    VolTests t;
    // A nonzero flag restores the used test even where the pool waives it.
    t.ignore_used = poolrec::used_allowed.get(pool) != 0 && flag == 0;
    return kvlCanWriteVol(t, volume) == static_cast<int>(VolRefusal::usable);
}

}  // namespace qor::dump
