/*
 * Reshapes and merges directory trees that lie in one flat segment: a header, rows of 32 bytes
 * from the front and the names packed from the end. Parent and child are not linked; the order of
 * the rows and their levels make the tree, so a subtree is a row followed directly by its deeper
 * rows. Functions that add, drop or reorder rows take them out with load_rows, build a new list
 * and give it to store_rows, which lays out rows and names afresh. The others read or set single
 * words in place.
 */
#include "char/defs/dirtree.h"

#include "common/dirseg.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qor::dirtree {

namespace {

namespace ds = qor::dirseg;

// Byte offsets within a row. The first six are 32-bit words, reached through get and set;
// b_display is a single byte.
constexpr std::size_t w_pointer = 0, w_name = 4, w_level = 8, w_number = 12, w_last = 16, w_index = 20;
constexpr std::size_t b_display = 28;

// A row taken out of a segment: its 32 bytes as they are and its name.
struct Node {
    std::array<std::uint8_t, ds::row_size> raw{};
    // Held apart from raw because the names move on every store; the offset in raw is out of date
    // until store_rows sets it.
    std::string name;
    std::int32_t get(std::size_t w) const noexcept { return layout::load<std::int32_t>(raw.data() + w); }
    void set(std::size_t w, std::int32_t v) noexcept { layout::store<std::int32_t>(raw.data() + w, v); }
    std::int32_t level() const noexcept { return get(w_level); }
};

int published_rows(layout::CBytes seg) noexcept {
    // The count is read from the segment and held between 0 and max_rows, so the loops over rows
    // stay within the row limit whatever the header says.
    return std::clamp(ds::published.get(seg), 0, ds::max_rows);
}

std::vector<Node> load_rows(layout::CBytes seg) {
    const int n = published_rows(seg);
    std::vector<Node> rows(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        std::memcpy(rows[static_cast<std::size_t>(i)].raw.data(), seg.data() + ds::row_offset(i), ds::row_size);
        // A copy and not a view, since store_rows overwrites the name area while it still needs
        // the names.
        rows[static_cast<std::size_t>(i)].name = std::string(ds::row_name(seg, i));
    }
    return rows;
}

std::size_t bytes_needed(std::size_t rows, std::size_t names) noexcept {
    return ds::header_size + rows * ds::row_size + names;
}

// Writes the rows back with their names packed anew from the end; the tree
// is complete: published, used and the mark are the row count.
bool store_rows(layout::Bytes seg, std::vector<Node>& rows) {
    std::size_t names = 0;
    // The extra byte is the zero that ends each name.
    for (const auto& r : rows) names += r.name.size() + 1;
    // Tested before the first write, so a false result leaves the segment as it was.
    if (rows.size() > static_cast<std::size_t>(ds::max_rows) || bytes_needed(rows.size(), names) > seg.size())
        return false;
    // Names grow downwards from the end: in a segment of 1000 bytes, usr starts at 996 and a
    // following lib at 992.
    std::size_t low = seg.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Node& r = rows[i];
        low -= r.name.size() + 1;
        std::memcpy(seg.data() + low, r.name.data(), r.name.size());
        seg[low + r.name.size()] = 0;
        r.set(w_name, static_cast<std::int32_t>(low));
        std::memcpy(seg.data() + ds::row_offset(static_cast<int>(i)), r.raw.data(), ds::row_size);
    }
    const auto n = static_cast<std::int32_t>(rows.size());
    ds::published.set(seg, n);
    ds::used.set(seg, n);
    ds::publish_mark.set(seg, n);
    return true;
}

// The end of the subtree of rows[i] (the next row at its level or above).
std::size_t subtree_end(const std::vector<Node>& rows, std::size_t i) {
    // With levels 0, 1, 2, 2, 1 and i = 1 the result is 4: rows 1 to 3 are the subtree, and row 4
    // is the next sibling.
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j].level() > rows[i].level()) ++j;
    return j;
}

// Appends rows [from, to) to `out` with every sibling group sorted.
void sorted_group(const std::vector<Node>& rows, std::size_t from, std::size_t to, std::vector<std::size_t>& out) {
    std::vector<std::pair<std::size_t, std::size_t>> siblings;  // {first row, end of its subtree}
    for (std::size_t i = from; i < to;) {
        // Each step jumps over a whole subtree, so the list gets only the heads of this group and
        // the deeper rows move along with them.
        const std::size_t e = std::min(subtree_end(rows, i), to);
        siblings.emplace_back(i, e);
        i = e;
    }
    // Names compare byte by byte without regard to locale, the same order merge_trees uses. Equal
    // names keep their old order.
    std::stable_sort(siblings.begin(), siblings.end(), [&](const auto& a, const auto& b) {
        return std::string_view(rows[a.first].name) < std::string_view(rows[b.first].name);
    });
    // A row goes out before its children, which keeps the depth-first order the levels depend on.
    for (const auto& [first, end] : siblings) {
        out.push_back(first);
        sorted_group(rows, first + 1, end, out);
    }
}

}  // namespace

bool row0_converted(layout::CBytes seg) noexcept {
    // The pointer word of row 0 is the flag for the whole segment. convert_name_pointers and
    // set_display_fields mark the rows they pass, row 0 among them, and so set it as well.
    return layout::load<std::int32_t>(seg.data() + ds::row_offset(0) + w_pointer) != 0;
}

void set_row0_converted(layout::Bytes seg, bool on) noexcept {
    layout::store<std::int32_t>(seg.data() + ds::row_offset(0) + w_pointer, on ? converted_mark : 0);
}

bool complete(layout::CBytes seg) noexcept {
    // A mark of 0 means not complete, so an empty tree does not count as complete even though its
    // two counts agree.
    const std::int32_t mark = ds::publish_mark.get(seg);
    return mark != 0 && mark == ds::published.get(seg);
}

void convert_name_pointers(layout::Bytes seg) noexcept {
    const int n = published_rows(seg);
    for (int i = 0; i < n; ++i) layout::store<std::int32_t>(seg.data() + ds::row_offset(i) + w_pointer, converted_mark);
}

void set_display_fields(layout::Bytes seg) noexcept {
    const int n = published_rows(seg);
    auto word = [&](int row, std::size_t w) { return seg.data() + ds::row_offset(row) + w; };
    // The last row seen at each level whose sibling group is still open.
    std::vector<int> open;
    // Once a level is dropped no further sibling can follow there, so the row last seen on it is
    // the last of its group. An entry of -1 stands for no row and is passed over.
    auto close_below = [&](std::size_t level) {
        while (open.size() > level) {
            if (open.back() >= 0) layout::store<std::int32_t>(word(open.back(), w_last), 1);
            open.pop_back();
        }
    };
    for (int i = 0; i < n; ++i) {
        layout::store<std::int32_t>(word(i, w_pointer), converted_mark);
        *word(i, b_display) = 1;
        layout::store<std::int32_t>(word(i, w_number), i);
        layout::store<std::int32_t>(word(i, w_last), 0);
        const auto level = static_cast<std::size_t>(std::max(layout::load<std::int32_t>(word(i, w_level)), 0));
        // A row ends the groups deeper than itself but continues its own, hence level + 1. With
        // levels 0, 1, 2, 1, row 3 closes level 2 and marks row 2; row 1 stays unmarked because
        // row 3 takes its place, and row 3 is marked at the end.
        close_below(level + 1);
        // Where the levels jump by more than one, the levels passed over get -1.
        if (open.size() <= level) open.resize(level + 1, -1);
        open[level] = i;
    }
    if (!open.empty()) open[0] = -1;  // the start directory keeps 0
    close_below(0);
}

void sort_tree(layout::Bytes seg) {
    std::vector<Node> rows = load_rows(seg);
    std::vector<std::size_t> order;
    order.reserve(rows.size());
    sorted_group(rows, 0, rows.size(), order);
    std::vector<Node> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        sorted.push_back(std::move(rows[order[i]]));
        // The number follows the new position, but the last-sibling word travels with its row.
        // After a sort, set_display_fields has to run for it to match the new order.
        sorted.back().set(w_number, static_cast<std::int32_t>(i));
    }
    (void)store_rows(seg, sorted);  // the same rows and names: they fit
}

bool make_root_relative(layout::Bytes seg, std::string& root) {
    std::vector<Node> rows = load_rows(seg);
    if (rows.empty()) return false;
    const std::string path = rows[0].name;
    // For example, /usr/lib gives /usr/lib/, while / stays as it is.
    root = path.size() == 1 ? path : path + "/";
    std::vector<std::string> parts;
    if (!path.empty() && path[0] == '/') parts.emplace_back("/");
    // Splits /usr/lib into /, usr and lib. Empty parts from doubled or trailing slashes are left
    // out.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // A path of one part already is a root of its own, so the rows stay unchanged.
    if (parts.size() <= 1) return true;
    // Row 0 is replaced by one row for each part, so all below it sinks by the parts added: with
    // /usr/lib, lib stands at level 2 and a row of level 1 moves to level 3.
    const auto added = static_cast<std::int32_t>(parts.size() - 1);
    std::vector<Node> out;
    out.reserve(rows.size() + parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        Node r = rows[0];
        r.name = parts[k];
        r.set(w_level, static_cast<std::int32_t>(k));
        r.set(w_last, 1);
        r.raw[b_display] = 1;
        // Only the last part stands for the start directory and keeps its index; the parts above
        // it have none of their own.
        if (k + 1 < parts.size()) r.set(w_index, component_position);
        out.push_back(std::move(r));
    }
    for (std::size_t i = 1; i < rows.size(); ++i) {
        rows[i].set(w_level, rows[i].level() + added);
        out.push_back(std::move(rows[i]));
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i].set(w_number, static_cast<std::int32_t>(i));
    // False when the added rows and names do not fit. The segment is then unchanged, but root has
    // already been set.
    return store_rows(seg, out);
}

MergeResult merge_trees(layout::CBytes add, layout::Bytes master, std::int32_t index, const ChainAppender& append) {
    MergeResult res;
    const std::vector<Node> news = load_rows(add);
    std::vector<Node> olds = load_rows(master);
    // The bytes the result will take once packed. All master rows count from the start, as none of
    // them is dropped, and insert adds each new row to the sum.
    std::size_t space = bytes_needed(0, 0);
    for (const auto& r : olds) space += ds::row_size + r.name.size() + 1;

    std::vector<Node> out;
    out.reserve(olds.size() + news.size());
    std::vector<ChainEntry> chain;
    std::vector<std::size_t> chain_row;  // the row of `out` each entry heads

    // Inserts new rows [i, end) before the rest of the master: the first
    // ones of the group that fit (a subtree never loses a parent).
    auto insert = [&](std::size_t i, std::size_t end) {
        for (; i < end; ++i) {
            const std::size_t need = ds::row_size + news[i].name.size() + 1;
            // Only this group is cut short; a later one with smaller needs is still tried.
            if (space + need > master.size()) {
                res.dropped += static_cast<int>(end - i);
                return;
            }
            space += need;
            Node r = news[i];
            r.set(w_pointer, converted_mark);
            // The -1 says that no earlier entry exists for this row; a row found in both trees
            // passes on the master's old index instead.
            chain.push_back({index, r.get(w_index), -1});
            chain_row.push_back(out.size());
            out.push_back(std::move(r));
            ++res.inserted;
        }
    };

    std::size_t i = 0, j = 0;
    // Walks both trees side by side, which works only if both have their siblings in the order
    // sort_tree makes.
    while (i < news.size()) {
        if (j >= olds.size()) {
            insert(i, news.size());
            break;
        }
        const std::int32_t ml = olds[j].level(), nl = news[i].level();
        const int cmp = std::string_view(olds[j].name).compare(news[i].name);
        // The master has left this group or is already past the name, so the new row is missing
        // there and belongs before olds[j]. With usr in the master and opt in the added tree, opt
        // goes in first. All following rows deeper than the master row go with it.
        if (ml < nl || (ml == nl && cmp > 0)) {
            std::size_t e = i + 1;
            while (e < news.size() && news[e].level() > ml) ++e;
            insert(i, e);
            i = e;
        } else if (ml == nl && cmp == 0) {
            // The directory is in both trees: the master's row stays and gets only a new index,
            // and both sides move on to its children.
            chain.push_back({index, news[i].get(w_index), olds[j].get(w_index)});
            chain_row.push_back(out.size());
            out.push_back(olds[j]);
            ++i;
            ++j;
        } else {
            // At the same level the master's name is smaller, so nothing below it can match and
            // its whole subtree is copied. A deeper master row is copied alone, since the next one
            // may already be at the new row's level.
            const std::size_t e = ml == nl ? subtree_end(olds, j) : j + 1;
            for (; j < e; ++j) out.push_back(olds[j]);
        }
    }
    for (; j < olds.size(); ++j) out.push_back(olds[j]);

    if (!chain.empty()) {
        // All entries go out in one call, and each row then gets its entry's place, 12 apart: from
        // a start of 1200 the third entry is at 1224.
        const std::int64_t first = append(chain);
        // A failed append returns with ok unset before anything is written to the master.
        if (first < 0) return res;
        for (std::size_t k = 0; k < chain.size(); ++k)
            out[chain_row[k]].set(w_index, static_cast<std::int32_t>(first + 12 * static_cast<std::int64_t>(k)));
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k].set(w_number, static_cast<std::int32_t>(k));
    res.ok = store_rows(master, out);
    return res;
}

void keep_rows(layout::Bytes seg, const std::function<bool(int row)>& keep) {
    std::vector<Node> rows = load_rows(seg);
    std::vector<Node> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size();) {
        // Row 0 stays without being asked about. keep receives the row numbers from before the
        // call, in rising order, and is not asked about rows below a refused one, because they go
        // with it.
        if (i == 0 || keep(static_cast<int>(i))) {
            out.push_back(std::move(rows[i]));
            ++i;
        } else {
            i = subtree_end(rows, i);
        }
    }
    for (std::size_t k = 0; k < out.size(); ++k) out[k].set(w_number, static_cast<std::int32_t>(k));
    (void)store_rows(seg, out);  // fewer rows than before: they fit
}

std::int32_t lowest_name(layout::CBytes seg) noexcept {
    auto low = static_cast<std::int32_t>(seg.size());
    const int n = published_rows(seg);
    for (int i = 0; i < n; ++i) {
        const std::int32_t off = ds::read_row(seg, i).name_offset;
        // An offset of 0 or less counts as no name. Without any names the result is the segment's
        // size.
        if (off > 0 && off < low) low = off;
    }
    return low;
}

std::string row_path(layout::CBytes seg, int row) {
    const int n = published_rows(seg);
    if (row < 0 || row >= n) return {};
    std::vector<std::string_view> names;
    // One deeper than the row itself, so that the row is taken first. Going backwards, the next
    // row with a smaller level is then its parent, and so on up to the root.
    std::int32_t level = ds::read_row(seg, row).level + 1;
    for (int r = row; r >= 0; --r) {
        const std::int32_t l = ds::read_row(seg, r).level;
        if (l < level) {
            names.push_back(ds::row_name(seg, r));
            level = l;
        }
    }
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // A root named / brings its own slash, so /, usr and lib give /usr/lib.
        if (!path.empty() && path.back() != '/') path += '/';
        path += *it;
    }
    return path;
}

}  // namespace qor::dirtree
