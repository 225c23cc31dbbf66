/*
 * Decides which paths of a depth-first directory walk are selected by include and exclude
 * templates. parse compiles words into the two lists and sorts the includes; check then splits a
 * path into components, lets match_first find the first template that fits, and has verdict turn
 * this into an answer and advice on descending. Templates carry marks from one check to the next
 * and are retired once they can match no more, so paths must arrive in walk order and reset_marks
 * must precede another walk. get_temp gathers words from a file.
 */
#include "engine/templates.h"

#include "engine/words.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include "common/runctl.h"

namespace qor::dump {

namespace {

// Gives the sort key of the includes, lowest tried first: a/# is 0, #/a is 1, a/b? is 2, a/b is 3
// and a lone a is 4. The final # is tested first, so a lone # is 0 as well. compile guarantees at
// least one component, which back() needs.
int template_class(const Template& t) {
    bool has_hash = false, has_wild = false;
    for (auto& c : t.comps) {
        has_hash |= c.kind == CompKind::hash;
        has_wild |= c.kind == CompKind::wildcard;
    }
    if (t.comps.back().kind == CompKind::hash) return 0;
    if (t.comps.size() == 1) return 4;
    if (has_hash) return 1;
    if (has_wild) return 2;
    return 3;
}

}  // namespace

Glob compile_component(std::string_view text, bool* has_star) {
    Glob g;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '~') {
            // The character after ~ is taken literally, so a~*b matches the name a*b. A ~ at the
            // very end adds nothing.
            if (++i < text.size()) g.push_back(static_cast<unsigned char>(text[i]));
        } else if (c == '*' || c == '+') {
            if (c == '*' && has_star) *has_star = true;
            g.push_back(any_run);
        } else if (c == '?') {
            // A # falls through without being stored, because it belongs to the component's kind
            // and not to its pattern.
            g.push_back(any_one);
        } else if (c != '#') {
            g.push_back(static_cast<unsigned char>(c));
        }
    }
    return g;
}

bool component_matches(const TemplateComponent& c, std::string_view name) noexcept {
    return glob_match(c.pattern, name);
}

int Templates::compile(std::string_view word) {
    if (total_components_ >= max_components_total) return tmpl_too_many;
    Template t;
    t.text = std::string(word);
    bool star_seen = false, wild_seen = false;
    std::size_t i = 0;
    // A backslash in first place makes an exclude template; elsewhere it is an error unless ~
    // quotes it.
    if (!word.empty() && word[0] == '\\') {
        t.exclude = true;
        i = 1;
    }
    // One component per round, up to an unescaped `/` or the end.
    for (;;) {
        std::size_t chars = 0;
        bool hash = false, wild = false;
        std::string raw;
        for (; i < word.size() && word[i] != '/'; ++i) {
            char c = word[i];
            if (c == '~') {
                if (i + 1 < word.size() && word[i + 1] != '/') {
                    // The pair stays together in raw, because compile_component does the
                    // unquoting. A ~ before a slash or the end is dropped and not counted.
                    raw += word.substr(i, 2);
                    ++i;
                    ++chars;
                }
            } else if (c == '#') {
                hash = true;
                raw += c;
            } else if (c == '\\') {
                return tmpl_bad_backslash;
            } else {
                if (c == '*' || c == '+' || c == '?') wild = true;
                if (c == '*') star_seen = true;
                raw += c;
                ++chars;
            }
        }
        // One character beside the # is tolerated, two are not: #a passes and #ab is refused.
        if (hash && chars >= 2) return tmpl_bad_hash;
        // Catches an empty word, a leading or trailing slash and a doubled one, as in a//b.
        if (!hash && chars == 0) return tmpl_empty_component;
        TemplateComponent comp;
        comp.kind = wild ? CompKind::wildcard : hash ? CompKind::hash : CompKind::plain;
        if (comp.kind != CompKind::hash) comp.pattern = compile_component(raw);
        if (comp.kind != CompKind::plain && !wild_seen) {
            wild_seen = true;
            // Marks the end of the fixed part: in usr/lib/#/x this is lib. match_first uses the
            // mark to retire the template. A template that begins with a wildcard or # gets no
            // mark.
            if (!t.comps.empty()) t.comps.back().before_wildcard = true;
        }
        t.comps.push_back(std::move(comp));
        if (i >= word.size()) break;
        ++i;  // past the `/`
    }
    if (star_seen && t.comps.back().kind != CompKind::hash) {
        TemplateComponent implicit;
        implicit.kind = CompKind::hash;
        t.comps.push_back(std::move(implicit));
    }
    if (t.comps.size() > max_components_per_template) return tmpl_too_deep;
    if (total_components_ + t.comps.size() > max_components_total) return tmpl_too_many;
    total_components_ += t.comps.size();
    t.comps.back().is_last = true;
    t.plain = !wild_seen;
    auto& list = t.exclude ? excludes_ : includes_;
    if (list.size() >= max_templates) return tmpl_too_many;
    // Numbers start at 0 and run through both lists in the order of the words; being given before
    // the sort, they do not follow a template's place in the list.
    t.number = static_cast<int>(includes_.size() + excludes_.size());
    list.push_back(std::move(t));
    return 0;
}

int Templates::parse(const std::vector<std::string>& words) {
    includes_.clear();
    excludes_.clear();
    total_components_ = 0;
    all_ = true;
    first_ = true;
    finished_ = false;
    for (auto& entry : words) {
        for (auto& w : split_words(entry)) {
            all_ = false;
            // The first bad word ends the parse and leaves the templates compiled before it in the
            // lists.
            if (int e = compile(w)) return e;
        }
    }
    // The order matters because match_first stops at the first fit; a stable sort keeps templates
    // of one class in the order given.
    if (includes_.size() >= 2)
        std::stable_sort(includes_.begin(), includes_.end(),
                         [](const Template& a, const Template& b) { return template_class(a) < template_class(b); });
    return 0;
}

void Templates::reset_marks() noexcept {
    for (auto* list : {&includes_, &excludes_})
        for (auto& t : *list) {
            t.hit = t.finished = false;
            for (auto& c : t.comps) c.seen = false;
        }
    // This makes the next check count left_ afresh, so the counter needs no reset here.
    first_ = true;
    finished_ = false;
}

namespace {

// The components of a path below the walk's start directory.
std::vector<std::string_view> components_below(std::string_view path, std::size_t start_len) {
    std::vector<std::string_view> pc;
    // The start directory itself gives no components. For /a/b/c and a start_len of 2 the result
    // is b and c; a start at the root needs a start_len of 0. The views point into path and must
    // not outlive it.
    if (path.size() <= start_len + 1) return pc;
    const std::string_view rel = path.substr(start_len + 1);
    std::size_t b = 0;
    for (std::size_t i = 0; i <= rel.size(); ++i)
        if (i == rel.size() || rel[i] == '/') {
            pc.push_back(rel.substr(b, i - b));
            b = i + 1;
        }
    return pc;
}

// How far one template's components went along a path.
struct TemplateWalk {
    // complete is set here just for a final #; for other templates match_first works it out from
    // matched.
    bool failed = false, complete = false, backtrack = false;
    std::size_t matched = 0;  // template components taken
    std::size_t fail_at = 0;  // the component that did not match, when failed
};

// Walks a path's components along one template: a `#` takes any number of
// components, one more each time what follows it fails to match.
TemplateWalk walk_template(Template& t, const std::vector<std::string_view>& pc, std::size_t& deepest) {
    const std::size_t n = t.comps.size(), P = pc.size();
    TemplateWalk w;
    w.fail_at = n;
    std::size_t ti = 0, pi = 0, btpi = 0;
    long bt = -1;
    while (pi < P) {
        // Keeps the greatest depth that a template has reached on this path, so check can tell a
        // mismatch in the last component from one higher up.
        deepest = std::max(deepest, pi + 1);
        if (ti < n && t.comps[ti].kind == CompKind::hash) {
            bt = static_cast<long>(ti);
            if (ti == n - 1) {  // a final `#` takes every component left
                w.complete = true;
                break;
            }
            // The # first takes nothing. For #/c on a/b/c, c is tried against a, then b, then c,
            // with btpi moving from 0 to 2.
            btpi = pi;
            ++ti;
            continue;
        }
        if (ti < n && component_matches(t.comps[ti], pc[pi])) {
            if (t.comps[ti].before_wildcard) t.comps[ti].seen = true;
            ++ti;
            ++pi;
            continue;
        }
        if (bt >= 0) {  // the `#` takes one more component
            ti = static_cast<std::size_t>(bt) + 1;
            pi = ++btpi;
            continue;
        }
        w.failed = true;
        w.fail_at = ti;
        break;
    }
    w.backtrack = bt >= 0;
    w.matched = ti;
    return w;
}

}  // namespace

void Templates::retire(Template& t, int mode) noexcept {
    t.finished = true;
    if (mode == 0) --left_;
}

int Templates::check(std::string_view path, std::size_t start_len, bool is_dir, int mode, int& descent) {
    if (first_) {
        first_ = false;
        // The counter starts one below the number of includes: with two it starts at 1, and -1
        // means that both are retired.
        left_ = static_cast<int>(includes_.size()) - 1;
    }
    if (mode == 0) last_match_ = {};
    if (left_ == -1) {
        if (mode == 0) finished_ = true;
        // This return leaves descent unwritten, so the caller must not rely on it here.
        return tmpl_not_selected;
    }
    descent = descend_no_opinion;
    const auto pc = components_below(path, start_len);
    std::size_t deepest = 0;
    const Match m = match_first(pc, is_dir, mode, deepest);
    return verdict(m, is_dir, mode, deepest != pc.size(), descent);
}

Templates::Match Templates::match_first(const std::vector<std::string_view>& pc, bool is_dir, int mode,
                                        std::size_t& deepest) {
    Match st;
    for (auto& t : mode == 0 ? includes_ : excludes_) {
        if (t.finished) continue;
        const std::size_t n = t.comps.size();
        const TemplateWalk w = walk_template(t, pc, deepest);
        st = Match{};
        st.backtrack = w.backtrack;
        if (w.failed) {
            // The walk is depth-first: once the fixed part of a template has
            // been seen and left, it is behind for good.
            if (w.fail_at < n && t.comps[w.fail_at].before_wildcard && t.comps[w.fail_at].seen) retire(t, mode);
            continue;
        }
        bool complete = w.complete;
        if (!complete) {
            complete = w.matched == n;
            // True for directory a with template a/#: the path is used up and just the final #
            // remains.
            st.final_hash_next = w.matched == n - 1 && t.comps[w.matched].kind == CompKind::hash;
        }
        st.complete = complete;
        // An exclude must fit the whole path: with exclude a/b the directory a is not matched,
        // since its other entries may be wanted.
        if (mode == 1 && !complete && !st.final_hash_next) continue;
        if (!complete && !st.final_hash_next && !is_dir) continue;  // a file matching only a prefix
        st.matched = true;
        if (mode == 0) last_match_ = {t.number, pc.size()};
        // A name the template's final "#" takes whole has matched it too.
        if (complete || st.final_hash_next) t.hit = true;
        // A template without wildcards names a single path, so it is finished once that path has
        // been met.
        if (complete && t.plain && !t.finished) retire(t, mode);
        break;
    }
    return st;
}

int Templates::verdict(const Match& st, bool is_dir, int mode, bool went_short, int& descent) noexcept {
    if (st.matched) {
        if (!is_dir) return tmpl_selected;
        descent = descend_yes;
        if (st.final_hash_next) return tmpl_selected;
        // A # may match again further down, so the walk still descends: #/c selects directory c
        // and goes on looking inside it.
        if (st.backtrack) return st.complete ? tmpl_selected : tmpl_pending;
        // The directory is just on the way to a match: with a/b, a is pending, while a/b itself is
        // selected and needs no descent for this template.
        if (!st.complete) return tmpl_pending;
        descent = descend_no;
        return tmpl_selected;
    }
    if (is_dir && mode == 0 && st.backtrack) {
        descent = descend_yes;
        return tmpl_pending;
    }
    // No template got as far as the last component, so the mismatch lies in a parent directory and
    // its other entries would fail as well.
    if (went_short) descent = descend_abandon;
    return tmpl_not_selected;
}

// Appends the words of a file and returns how many: -1 means the path could not be built or
// opened, -2 a read error or an empty file, -3 too long a file and -4 too many words. On failure,
// words is unchanged.
int get_temp(const std::string& file, std::vector<std::string>& words) {
    std::string path = file;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return -1;
        std::string dir = cwd;
        path = dir == "/" ? "/" + file : dir + "/" + file;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string buf(32768, '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t r = read(fd, buf.data() + got, buf.size() - got);
        if (r < 0 && qor::retry_interrupted()) continue;
        if (r < 0) {
            close(fd);
            return -2;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    close(fd);
    if (got == 0) return -2;
    // A full buffer cannot be told from a longer file that was cut off, so 32767 bytes is the
    // longest file accepted.
    if (got >= 32768) return -3;
    buf.resize(got);
    auto list = split_words(buf);
    if (words.size() + list.size() > max_template_words) return -4;
    for (auto& w : list) words.push_back(w);
    return static_cast<int>(list.size());
}

}  // namespace qor::dump
