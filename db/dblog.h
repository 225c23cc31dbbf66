// Lines of the database log, log/db.log in the install directory.  Each line
// is opened for appending, written and closed, so that every server process
// of a database can log to the one file.
#pragma once

#include <string>

namespace qor::db {

// The local time as the database log writes it ("%m/%d/%y  %X").
std::string log_date();

// Appends the date, ": ", the text and a newline.
void dblog_line(const std::string& text);

// Appends the date followed by a printf-formatted text (which brings its own
// ": " and newlines), for the server's lines "<date>: ...".
void dblog_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends a printf-formatted text without a date.
void dblog_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The install directory the database programs work in.
std::string install_dir();

}  // namespace qor::db
