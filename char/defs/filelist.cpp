/*
 * Reads one directory's entries out of backup index files and folds them into one sorted list of
 * names with versions. filllfilearray drives it: for a chosen index, inittheindex finds the place,
 * initafile opens the file and seeks there, and getafile is called until it stops returning 1.
 * getafile parses records through getsome, which refills one buffer from a local descriptor or a
 * remote socket, so a reader must be opened before it is read. Each index's names are sorted and
 * then merged by mergefiles; versions are linked by their positions in a vector, so those links
 * survive its growth.
 */
#include "char/defs/filelist.h"

#include "common/fileio.h"
#include "common/indexfile.h"
#include "common/rio.h"
#include "common/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qor::filelist {

namespace {

namespace st = qor::stream;
namespace ix = qor::indexfile;

constexpr std::size_t buffer_size = 32768;
// Largest payload getafile loads; a longer record ends the directory, except an index header,
// which is skipped without being loaded.
constexpr std::size_t max_record = 2048;
constexpr std::size_t status_at = 8;
constexpr std::size_t min_status = st::status_fixed_size, max_status = 256;
constexpr std::size_t max_name = 256;
constexpr std::size_t link_text_at = 4;

// The search for the terminating zero stops at the record's end, so text that fills its record
// without one is still read correctly; a start at or past the end gives an empty string.
std::string text_of(const std::vector<std::uint8_t>& data, std::size_t from) {
    if (from >= data.size()) return {};
    const char* p = reinterpret_cast<const char*>(data.data() + from);
    return std::string(p, strnlen(p, data.size() - from));
}

bool by_name(const Name& a, const Name& b) { return a.name < b.name; }

// Two versions are the same file status when everything but the access time
// agrees: reading a file for a backup moves its access time, so the next
// backup would otherwise make every unchanged file a version of its own.
bool same_status(const StatusBlock& a, const StatusBlock& b) {
    // sw_atime is word 5, so the access time sits at 8 + 4 * 5 = 28: bytes 0 to 27 and 32 to 295
    // are compared. The unused and unfilled bytes take part too, which works because getafile
    // zeroes the block first.
    const std::size_t atime = status_at + 4 * static_cast<std::size_t>(sw_atime);
    return std::memcmp(a.data(), b.data(), atime) == 0 &&
           std::memcmp(a.data() + atime + 4, b.data() + atime + 4, a.size() - atime - 4) == 0;
}

}  // namespace

std::int32_t status_word(const StatusBlock& b, StatusWord w) noexcept {
    return layout::get_i32(b.data() + status_at + 4 * static_cast<std::size_t>(w));
}

std::string status_text(const StatusBlock& b) {
    const char* p = reinterpret_cast<const char*>(b.data() + status_at + min_status);
    return std::string(p, strnlen(p, max_status_text));
}

// Can be called repeatedly: with nothing open it returns true. Both handles are reset even when
// the close fails, so a later call cannot close the same number twice.
bool IndexReader::closeafile() {
    bool ok = true;
    if (fd_ >= 0) ok = ::close(fd_) == 0;
    if (sock_ >= 0) ok = remoteClose(sock_) == 1;
    fd_ = sock_ = -1;
    return ok;
}

int IndexReader::initafile(const master::ListEntry& e, std::int64_t offset, const std::string& this_host) {
    (void)closeafile();
    const std::string& text = e.index_path;
    const auto colon = text.find(':');
    std::string path = text;
    int err = 0;
    // Only the text before the first colon counts as a host. A path without a colon, or with this
    // host's name, is opened locally, so at most one of fd_ and sock_ is set.
    if (colon != std::string::npos && text.substr(0, colon) != this_host) {
        const std::string host = text.substr(0, colon);
        path = text.substr(colon + 1);
        const int s = remoteOpen(host.c_str(), path.c_str(), kOpenAppend, rio::kAccessRead);
        if (s >= 0) sock_ = s;
        else err = s == -6 ? ECONNREFUSED : ENOENT;
    } else {
        if (colon != std::string::npos) path = text.substr(colon + 1);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        err = errno;
    }
    if (fd_ < 0 && sock_ < 0) {
        char line[600];
        std::snprintf(line, sizeof line, "initafile: unable to open %s; errno= %d", text.c_str(), err);
        master::master_log(line);
        return -1;
    }
    // A reader can be reused, so bytes still buffered from the previous file must be forgotten
    // before the first read.
    buf_.resize(buffer_size);
    fill_ = pos_ = 0;
    // A directory below the start directory begins with its own records;
    // the start directory's entries begin the index.
    header_expected_ = offset > 0;
    if (offset > 0) {
        const std::int64_t at = sock_ >= 0 ? remoteSeek(sock_, static_cast<std::int32_t>(offset), SEEK_SET)
                                           : ::lseek(fd_, offset, SEEK_SET);
        if (at != offset) {
            (void)closeafile();
            return -1;
        }
    }
    return 0;
}

// Takes exactly n bytes, across refills if need be: with 30 bytes left and n = 100 it copies 30,
// refills and copies 70. A null target only advances the position. End of file and a read error
// both give false, and bytes already taken are not put back.
bool IndexReader::getsome(void* into, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(into);
    while (n > 0) {
        if (pos_ == fill_) {
            long got = sock_ >= 0 ? remoteRead(sock_, buf_.data(), static_cast<std::int32_t>(buf_.size()))
                                  : readn(fd_, buf_.data(), static_cast<std::int32_t>(buf_.size()));
            if (got <= 0) return false;
            fill_ = static_cast<std::size_t>(got);
            pos_ = 0;
        }
        const std::size_t k = std::min(n, fill_ - pos_);
        if (out) {
            std::memcpy(out, buf_.data() + pos_, k);
            out += k;
        }
        pos_ += k;
        n -= k;
    }
    return true;
}

bool IndexReader::skip(std::size_t n) { return getsome(nullptr, n); }

int IndexReader::inittheindex(master::MasterIndex& m, std::int64_t chain_position, std::int32_t index_number,
                              const std::string& this_host) {
    // Without chains the position is itself the offset in the single index, and index_number is
    // not consulted. Both special positions, -1 and -2, are negative and end here.
    if (!m.chains()) {
        // Rows above a backup's start directory hold no place in its index.
        if (m.indx.empty() || chain_position < 0) return -1;
        return initafile(m.indx.front(), chain_position, this_host);
    }
    std::int64_t at = chain_position;
    // The hop count is bounded by the number of list entries, so a damaged chain that loops back
    // on itself still ends.
    for (std::size_t hops = 0; at >= 0 && hops < m.indx.size(); ++hops) {
        const auto e = m.read_chain(at, "inittheindex");
        if (!e) return -1;
        if (e->index == index_number) {
            const master::ListEntry* le = m.entry(index_number);
            if (e->offset < 0 || !le) return -1;
            return initafile(*le, e->offset, this_host);
        }
        at = e->next;
    }
    return -1;
}

// A small state machine over records with an 8-byte big-endian header (type, length). A status
// record opens an entry and a name record names it; a link is complete at its link record, a plain
// file at the first record of a type not handled here. That record is consumed, and later ones of
// the same file are ignored because pending starts at none on the next call.
int IndexReader::getafile(std::string& name, StatusBlock& status, std::int32_t& volume, std::string& link) {
    if (fd_ < 0 && sock_ < 0) return 0;
    enum class Pending { none, header, plain, link } pending = Pending::none;
    bool have_name = false;
    std::vector<std::uint8_t> data;
    for (;;) {
        std::uint8_t head[st::record_header_size];
        if (!getsome(head, sizeof head)) return 0;
        const std::uint32_t type = layout::get_be32(head);
        const std::size_t len = layout::get_be32(head + 4);
        // The index's own header text may be long; it only ever is passed over.
        if (type == ix::rec_header && len <= ix::max_payload) {
            if (!skip(len)) return 0;
            continue;
        }
        if (len > max_record) return 0;
        data.resize(len);
        if (!getsome(data.data(), len)) return 0;
        switch (type) {
        case st::rec_status: {
            if (len < min_status || len > max_status) return 0;
            const std::int32_t kind = layout::get_bei32(data.data() + 4);
            const bool first = header_expected_;
            header_expected_ = false;
            // A directory record is accepted only as the first status after a seek, where it is
            // the directory's own; its name must then not be taken for a file's. At offset 0 none
            // is expected, so the first directory record already ends the list.
            if (kind == st::ent_directory) {
                if (!first) return 0;  // the next directory begins
                pending = Pending::header;
                continue;
            }
            // The words are converted from big-endian to host order, and the text goes to its own
            // place, cut at max_status_text. Clearing first keeps a previous entry's longer text
            // from showing through and from upsetting same_status.
            status.fill(0);
            for (std::size_t w = 0; w < 8; ++w)
                layout::put_i32(status.data() + status_at + 4 * w, layout::get_bei32(data.data() + 4 * w));
            std::memcpy(status.data() + status_at + min_status, data.data() + min_status,
                        std::min(len - min_status, max_status_text));
            pending = kind == st::ent_symlink || kind == st::ent_hardlink ? Pending::link : Pending::plain;
            have_name = false;
            break;
        }
        case st::rec_name:
            if (len < 1 || len > max_name) return 0;
            if (pending == Pending::header) {
                pending = Pending::none;
            } else if (pending != Pending::none) {
                name = text_of(data, 0);
                have_name = true;
            }
            break;
        case st::rec_link:
            if (pending == Pending::link && have_name) {
                link = text_of(data, link_text_at);
                return 1;
            }
            // A link record inside a plain entry abandons that entry; it is not returned.
            if (pending == Pending::plain) pending = Pending::none;
            break;
        // volume is written only here, so an entry without a position record of its own keeps the
        // value left in the caller's variable by an earlier one.
        case ix::rec_position:
            if (const auto p = ix::decode_position(layout::CBytes(data))) volume = p->volume;
            break;
        default:
            if (pending == Pending::plain && have_name) {
                link.clear();
                return 1;
            }
            break;
        }
    }
}

std::string FileList::line(const Name& n) { return (n.versions > 1 ? " +" : "  ") + n.name; }

// Stops at -1, at a number outside the vector, or once as many versions are collected as exist, so
// a circular link cannot run forever. The pointers are valid only until versions grows.
std::vector<const Version*> FileList::chain(const Name& n) const {
    std::vector<const Version*> out;
    for (std::int32_t v = n.first; v >= 0 && static_cast<std::size_t>(v) < versions.size() &&
                                   out.size() < versions.size();
         v = versions[static_cast<std::size_t>(v)].next)
        out.push_back(&versions[static_cast<std::size_t>(v)]);
    return out;
}

// Walks both sorted lists in step. New names are appended behind the old ones, and i stays below
// old_names, so they are not compared during the walk. Only the first version of a name in `more`
// is taken, which suits a list read from one index, where a name entry has one version.
void mergefiles(FileList& list, const FileList& more) {
    const std::size_t old_names = list.names.size();
    // The link is reset because a version number from `more` means nothing in `list`.
    auto add_version = [&](const Version& v) {
        list.versions.push_back(v);
        list.versions.back().next = -1;
        return static_cast<std::int32_t>(list.versions.size() - 1);
    };
    auto append_name = [&](const Name& n) {
        const Version& v = more.versions[static_cast<std::size_t>(n.first)];
        list.names.push_back({n.name, 1, add_version(v)});
    };
    std::size_t i = 0, j = 0;
    while (j < more.names.size()) {
        const Name& nn = more.names[j];
        if (i >= old_names) {
            append_name(nn);
            ++j;
            continue;
        }
        Name& ln = list.names[i];
        if (ln.name < nn.name) {
            ++i;
        } else if (ln.name > nn.name) {
            append_name(nn);
            ++j;
        } else {
            const Version& nv = more.versions[static_cast<std::size_t>(nn.first)];
            const auto have = list.chain(ln);
            const bool same = std::any_of(have.begin(), have.end(), [&](const Version* v) { return same_status(v->status, nv.status); });
            if (!same) {
                const std::int32_t k = add_version(nv);
                // Taken after add_version, since the push may move the vector. The new version
                // goes right behind the head, which stays first: A, then B added gives A, B; then
                // C added gives A, C, B.
                Version& head = list.versions[static_cast<std::size_t>(ln.first)];
                list.versions[static_cast<std::size_t>(k)].next = head.next;
                head.next = k;
                ++ln.versions;
            }
            // i stays put, so a repeated name in `more` meets the same list entry again.
            ++j;
        }
    }
    if (list.names.size() != old_names) std::stable_sort(list.names.begin(), list.names.end(), by_name);
}

FileList filllfilearray(master::MasterIndex& m, std::int64_t chain_position, const std::string& this_host) {
    FileList list;
    bool have_list = false;
    for (const auto& e : m.indx) {
        if (e.not_chosen) continue;
        IndexReader reader;
        // An index that lacks the directory or cannot be opened is passed over; the list is built
        // from the others.
        if (reader.inittheindex(m, chain_position, e.number, this_host) != 0) continue;
        FileList one;
        std::string name, link;
        StatusBlock status{};
        std::int32_t volume = 0;
        // When getafile stops at a malformed record, the entries read before it are kept.
        while (reader.getafile(name, status, volume, link) == 1) {
            if (name.empty()) continue;
            Version v{status, e.number, volume, -1, std::nullopt};
            if ((status_word(status, sw_kind) == st::ent_symlink || status_word(status, sw_kind) == st::ent_hardlink) &&
                !link.empty())
                v.link = link;
            one.versions.push_back(std::move(v));
            one.names.push_back({name, 1, static_cast<std::int32_t>(one.versions.size() - 1)});
            name.clear();
            link.clear();
        }
        (void)reader.closeafile();
        // mergefiles depends on this order. Sorting moves only the names; `first` stays right
        // because the versions keep their places.
        std::stable_sort(one.names.begin(), one.names.end(), by_name);
        // The first index that yields names becomes the list as it is, without a merge.
        if (!have_list) {
            if (one.names.empty()) continue;
            list = std::move(one);
            have_list = true;
        } else {
            mergefiles(list, one);
        }
    }
    return list;
}

}  // namespace qor::filelist
