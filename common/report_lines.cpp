/*
 * Replays stored report lines in order: kind 3 prints its first argument as plain text, any other
 * kind loads msgargs and prints catalogue message `number`.
 */
#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/runstats.h"

namespace qor::stats {

void show_lines(const std::vector<ReportLine>& lines) {
    for (const auto& l : lines) {
        if (l.kind == 3) {
            kvl_text(static_cast<int>(l.flags), l.location, l.newlines, l.args.empty() ? "" : l.args[0]);
            continue;
        }
        for (std::size_t i = 0; i < l.args.size(); ++i) msgsetarg(static_cast<int>(i), l.args[i]);
        kvlout(1, static_cast<int>(l.flags), l.location, l.newlines, l.number, msgargs);
    }
}

}  // namespace qor::stats
