// An index file to read: on this host, or on another host through that
// host's agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/indexfile.h"

namespace qor::restore {

class IndexSource {
public:
    IndexSource() = default;
    IndexSource(const IndexSource&) = delete;
    IndexSource& operator=(const IndexSource&) = delete;
    ~IndexSource() { close(); }
    // 0, or an errno: the file cannot be opened (ENOENT for one the agent
    // does not have) or the host's agent cannot be reached (ECONNREFUSED).
    [[nodiscard]] int open(const std::string& host, const std::string& path);
    indexfile::Reader& reader() { return *reader_; }
    // The file's bytes as they come, for a caller that takes the stream
    // itself instead of its records (not mixed with reader()): the count,
    // 0 at the end, or -1.
    [[nodiscard]] long read(std::uint8_t* into, std::size_t n);
    void close();

private:
    int fd_ = -1, sock_ = -1;
    std::unique_ptr<indexfile::Reader> reader_;
};

}  // namespace qor::restore
