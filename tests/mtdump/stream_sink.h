// A stream sink for builder tests: collects the stream and the index entries.
#pragma once

#include "mtdump/builders.h"

#include <string>
#include <string_view>
#include <vector>

namespace qortest {

struct StreamSink : qor::dump::Sink {
    std::string out;
    struct Entry {
        int type;
        std::string bytes;
        double pos;
    };
    std::vector<Entry> entries;
    void put(std::string_view b) override { out.append(b); }
    void index(int type, std::string_view b, double pos) override { entries.push_back({type, std::string(b), pos}); }
    double position() const override { return static_cast<double>(out.size()); }
};

}  // namespace qortest
