// Where the walk, the filters and the switch side send their reports.
//
// The engine routes these to the run's message output; tests collect them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor::dump {

class Reporter {
public:
    virtual ~Reporter() = default;
    // A system error report: the text and the system's error text.
    virtual void syserr(int site, int err, std::string_view text) = 0;
    // A catalogue message (cmd_switch) with its arguments.
    virtual void message(int site, int number, const std::vector<std::string>& args) = 0;
};

// Collects reports in memory, in order (tests, and the error queue).
class CollectingReporter : public Reporter {
public:
    struct Item {
        bool system = false;
        int site = 0;
        int number = 0;  // catalogue number; 0 for a system error report
        int err = 0;
        std::vector<std::string> args;
    };
    void syserr(int site, int err, std::string_view text) override {
        items.push_back(Item{true, site, 0, err, {std::string(text)}});
    }
    void message(int site, int number, const std::vector<std::string>& args) override {
        items.push_back(Item{false, site, number, 0, args});
    }
    std::vector<Item> items;
};

}  // namespace qor::dump
