// Include and exclude templates of a dump, and the check the walk asks of
// every object.
//
// A template is written relative to the start directory, component by
// component: `*` and `+` match any run within a component, `?` one
// character, a `#` component any number of directory levels, `~` makes the
// next character ordinary, a leading `\` makes the template an exclude
// template.  A template holding `*` whose last component is not `#` also
// matches everything below a matching directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wildcard.h"

namespace qor::dump {

// Parser status codes (0 = fine).
inline constexpr int tmpl_too_deep = 1001;       // more than 64 components in one template
inline constexpr int tmpl_bad_hash = 1002;       // `#` with two or more other characters
inline constexpr int tmpl_too_many = 1003;       // too many components in all, or too many templates
inline constexpr int tmpl_bad_backslash = 1005;  // `\` other than first
inline constexpr int tmpl_empty_component = 1006;

// Results of `check`.
inline constexpr int tmpl_selected = 1;
inline constexpr int tmpl_pending = 4;
inline constexpr int tmpl_not_selected = 24;

// Descent codes of `check`.
inline constexpr int descend_no_opinion = 1;
inline constexpr int descend_yes = 2;
inline constexpr int descend_no = 3;
inline constexpr int descend_abandon = 4;  // nothing more in this directory can match

inline constexpr std::size_t max_components_per_template = 64;
inline constexpr std::size_t max_components_total = 256;
inline constexpr std::size_t max_templates = 256;
inline constexpr std::size_t max_template_words = 255;

enum class CompKind : std::uint16_t { wildcard = 0, plain = 2, hash = 3 };

struct TemplateComponent {
    CompKind kind = CompKind::plain;
    bool before_wildcard = false;  // last plain component before the first wildcard or `#`
    bool seen = false;             // a before-wildcard component has matched
    bool is_last = false;
    Glob pattern;                  // literal tokens for a plain component
};

struct Template {
    std::vector<TemplateComponent> comps;
    bool hit = false;       // has matched a complete path
    bool finished = false;  // can match nothing more in this walk
    bool plain = false;     // no wildcard and no `#`
    bool exclude = false;
    std::string text;       // as written, for messages
    int number = 0;         // its place among all templates as given
};

// The include template of the latest include check that matched a name
// (completely or as a directory on its way), and how many of the name's
// components that covered; number -1 when none matched.
struct MatchInfo {
    int number = -1;
    std::size_t reached = 0;
};

class Templates {
public:
    // Compiles the template words (each may hold several white-space
    // separated templates).  Stops at the first error and returns its code.
    [[nodiscard]] int parse(const std::vector<std::string>& words);

    // mode 0 checks the include templates, mode 1 the exclude templates.
    // `path` is the full path; `start_len` the start directory's length
    // (0 for "/").  Sets `descent`; returns 1, 4 or 24.
    [[nodiscard]] int check(std::string_view path, std::size_t start_len, bool is_dir, int mode, int& descent);

    bool all() const noexcept { return all_; }            // no template given
    bool finished() const noexcept { return finished_; }  // nothing more can match
    void set_finished() noexcept { finished_ = true; }
    // Every template may match again: the hit, done and reached marks are
    // cleared and the next check starts afresh (a new pass, or a caller
    // that checks paths in no particular order).
    void reset_marks() noexcept;
    // The next check starts afresh (the marks stay as they are).
    void restart() noexcept {
        first_ = true;
        finished_ = false;
    }
    const std::vector<Template>& includes() const noexcept { return includes_; }
    const std::vector<Template>& excludes() const noexcept { return excludes_; }
    const MatchInfo& last_match() const noexcept { return last_match_; }
    // Every template in the order given.
    std::size_t count() const noexcept { return includes_.size() + excludes_.size(); }

private:
    // What the first template that matches a path says of it.
    struct Match {
        bool matched = false, complete = false, final_hash_next = false, backtrack = false;
    };
    int compile(std::string_view word);
    Match match_first(const std::vector<std::string_view>& pc, bool is_dir, int mode, std::size_t& deepest);
    static int verdict(const Match& m, bool is_dir, int mode, bool went_short, int& descent) noexcept;
    void retire(Template& t, int mode) noexcept;  // it can match nothing more in this walk

    std::vector<Template> includes_, excludes_;
    std::size_t total_components_ = 0;
    bool all_ = true;
    bool first_ = true;
    bool finished_ = false;
    int left_ = 0;  // include templates not yet finished, minus one
    MatchInfo last_match_;
};

// Matches one path component against a compiled component.
[[nodiscard]] bool component_matches(const TemplateComponent& c, std::string_view name) noexcept;

// Compiles one component text (escapes and wildcards of the template syntax)
// into tokens; sets `has_star` when an unescaped `*` was seen.
[[nodiscard]] Glob compile_component(std::string_view text, bool* has_star = nullptr);

// Template file reader: appends the file's white-space separated words to
// `words`.  Returns the number read, -1 cannot open, -2 empty or unreadable,
// -3 32768 bytes or more, -4 the list would exceed 255 words.
[[nodiscard]] int get_temp(const std::string& file, std::vector<std::string>& words);

}  // namespace qor::dump
