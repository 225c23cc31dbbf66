/*
 * Turns the index of a dump into a tree of names and lists single levels of it. parse reads the
 * records in order: a status record gives the type of the name that follows, add links that name
 * into the tree, and block records move the insertion point down and up. The nodes sit in one
 * vector and refer to each other by index, with -1 for none, so growth of the vector breaks no
 * link. The pointers that level hands out, however, hold only until the tree is next changed.
 */
#include "mtload/agent/index_tree.h"

#include "common/layout.h"
#include "common/stream.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace qor::agent {
namespace {

namespace st = qor::stream;

constexpr std::size_t kBuffer = 32768;

// Result codes of a parse that did not reach the end of the dump.
constexpr int kEndAtHeader = 1, kNameOutOfPlace = 6, kBadName = 7, kUnknownRecord = 99;
constexpr int kRecordTooLong = 98, kPoolFull = 97;

// unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

bool read_exact(std::FILE* f, std::string& out, std::size_t n) {
    out.resize(n);
    return n == 0 || std::fread(out.data(), 1, n, f) == n;
}

// Reads the bytes rather than seeking, since a seek past the end would succeed and hide a file
// that is cut short. 10000 bytes go as 4096, 4096 and 1808.
bool skip(std::FILE* f, std::size_t n) {
    char buf[4096];
    while (n > 0) {
        const std::size_t k = n < sizeof buf ? n : sizeof buf;
        if (std::fread(buf, 1, k, f) != k) return false;
        n -= k;
    }
    return true;
}

// What the end of the file inside a skipped record of this type answers.
int end_inside(std::uint32_t type) {
    switch (type) {
    case st::rec_start_of_dump:
    case st::rec_index_start_of_dump: return 1;
    case st::rec_link: return 15;
    case st::rec_special: return 30;
    case st::rec_start_of_tape: return 23;
    case st::rec_text: return 25;
    case st::rec_position: return 22;
    case st::rec_index_header: return 24;
    default: return kUnknownRecord;
    }
}

}  // namespace

void IndexTree::clear() {
    nodes_.clear();
    bytes_ = 0;
    parent_ = current_ = -1;
}

// Links the new node after current_ or, at the start of a level, as the first child of parent_.
// For directory a holding b, followed by c beside a, the ids are 0, 1 and 2: a gets first_child 1
// and next_sibling 2. The size limit is tested first, so a refused name changes nothing.
bool IndexTree::add(std::string_view name, int type) {
    const std::size_t cost = sizeof(Node) + name.size() + 1;
    if (bytes_ + cost > kPoolBytes) return false;
    bytes_ += cost;
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{std::string(name), type, parent_, -1, -1});
    if (id != 0) {
        if (current_ >= 0)
            nodes_[static_cast<std::size_t>(current_)].next_sibling = id;
        else if (parent_ >= 0)
            nodes_[static_cast<std::size_t>(parent_)].first_child = id;
    }
    current_ = id;
    return true;
}

// The last added node becomes the parent, and current_ -1 makes the next add a first child.
void IndexTree::descend() {
    parent_ = current_;
    current_ = -1;
}

void IndexTree::ascend() {
    if (parent_ < 0) return;  // the top level stays the top level
    // The directory just left becomes current again, so the next name is linked as its sibling,
    // even when the directory was empty.
    current_ = parent_;
    parent_ = nodes_[static_cast<std::size_t>(parent_)].parent;
}

// Returns 0 only at an end-of-dump record. When the file cannot be opened the former tree is kept;
// after any other failure the tree holds the names read so far.
int IndexTree::parse(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rbe"));
    if (!f) return -1;
    clear();
    int state = kOther;
    std::uint32_t previous = 0;
    std::string payload;
    for (;;) {
        char hdr[st::record_header_size];
        if (std::fread(hdr, 1, sizeof hdr, f.get()) != sizeof hdr) return kEndAtHeader;
        const std::uint32_t type = layout::get_be32(hdr);
        const std::size_t length = layout::get_be32(hdr + 4);
        const std::uint32_t before = previous;
        previous = type;
        switch (type) {
        case st::rec_status:
            // Tested before the buffer is resized, so a damaged length cannot ask for gigabytes;
            // 32768 itself still passes.
            if (length > kBuffer) return kRecordTooLong;
            if (!read_exact(f.get(), payload, length)) return 3;
            // The type is in bytes 4 to 7, so a shorter payload has none and the entry counts as
            // kOther.
            if (length < 8) {
                state = kOther;
                break;
            }
            switch (layout::get_bei32(payload.data() + 4)) {
            case st::ent_other: state = -1; break;
            case st::ent_directory: state = kDirectory; break;
            default: state = kOther; break;
            }
            break;
        case st::rec_name: {
            // The name takes its type from `state`, which is sure to be its own only straight
            // after a status record.
            if (before != st::rec_status) return kNameOutOfPlace;
            if (length > kBuffer) return kRecordTooLong;
            if (!read_exact(f.get(), payload, length)) return 4;
            // This entry gets no node. Its name was still read, to bring the file to the next
            // header, and kDirectory makes the next end of block close the enclosing directory.
            if (state == -1) {
                state = kDirectory;
                break;
            }
            // The name ends at the first NUL, or with the payload when there is none.
            const std::string_view name(payload.data(), strnlen(payload.data(), payload.size()));
            if (name.empty() || name.size() > kMaxName) return kBadName;
            if (!add(name, state)) return kPoolFull;
            break;
        }
        case st::rec_start_of_block:
            if (state == kDirectory) descend();
            break;
        // The next header is read directly after this one, so the record must carry no payload
        // here; the same holds for the block records.
        case st::rec_data_header:
            break;
        case st::rec_end_of_block:
            // The end of a file's block only sets the state back to kDirectory; the next end of
            // block, with no new entry between, then closes the directory around it.
            if (state == kDirectory)
                ascend();
            else
                state = kDirectory;
            break;
        case st::rec_end_of_dump:
            return 0;
        case st::rec_link:
        case st::rec_special:
            // No end of block is awaited for a link or special file, so the next one belongs to
            // the enclosing directory.
            state = kDirectory;
            if (!skip(f.get(), length)) return end_inside(type);
            break;
        case st::rec_start_of_dump:
        case st::rec_index_start_of_dump:
        case st::rec_start_of_tape:
        case st::rec_text:
        case st::rec_position:
        case st::rec_index_header:
            if (!skip(f.get(), length)) return end_inside(type);
            break;
        default:
            return kUnknownRecord;
        }
    }
}

int IndexTree::first_of_level(int parent) const {
    // Node 0 is the first name added and so heads the top level.
    if (parent < 0) return nodes_.empty() ? -1 : 0;
    return nodes_[static_cast<std::size_t>(parent)].first_child;
}

// Gives the entries of the directory `path`; an empty directory gives true and an empty list. One
// leading slash is optional, but an empty component fails, so "/a/" and "a//b" give false.
bool IndexTree::level(std::string_view path, std::vector<const Node*>& out) const {
    out.clear();
    if (nodes_.empty()) return false;
    int at = first_of_level(-1);
    if (path != "/") {
        if (!path.empty() && path.front() == '/') path.remove_prefix(1);
        for (;;) {
            const std::size_t slash = path.find('/');
            const std::string_view comp = path.substr(0, slash);
            if (comp.empty()) return false;
            int found = -1;
            for (int n = at; n >= 0; n = nodes_[static_cast<std::size_t>(n)].next_sibling) {
                const Node& node = nodes_[static_cast<std::size_t>(n)];
                // A file of the same name does not match, and among equal directory names the
                // first one added is used.
                if (node.type == kDirectory && node.name == comp) {
                    found = n;
                    break;
                }
            }
            if (found < 0) return false;
            at = nodes_[static_cast<std::size_t>(found)].first_child;
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
    }
    for (int n = at; n >= 0; n = nodes_[static_cast<std::size_t>(n)].next_sibling)
        out.push_back(&nodes_[static_cast<std::size_t>(n)]);
    return true;
}

}  // namespace qor::agent
