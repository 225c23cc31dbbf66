// The directory tree of one parsed index file, as the agent's tree listings
// browse it: nodes in the order the index names them, each with its parent,
// first child and next sibling.  Memory is bounded as a pool of ten
// 1,048,576-byte blocks would bound it.  Read through the one index file
// reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::agent {

class IndexTree {
public:
    static constexpr int kDirectory = 10, kOther = 20;
    static constexpr std::size_t kMaxName = 1024;
    static constexpr std::size_t kPoolBytes = 10u * 1048576u;

    struct Node {
        std::string name;
        int type = kOther;
        int parent = -1, first_child = -1, next_sibling = -1;
    };

    // Parses the index file at `path` into the tree: 0 when the parse reached
    // the end-of-dump record, else the code of what stopped it (-1 when the
    // file cannot be opened: the previous tree then stays).  What was parsed
    // before a failure stays in the tree.
    int parse(const std::string& path);

    // The nodes directly under `path` ("/" is the top level), in sibling
    // order; false when a component is not found or nothing was parsed.
    [[nodiscard]] bool level(std::string_view path, std::vector<const Node*>& out) const;

    [[nodiscard]] std::size_t size() const noexcept { return nodes_.size(); }

private:
    void clear();
    [[nodiscard]] bool add(std::string_view name, int type);
    void descend();
    void ascend();
    int first_of_level(int parent) const;

    std::vector<Node> nodes_;
    std::size_t bytes_ = 0;
    int parent_ = -1, current_ = -1;
};

}  // namespace qor::agent
