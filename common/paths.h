// The install directory, this host's name, temporary names and host-qualified
// paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::size_t kvl_path_size = 1024;

// The install directory, set once at start-up by get_path(kvlDir).
extern char kvlDir[kvl_path_size];
// Scratch buffer for a path made of kvlDir and a file name (log writers and
// kvlproc's child).
extern char kvlline[kvl_path_size];

// Process id and its decimal text, taken by maketemp; the number of
// temporary names made so far.
extern std::int32_t ourpid;
extern char ourpidchar[12];
extern std::int32_t nfilesmade;

// Writes the install directory into `buffer`: the environment variable
// Qorvane when it names an existing path and fits the buffer, else "/pelko"
// when it exists, else the empty text.
void get_path(std::span<char, kvl_path_size> buffer) noexcept;

// kvlDir + "/" + name.
[[nodiscard]] std::string kvlDirPath(std::string_view name);

// The install directory's group (its owner group), which the files, the
// database and the run objects that several operators share take; -1 when
// the directory cannot be read.
[[nodiscard]] long install_group(const std::string& install_dir);

// Gives the open file `fd` to the group of `install_dir` with `mode` (for a
// file this process made, or may change); false when either fails.
bool share_with_install_group(int fd, unsigned mode, const std::string& install_dir) noexcept;

// Writes kvlDir + "/" + name into kvlline; false (kvlline empty) when it
// does not fit.
[[nodiscard]] bool kvlLinePath(std::string_view name) noexcept;

// This host's name into buffer (always ended); 0, or -1 on failure.
[[nodiscard]] std::int32_t kvlGetHostNm(char* buffer, std::size_t length) noexcept;

// 1 when standard input is a terminal, else 0.
[[nodiscard]] std::int32_t interactive() noexcept;

// A temporary file name unique within the process:
// prefix + pid + "_" + count + suffix (e.g. /tmp/x4711_1ml, /tmp/x4711_2ml).
[[nodiscard]] std::string maketemp(std::string_view prefix, std::string_view suffix);

// Splits "host:path" at the first colon: 1 with both parts; without a colon
// 0, an empty host and the whole text as path.
[[nodiscard]] std::int32_t crackPath(std::string_view text, std::string& host, std::string& path);

// The database host named by `<install_dir>/qordbhost`: the first word of
// at most `max_bytes` bytes read (ended by a blank, a tab or a newline), or
// empty when the file cannot be read.
[[nodiscard]] std::string read_database_host(const std::string& install_dir, std::size_t max_bytes = 255);

// `path` taken from the directory `dir` when it is relative (and `dir` is
// given); an absolute or empty path as it is.
[[nodiscard]] std::string path_from(std::string_view dir, std::string_view path);

// Whether two directory paths name the same existing directory (both
// resolved; a path that cannot be resolved names none).
[[nodiscard]] bool same_directory(const std::string& a, const std::string& b);
