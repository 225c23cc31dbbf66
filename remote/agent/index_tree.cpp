/*
 * Builds a tree of directory entries from the records of an index file and looks up what lies
 * under a path. While parsing, a status record sets the type of the name that follows, a name adds
 * a node, and block records move the insertion point down or up. Nodes sit in one vector and refer
 * to each other by position, with -1 for none, so the links survive when the vector grows. The
 * lookup hands out pointers into that vector, which hold only until the next parse that manages to
 * open its file.
 */
#include "remote/agent/index_tree.h"

#include "common/layout.h"
#include "common/indexfile.h"
#include "common/stream.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qor::agent {
namespace {

namespace st = qor::stream;

// Result codes of a parse that did not reach the end of the dump.
constexpr int kEndAtHeader = 1, kNameOutOfPlace = 6, kBadName = 7, kDamaged = 98, kPoolFull = 97,
              kUnknownRecord = 99;

}  // namespace

void IndexTree::clear() {
    nodes_.clear();
    bytes_ = 0;
    parent_ = current_ = -1;
}

bool IndexTree::add(std::string_view name, int type) {
    // Charged before anything changes, so a refused node leaves the tree as it was.
    const std::size_t cost = sizeof(Node) + name.size() + 1;
    if (bytes_ + cost > kPoolBytes) return false;
    bytes_ += cost;
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back(Node{std::string(name), type, parent_, -1, -1});
    // The new node follows current_ as its sibling or, when the level is still empty, becomes the
    // first child of parent_. Adding a, descending, adding b and c, ascending and adding d links a
    // to child b, b to sibling c and a to sibling d.
    if (id != 0) {
        if (current_ >= 0)
            nodes_[static_cast<std::size_t>(current_)].next_sibling = id;
        else if (parent_ >= 0)
            nodes_[static_cast<std::size_t>(parent_)].first_child = id;
    }
    current_ = id;
    return true;
}

void IndexTree::descend() {
    parent_ = current_;
    current_ = -1;
}

void IndexTree::ascend() {
    if (parent_ < 0) return;  // the top level stays the top level
    // The directory just left becomes current_, so the next node is linked as its sibling.
    current_ = parent_;
    parent_ = nodes_[static_cast<std::size_t>(parent_)].parent;
}

int IndexTree::parse(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    // Closes the descriptor on each of the many returns below.
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } own{fd};
    clear();
    indexfile::Reader in(fd);
    // Holds the type for the next name and decides what block records do; -1 marks a name to be
    // skipped.
    int state = kOther;
    std::uint32_t type = 0, previous = 0;
    std::vector<std::uint8_t> payload;
    for (;;) {
        switch (in.next(type, payload)) {
        case indexfile::Reader::Next::end: return kEndAtHeader;
        case indexfile::Reader::Next::damaged: return kDamaged;
        case indexfile::Reader::Next::record: break;
        }
        // Lets a name record check that a status record came directly before it.
        const std::uint32_t before = previous;
        previous = type;
        switch (type) {
        case st::rec_status:
            if (payload.size() < 8) {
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
            if (before != st::rec_status) return kNameOutOfPlace;
            // No node is added for such an entry. The state turns to kDirectory so that an end of
            // block after it closes a directory level.
            if (state == -1) {
                state = kDirectory;
                break;
            }
            const auto* text = reinterpret_cast<const char*>(payload.data());
            // The name ends at its first NUL or, if it has none, at the end of the payload.
            const std::string_view name(text, strnlen(text, payload.size()));
            if (name.empty() || name.size() > kMaxName) return kBadName;
            if (!add(name, state)) return kPoolFull;
            break;
        }
        case st::rec_start_of_block:
            if (state == kDirectory) descend();
            break;
        // After a file name the block is the file's own, and its end only switches the state back;
        // the next end of block then leaves the directory.
        case st::rec_end_of_block:
            if (state == kDirectory)
                ascend();
            else
                state = kDirectory;
            break;
        case st::rec_end_of_dump:
            return 0;
        case st::rec_link:
        case st::rec_special:
            // Sets the state so that an end of block that follows leaves the enclosing directory.
            state = kDirectory;
            break;
        case st::rec_data_header:
        case st::rec_start_of_dump:
        case st::rec_index_start_of_dump:
        case st::rec_start_of_tape:
        case st::rec_text:
        case st::rec_position:
        case st::rec_index_header:
            break;
        default:
            return kUnknownRecord;
        }
    }
}

int IndexTree::first_of_level(int parent) const {
    // Node 0 is the first one added, and so the head of the top level.
    if (parent < 0) return nodes_.empty() ? -1 : 0;
    return nodes_[static_cast<std::size_t>(parent)].first_child;
}

// Takes one path component at a time and searches the sibling chain for it. For /usr/lib it finds
// usr at the top, moves to its first child and looks for lib there. A directory without children
// gives true and an empty list.
bool IndexTree::level(std::string_view path, std::vector<const Node*>& out) const {
    out.clear();
    if (nodes_.empty()) return false;
    int at = first_of_level(-1);
    if (path != "/") {
        if (!path.empty() && path.front() == '/') path.remove_prefix(1);
        for (;;) {
            const std::size_t slash = path.find('/');
            const std::string_view comp = path.substr(0, slash);
            // A doubled or trailing slash, or an empty path, ends here as not found.
            if (comp.empty()) return false;
            int found = -1;
            for (int n = at; n >= 0; n = nodes_[static_cast<std::size_t>(n)].next_sibling) {
                const Node& node = nodes_[static_cast<std::size_t>(n)];
                // A file of the same name is passed over, since only a directory can be entered.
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
