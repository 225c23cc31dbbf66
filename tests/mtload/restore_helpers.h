// Test pieces shared by the restore-side tests: an input from memory and a
// reporter that keeps what it was told.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mtload/recreate.h"

namespace restoretest {

// The input from a string; `chunk` > 0 hands it over in pieces of at most
// that many bytes per call, to cross buffer-like boundaries.
class MemSource : public qor::restore::ByteSource {
public:
    std::string bytes;
    std::size_t pos = 0;
    bool getsome(std::span<std::uint8_t> out) override {
        if (bytes.size() - pos < out.size()) {
            pos = bytes.size();
            return false;
        }
        std::memcpy(out.data(), bytes.data() + pos, out.size());
        pos += out.size();
        return true;
    }
};

struct Collect : qor::restore::Reporter {
    std::vector<std::string> errors, lines;
    std::vector<int> messages;
    std::vector<std::vector<std::string>> args;
    void system_error(int err, std::string_view path) override {
        errors.push_back(std::string(path) + ": " + std::strerror(err));
    }
    void message(int number, std::initializer_list<std::string_view> a) override {
        messages.push_back(number);
        args.emplace_back(a.begin(), a.end());
    }
    void listing(const std::string& line, const qor::restore::ListPosition&) override { lines.push_back(line); }
    int count(int n) const { return static_cast<int>(std::count(messages.begin(), messages.end(), n)); }
};

}  // namespace restoretest
