// Reports of the lowest runtime routines (file times, account files, the run
// queue): they take kvlout's flag word and call-site number and go through
// kvlout, which itself uses these routines.
#pragma once

#include <string_view>

// A system error: `text` with the error text of the current errno
// (kvlout kind 2).
void report_system_error(unsigned flags, int location, const char* text) noexcept;

// Catalogue message `number` of `msg` with msgargs, followed by `newlines`
// newlines (kvlout kind 1).
void report_message(unsigned flags, int location, int newlines, int number) noexcept;

// A line for the run's log file alone, followed by `newlines` newlines.
void report_log_line(std::string_view text, int newlines) noexcept;
