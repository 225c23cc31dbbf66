// The backup template editor: a definition's include and exclude templates
// built by pointing at directories (the live tree of the backup's host, in
// the directory segment) and files (the directory under the cursor, read
// on that host), with both sides marking what the templates select.  The
// pieces below the dialog are here so they can be used and tested alone.
#pragma once

#include <string>
#include <string_view>

struct Widget;

namespace qor::ui {

namespace tmpl {

// The most characters an include or exclude text holds.
inline constexpr std::size_t kTextMax = 4095;

// Parses the two texts into the matcher's tables: the include words (or `#`
// alone when only excludes are given) and every exclude word behind a "\".
// 0, or the number of the error's message in the operator-reply catalogue.
[[nodiscard]] int crack(std::string_view include, std::string_view exclude);
// Paths given to check() are full paths below this start directory.
void set_start(std::string_view start_dir);
// 1 selected, 4 a directory below which something may be selected, 24 not
// selected, by the parsed templates; `hint` is set to 2 and may be changed
// by the matcher.  Without include templates everything is included.
[[nodiscard]] int check(const std::string& path, int kind, int level, int& hint);

// `dir` and `name` joined by one "/".
[[nodiscard]] std::string join(std::string_view dir, std::string_view name);
// The path below the start directory ("" for the start directory itself).
[[nodiscard]] std::string relative(std::string_view start_dir, std::string_view path);

// Pointing at `rel` (a directory: `word` is rel + "/#"; a file: rel
// itself): every word for that path or below it leaves both texts, then
// `word` is added to `to`.  False, and nothing changed, when `to` would
// grow past kTextMax.
[[nodiscard]] bool point(std::string& to, std::string& other, std::string_view rel, std::string_view word);

}  // namespace tmpl

// Opens the editor on the definition editor's definition (its Templates
// menu entry; `editor` is the DumpEditor).
void kvldumptemp(Widget* parent, void* editor, void* call);

}  // namespace qor::ui
