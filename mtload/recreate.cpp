#include "mtload/recreate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include "common/runctl.h"
#include "mtload/block_ahead.h"

namespace qor::restore {

namespace {

constexpr std::size_t path_max = 1024;
constexpr std::int64_t piece_max = 2048;
constexpr std::int32_t own_piece_max = 32768;

bool is_file_kind(std::int32_t k) noexcept {
    return k != stream::ent_symlink && k != stream::ent_hardlink && k != stream::ent_raw_device && k != stream::ent_pipe_input &&
           k != stream::ent_directory && k != stream::ent_other;
}

std::string last_component(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string shifted(std::string s, ShiftCase c) {
    if (c == ShiftCase::none) return s;
    for (char& ch : s) {
        if (c == ShiftCase::down && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (c == ShiftCase::up && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return s;
}

}  // namespace

// One open directory level: the descriptor the entries inside are made
// relative to, the position path length at that level, and the attributes
// applied when the directory's end record arrives.
struct Restorer::Level {
    Fd fd;
    std::size_t path_len = 0;
    bool created = false;  // made by this restore: its attributes are set at its end
    Attrs attrs;
};

Restorer::Restorer(RestoreSettings s, Reporter& r) : s_(std::move(s)), rep_(r), filters_(s_.filters) {}

Restorer::~Restorer() {
    finish();
    use_data_key(std::nullopt);
}

int Restorer::open() {
    levels_.clear();
    Level root;
    std::string t = s_.target;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    path_ = t == "/" ? std::string() : t;
    root.path_len = path_.size();
    if (!s_.pretend) {
        if (int e = open_target(s_.target, root.fd)) {
            rep_.system_error(e, s_.target);
            return e;
        }
    }
    levels_.push_back(std::move(root));
    return 0;
}

bool Restorer::writing() const noexcept { return !s_.pretend && !skip_ && !dontwrite_; }

int Restorer::current_dir() const noexcept { return levels_.empty() ? -1 : levels_.back().fd.get(); }

Attrs Restorer::attrs() const noexcept {
    return Attrs{static_cast<mode_t>(st_.mode), static_cast<uid_t>(st_.uid), static_cast<gid_t>(st_.gid),
                 static_cast<time_t>(st_.atime), static_cast<time_t>(st_.mtime)};
}

void Restorer::refuse(std::string_view shown) {
    rep_.message(msg_outside_target, {shown});
    ++counters_.refused_names;
    ++counters_.file_errors;
    skip_ = true;
}

void Restorer::file_status(const EntryStatus& st, const ListPosition& pos) {
    st_ = st;
    pos_ = pos;
    have_status_ = true;
    skip_ = skip_subtree_ >= 0;
    dontwrite_ = false;
    data_seen_ = false;
    block_next_ = -1;
    write_failed_ = false;
    name_.clear();
}

// The entry's directory descriptor and last component; false when the
// entry cannot be placed (already reported).
bool Restorer::resolve(Fd& parent, std::string& leaf) {
    const bool stream_kind = st_.type == stream::ent_raw_device || st_.type == stream::ent_pipe_input;
    if (placed_as_) {
        if (int e = walk_parent(levels_.front().fd.get(), *placed_as_, true, s_.replace, parent, leaf)) {
            rep_.system_error(e, path_);
            return false;
        }
        return true;
    }
    if (s_.flat && !stream_kind) {
        // Every entry goes straight into the target directory.
        parent.reset(fcntl(levels_.front().fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!parent) {
            rep_.system_error(errno, path_);
            return false;
        }
        leaf = last_component(name_);
        return true;
    }
    if (s_.native_names && !stream_kind) {
        if (current_dir() < 0) return false;
        parent.reset(fcntl(current_dir(), F_DUPFD_CLOEXEC, 0));
        if (!parent) {
            rep_.system_error(errno, path_);
            return false;
        }
        leaf = name_;
        return true;
    }
    if (int e = walk_parent(levels_.front().fd.get(), name_, true, s_.replace, parent, leaf)) {
        rep_.system_error(e, path_);
        return false;
    }
    return true;
}

// Clears the place for a new entry when something is already there, by
// the replace rules; with -confirm (unless `ask` is false: the question was
// put already) the operator decides.  A declined replacement keeps the
// entry on disk, which is no error; a failure is reported.
Restorer::Slot Restorer::prepare_slot(int dir, const std::string& leaf, bool ask) {
    struct stat st;
    int e = stat_at(dir, leaf.c_str(), st);
    if (e == ENOENT) return Slot::ready;
    if (e != 0) {
        rep_.system_error(e, path_);
        return Slot::failed;
    }
    if (!s_.replace) return Slot::ready;  // the creation fails and is reported
    if (ask && s_.confirm && !s_.confirm(path_)) return Slot::declined;
    if (int r = remove_entry(dir, leaf.c_str())) {
        rep_.system_error(r, path_);
        return Slot::failed;
    }
    if (s_.report_names) rep_.message(msg_removed, {path_});
    return Slot::ready;
}

// The collision rule for an existing entry: true when the stored copy
// replaces it (with -confirm, when the operator agrees; `asked` tells that
// the question was put).  One that cannot be examined is reported and kept.
bool Restorer::stored_copy_wins(int dir, const std::string& leaf, bool& asked) {
    struct stat disk;
    if (int e = stat_at(dir, leaf.c_str(), disk)) {
        rep_.system_error(e, path_);
        ++counters_.file_errors;
        return false;
    }
    if (checkr(s_.collision, st_.mtime, st_.size, disk.st_mtime, disk.st_size) == CollisionVerdict::keep) return false;
    if (!s_.confirm) return true;
    asked = true;
    return s_.confirm(path_);
}

// The size, time and file-range filters of a name the templates took.
// False when the entry is not restored; a directory on the way to later
// names is made, so that they can be.
bool Restorer::selected_by_filters(bool is_dir) {
    const int r = filters_.checkthings(st_, path_, st_.type);
    return r == filter_selected || (r == filter_on_the_way && is_dir);
}

int Restorer::file_name(std::string_view name) {
    if (name.size() > path_max || !have_status_ || levels_.empty()) return -1;
    have_status_ = false;
    const bool whole_path = !s_.native_names || st_.type == stream::ent_raw_device || st_.type == stream::ent_pipe_input;
    std::string shown(name);
    bool refused = false;
    if (!whole_path) {
        if (!is_one_component(name)) refused = true;
        name_ = std::string(name);
    } else {
        CleanName c = clean_member_name(name);
        if (c.status == CleanName::stripped && !stripped_reported_) {
            stripped_reported_ = true;
            rep_.message(msg_leading_slash, {});
        }
        if (c.status == CleanName::dotdot || c.status == CleanName::empty) refused = true;
        name_ = c.rel;
    }
    name_ = shifted(name_, s_.shiftcase);
    path_.resize(levels_.back().path_len);
    path_ += '/';
    path_ += refused ? shown : name_;
    if (refused && !skip_) refuse(shown);
    const bool is_dir = st_.type == stream::ent_directory;
    const std::string_view stored = stored_name();
    if (is_dir && !refused && !stored.empty() && s_.directory_met) {
        const auto level = static_cast<std::int32_t>(std::count(stored.begin(), stored.end(), '/') + 1);
        s_.directory_met(stored.substr(stored.rfind('/') + 1), level, pos_);
    }
    bool below = true;
    if (s_.entry_met && !s_.entry_met(name, st_)) skip_ = true;
    if (s_.select && !skip_) {
        const Choice c = s_.select(stored, is_dir);
        skip_ = !c.take;
        below = c.below;
    }
    if (!skip_ && s_.filters.any() && !selected_by_filters(is_dir)) skip_ = true;
    if (skip_ && s_.pending_links && st_.type == stream::ent_regular)
        unselected_files_.insert(std::hash<std::string_view>{}(stored));
    placed_as_.reset();
    if (s_.placed)
        if (auto it = s_.placed->find(std::string(stored)); it != s_.placed->end()) placed_as_ = it->second;

    if (is_dir) {
        new_directory();
        // A directory selected by itself: nothing below it is restored.
        if (!below && !skip_ && skip_subtree_ < 0) skip_subtree_ = static_cast<int>(nesting_.size());
    } else if (is_file_kind(st_.type)) {
        new_file();
    }
    const bool compared = is_file_kind(st_.type) || st_.type == stream::ent_symlink ||
                          st_.type == stream::ent_hardlink || st_.type == stream::ent_raw_device ||
                          st_.type == stream::ent_pipe_input;
    if (s_.compare && !skip_ && compared) s_.compare->entry(st_, disk_path(whole_path));
    if ((st_.type == stream::ent_directory || is_file_kind(st_.type)) && !skip_) listing_line();
    return 0;
}

std::string_view Restorer::stored_name() const noexcept {
    std::string_view stored(path_);
    if (levels_.empty()) return stored;
    stored.remove_prefix(std::min(stored.size(), levels_.front().path_len));
    while (!stored.empty() && stored.front() == '/') stored.remove_prefix(1);
    return stored;
}

std::string Restorer::disk_path(bool whole_path) const {
    if (!whole_path || levels_.empty()) return path_;
    return path_.substr(0, levels_.front().path_len) + "/" + name_;
}

void Restorer::new_directory() {
    ++counters_.directories;
    Level lv;
    lv.path_len = path_.size();
    if (skip_) {
        if (skip_subtree_ < 0) skip_subtree_ = static_cast<int>(nesting_.size());
    } else if (s_.pretend || s_.flat) {
        dontwrite_ = true;  // flat: its entries go straight into the target
    } else {
        Fd parent;
        std::string leaf;
        bool existed = false;
        int e = resolve(parent, leaf) ? make_dir(parent.get(), leaf.c_str(), st_.mode, s_.replace, lv.fd, existed)
                                      : -1;
        const bool ours = existed && s_.made_dirs && s_.made_dirs->count(path_) != 0;
        if (e == 0 && existed && !ours) {
            rep_.system_error(EEXIST, path_);  // used as it is
        } else if (e == 0) {
            lv.created = true;
            lv.attrs = attrs();
            if (s_.made_dirs) s_.made_dirs->insert(path_);
        } else {
            if (e > 0) rep_.system_error(e, path_);
            ++counters_.dir_errors;
            // Nothing below a directory that could not be entered is restored.
            skip_ = true;
            skip_subtree_ = static_cast<int>(nesting_.size());
        }
    }
    levels_.push_back(std::move(lv));
    if (!skip_) ++counters_.entries;
}

void Restorer::new_file() {
    close_file();
    stage_.reset();
    restored_ = 0;
    data_end_ = 0;
    created_ = false;
    if (!skip_) {
        ++counters_.files;
        if (st_.size == 0) ++counters_.empty_files;
        ++counters_.entries;
    }
    if (!writing()) return;
    Fd parent;
    std::string leaf;
    if (!resolve(parent, leaf)) {
        ++counters_.file_errors;
        skip_ = true;
        return;
    }
    for (int attempt = 0;; ++attempt) {
        int e = create_file(parent.get(), leaf.c_str(), file_);
        if (e == 0) {
            created_ = true;
            break;
        }
        if (e == EEXIST && attempt == 0) {
            if (!s_.replace && s_.scope_contents) {
                // Data goes into the existing file, opened at its first piece.
                ++counters_.file_errors;
                break;
            }
            bool asked = false;
            if (s_.replace && s_.collision != Collision::none && !stored_copy_wins(parent.get(), leaf, asked)) {
                skip_ = true;  // the file on disk stays, which is no error
                return;
            }
            if (s_.replace) {
                const Slot slot = prepare_slot(parent.get(), leaf, !asked);
                if (slot == Slot::ready) continue;
                if (slot == Slot::failed) ++counters_.file_errors;
                skip_ = true;
                return;
            }
            // Existing files are kept when replacing was not asked for: the
            // stored copy is passed over, which is said but is no error of
            // the run.
            rep_.system_error(e, path_);
            skip_ = true;
            return;
        }
        rep_.system_error(e, path_);
        ++counters_.file_errors;
        skip_ = true;
        return;
    }
    file_dir_ = std::move(parent);
    file_leaf_ = leaf;
}

void Restorer::start_block() { nesting_.push_back(st_.type); }

bool Restorer::consume(std::int64_t n, ByteSource& in) {
    std::array<std::uint8_t, piece_max> buf;
    while (n > 0) {
        std::int64_t k = std::min(n, piece_max);
        if (!in.getsome(std::span(buf.data(), static_cast<std::size_t>(k)))) return false;
        n -= k;
    }
    return true;
}

void Restorer::write_piece(std::int64_t offset, std::span<const std::uint8_t> piece) {
    int e;
    if (s_.range_start >= 0 || s_.range_end >= 0) {
        Clip c = clip_to_range(s_.range_start, s_.range_end, offset, static_cast<std::int64_t>(piece.size()));
        if (!c.keep) return;
        e = restore::write_piece(file_.get(), c.offset,
                                 piece.subspan(static_cast<std::size_t>(c.skip), static_cast<std::size_t>(c.length)));
    } else {
        e = stage_.write(file_.get(), offset, piece);
    }
    if (e != 0) {
        rep_.system_error(e, path_);
        ++counters_.file_errors;
        write_failed_ = true;
        dontwrite_ = true;
    }
}

int Restorer::data(const DataHeaderImage& dh, ByteSource& in) {
    data_seen_ = true;
    if (dh.offset == -123) {
        rep_.message(s_.compare ? msg_unreadable_not_compared : msg_unreadable_at_dump,
                     {std::to_string(dh.length), path_});
        return 0;
    }
    if (dh.length < 0 || dh.offset < 0) return -1;
    const bool stream_kind = st_.type == stream::ent_raw_device || st_.type == stream::ent_pipe_input;
    if (dh.length > own_piece_max && !stream_kind) return -1;
    if (!file_ && writing() && open_data_target() != 0) return -1;
    if (dh.flag == stream::data_compressed || dh.flag == stream::data_compressed_last)
        return compressed(dh, in, stream_kind);
    block_next_ = -1;  // plain data ends a run of blocks
    // An AES dump stores every byte in blocks whose tags are checked: data
    // said to be plain there was altered, and is not written as good.
    if (data_key_ && dh.length > 0) {
        if (skip_) dontwrite_ = true;
        else compressed_damaged(codec::err_cipher_kind);
    }
    return plain_data(dh, in, stream_kind);
}

void Restorer::use_data_key(const std::optional<cipher::DataKey>& key) {
    if (data_key_) cipher::wipe(data_key_->data(), data_key_->size());
    data_key_ = key;
    decomp_.reset();  // the next block sets the decoder up for this dump
    ahead_.reset();
}

// Opens what the entry's data goes into, at its first data header.  A
// target that cannot be opened is counted and its data passed over; -1 only
// for a failure that ends the restore.
int Restorer::open_data_target() {
    Fd parent;
    std::string leaf;
    if (!resolve(parent, leaf)) {
        ++counters_.file_errors;
        dontwrite_ = true;
        return 0;
    }
    if (st_.type == stream::ent_pipe_input) {
        if (open_pipe_target(parent, leaf) != 0) return -1;
    } else if (st_.type == stream::ent_raw_device) {
        open_device_target(parent, leaf);
    } else if (int e = open_file_rw(parent.get(), leaf.c_str(), file_)) {
        rep_.system_error(e, path_);
        ++counters_.file_errors;
        dontwrite_ = true;
    }
    if (file_) {
        file_dir_ = std::move(parent);
        file_leaf_ = leaf;
    }
    return 0;
}

// A pipe input entry is written into a named pipe, made when missing, once
// a reader has opened it; anything else standing there ends the restore.
int Restorer::open_pipe_target(const Fd& parent, const std::string& leaf) {
    struct stat st;
    int e = stat_at(parent.get(), leaf.c_str(), st);
    if (e == 0 && !S_ISFIFO(st.st_mode)) {
        rep_.message(msg_not_a_pipe, {path_});
        fatal_ = true;
        return -1;
    }
    if (e == ENOENT) e = make_node(parent.get(), leaf.c_str(), S_IFIFO, 0);
    if (e == 0) {
        Attrs a{0666, 0, 0, 0, 0};
        (void)apply_attrs_at(parent.get(), leaf.c_str(), a, apply_mode);
        rep_.message(msg_pipe_waiting, {"reader", path_});
        int fd;
        do {
            fd = openat(parent.get(), leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && retry_interrupted());
        e = fd < 0 ? errno : 0;
        file_.reset(fd);
    }
    if (e != 0) {
        rep_.system_error(e, path_);
        fatal_ = true;
        return -1;
    }
    rep_.message(msg_pipe_open, {"reader"});
    ++counters_.files;
    s_.scope_contents = true;
    return 0;
}

void Restorer::open_device_target(const Fd& parent, const std::string& leaf) {
    if (open_device(parent.get(), leaf.c_str(), file_) != 0) {
        rep_.message(msg_not_a_device, {path_});
        ++counters_.file_errors;
        dontwrite_ = true;
    } else if (made_here(file_.get())) {
        // A volume could otherwise make a node for a disk of the host and
        // then write into it.
        file_.reset();
        rep_.message(msg_device_made_here, {path_});
        ++counters_.file_errors;
        dontwrite_ = true;
    }
}

int Restorer::plain_data(const DataHeaderImage& dh, ByteSource& in, bool stream_kind) {
    std::int64_t offset = dh.offset;
    std::int64_t left = dh.length;
    std::array<std::uint8_t, piece_max> buf;
    while (left > 0) {
        const auto k = static_cast<std::size_t>(std::min(left, piece_max));
        // Straight from where the input holds it when it can.
        std::span<const std::uint8_t> piece = in.take_in_place(k);
        if (piece.empty()) {
            if (!in.getsome(std::span(buf.data(), k))) return -2;
            piece = std::span<const std::uint8_t>(buf.data(), k);
        }
        left -= static_cast<std::int64_t>(k);
        deliver(offset, piece, stream_kind);
        offset += static_cast<std::int64_t>(k);
    }
    return 0;
}

void Restorer::deliver(std::int64_t offset, std::span<const std::uint8_t> piece, bool stream_kind) {
    const bool ranged = s_.range_start >= 0 || s_.range_end >= 0;
    const bool put = writing() && !s_.scope_structures && file_;
    const std::int64_t k = static_cast<std::int64_t>(piece.size());
    std::int64_t n = k;
    if (!stream_kind) n = std::clamp<std::int64_t>(st_.size - offset, 0, k);
    if (s_.compare && !skip_ && n > 0) s_.compare->data(offset, piece.first(static_cast<std::size_t>(n)));
    // Zero bytes of a file made here are left to the file's holes: a
    // volume carries a sparse file's holes as zero data, and the file
    // would otherwise come back with every hole filled.
    const bool zeros = created_ && !ranged && !stream_kind &&
                       std::all_of(piece.begin(), piece.begin() + n, [](std::uint8_t b) { return b == 0; });
    if (put && n > 0 && !dontwrite_ && !zeros) {
        write_piece(offset, piece.first(static_cast<std::size_t>(n)));
        restored_ = std::max(restored_, offset + n);
    }
    if (put && n > 0 && !dontwrite_) {
        data_end_ = std::max(data_end_, offset + n);
        // Only what reaches the file counts as restored: a listing writes nothing.
        if (!skip_) counters_.bytes_restored += n;
    }
}

// A compressed block is read whole and expanded in pieces; its data begins
// at the header's offset of the file.  A block the decoder cannot expand is
// damaged data: the file is reported and the rest of it is not written.
int Restorer::compressed(const DataHeaderImage& dh, ByteSource& in, bool stream_kind) {
    if (dh.length > codec::block_size) return -1;
    block_.resize(static_cast<std::size_t>(dh.length));
    if (!in.getsome(std::span(block_.data(), block_.size()))) return -2;
    const Expanded* early = decode_ahead(in);
    // Entries passed over need not be expanded.
    if (skip_) return 0;
    int err = 0;
    if (!early && !decomp_) {
        codec::decompression_init(decomp_, s_.key, err);
        if (err == 0 && data_key_) codec::decompression_data_key(*decomp_, *data_key_);
        if (err != 0) {
            compressed_damaged(err);
            return 0;
        }
    }
    if (int e = expand_into_file(dh, early, stream_kind)) compressed_damaged(e);
    return 0;
}

// Hands a block's output on to the file.  Besides the decoder's own
// errors, its lengths must agree with the volume's: a block of a run
// begins where the one before it ended, and no block runs past the file's
// size.  The format carries no checksum, so damaged codes are caught where
// they change how much comes out.
int Restorer::expand_into_file(const DataHeaderImage& dh, const Expanded* early, bool stream_kind) {
    // A stream's offsets wrap past 2 GiB: only a file's are compared.
    const std::int64_t expected = std::exchange(block_next_, -1);
    if (!stream_kind && expected >= 0 && dh.offset != expected) return codec::err_short_block;
    std::int64_t offset = dh.offset;
    const PieceSink put = [&](std::span<const std::uint8_t> piece) {
        deliver(offset, piece, stream_kind);
        offset += static_cast<std::int64_t>(piece.size());
        return true;
    };
    int err = 0;
    if (early) {
        std::size_t at = 0;
        for (const std::uint32_t n : early->pieces) {
            put(std::span<const std::uint8_t>(early->data).subspan(at, n));
            at += n;
        }
        err = early->error;
    } else {
        err = expand_block(*decomp_, block_, put);
    }
    if (err != 0) return err;
    if (!stream_kind && offset > st_.size) return codec::err_short_block;
    if (dh.flag == stream::data_compressed) block_next_ = offset;
    return 0;
}

// The file's data is damaged: it is named once and the rest of it is not
// written; the file keeps the data restored before the damage, without
// its recorded times, so that it never passes for the whole file.
void Restorer::compressed_damaged(int err) {
    if (!dontwrite_) {
        rep_.message(msg_compressed_damaged, {path_, std::to_string(err)});
        ++counters_.file_errors;
    }
    dontwrite_ = true;
    if (file_ && is_file_kind(st_.type)) cut_short_ = true;
}

// The output of the block just read when it was decoded ahead (valid until
// the next block); the blocks after it are handed to the workers, which
// decode with the dump's keys.
const Expanded* Restorer::decode_ahead(ByteSource& in) {
    if (!ahead_) {
        const int workers = BlockAhead::workers_here();
        if (workers == 0) return nullptr;
        ahead_ = std::make_unique<BlockAhead>(s_.key, data_key_, workers);
    }
    const Expanded* early = ahead_->take(block_);
    ahead_->look(in.ahead());
    return early;
}

void Restorer::end_block() {
    const bool ranged = s_.range_start >= 0 || s_.range_end >= 0;
    if (data_seen_ && file_ && !s_.scope_contents && writing() && restored_ < st_.size && !ranged &&
        is_file_kind(st_.type)) {
        write_piece(st_.size, {});
    }
    if (!nesting_.empty()) {
        std::int32_t kind = nesting_.back();
        nesting_.pop_back();
        if (kind == stream::ent_directory) close_directory();
    }
    close_file();
}

void Restorer::close_directory() {
    if (levels_.size() <= 1) return;
    Level lv = std::move(levels_.back());
    levels_.pop_back();
    if (lv.created && lv.fd && !s_.pretend) {
        unsigned what = apply_mode | (s_.noacl ? 0u : apply_owner) | (s_.updatetlm ? 0u : apply_times);
        if (int e = apply_attrs(lv.fd.get(), lv.attrs, what)) rep_.system_error(e, path_.substr(0, lv.path_len));
    }
    path_.resize(levels_.back().path_len);
    if (skip_subtree_ >= 0 && static_cast<int>(nesting_.size()) <= skip_subtree_) skip_subtree_ = -1;
}

void Restorer::close_file() {
    if (!file_) return;
    const bool stream_kind = st_.type == stream::ent_raw_device || st_.type == stream::ent_pipe_input;
    const bool ranged = s_.range_start >= 0 || s_.range_end >= 0;
    if (!ranged) {
        // The file is extended to its recorded size; with the contents
        // scope, which restores no sizes, to the end of its data, so that
        // zeros left to holes at its end are not lost.
        std::int64_t extend = 0;
        if (data_seen_ && !stream_kind && !write_failed_)
            extend = s_.scope_contents || cut_short_ ? data_end_ : st_.size;
        if (int e = stage_.finish(file_.get(), extend)) {
            rep_.system_error(e, path_);
            ++counters_.file_errors;
        }
    }
    if (!stream_kind && !s_.scope_contents) {
        unsigned what = (s_.noacl ? 0u : apply_owner) | (created_ ? apply_mode : 0u) |
                        (s_.updatetlm || cut_short_ ? 0u : apply_times);
        if (int e = apply_attrs(file_.get(), attrs(), what)) rep_.system_error(e, path_);
    }
    if (int e = file_.close()) {
        rep_.system_error(e, path_);
        ++counters_.file_errors;
    }
    file_dir_.reset();
    created_ = false;
    cut_short_ = false;
}

int Restorer::link(const LinkImage& l) {
    if (l.target.size() > path_max) return -1;
    if (!skip_) {
        ++counters_.entries;
    }
    if (s_.compare && !skip_) {
        // A hard link's target is named from the base directory, as the
        // restore would make it.
        CleanName c = clean_member_name(l.target);
        const bool placed = l.kind == 1 && c.status != CleanName::dotdot && c.status != CleanName::empty;
        s_.compare->link(placed ? path_.substr(0, levels_.front().path_len) + "/" + c.rel : l.target);
    }
    if (s_.pretend || skip_) {
        if (!skip_) listing_line(l.target);
        return 0;
    }
    if (l.kind == 1 && s_.pending_links && !s_.flat && s_.links != LinkMode::hard_to_soft) {
        // Its first name was left out: the link waits for that file's data.
        const CleanName c = clean_member_name(l.target);
        if (c.status != CleanName::dotdot && c.status != CleanName::empty &&
            unselected_files_.count(std::hash<std::string_view>{}(c.rel))) {
            s_.pending_links->push_back({std::string(stored_name()), c.rel});
            return 0;
        }
    }
    Fd parent;
    std::string leaf;
    if (!resolve(parent, leaf)) {
        ++counters_.file_errors;
        return 0;
    }
    bool asked = false;
    struct stat there;
    if (s_.replace && s_.collision != Collision::none && stat_at(parent.get(), leaf.c_str(), there) == 0 &&
        !stored_copy_wins(parent.get(), leaf, asked))
        return 0;  // the entry on disk stays
    if (const Slot slot = prepare_slot(parent.get(), leaf, !asked); slot != Slot::ready) {
        if (slot == Slot::failed) ++counters_.file_errors;
        return 0;
    }
    ++counters_.files;
    const bool hard = (l.kind == 1 && s_.links != LinkMode::hard_to_soft) ||
                      (l.kind == 0 && s_.links == LinkMode::soft_to_hard);
    int e;
    if (!hard) {
        e = make_symlink(l.target, parent.get(), leaf.c_str());
        // The link itself gets its recorded owner and times; it is never
        // followed, and it has no mode of its own.
        const unsigned what = (s_.noacl ? 0u : apply_owner) | (s_.updatetlm ? 0u : apply_times);
        if (e == 0 && what != 0) {
            if (int r = apply_attrs_at(parent.get(), leaf.c_str(), attrs(), what)) rep_.system_error(r, path_);
        }
    } else {
        // The target is resolved below the base directory, never outside it.
        CleanName c = clean_member_name(l.target);
        if (c.status == CleanName::dotdot || c.status == CleanName::empty) {
            refuse(path_ + " -> " + l.target);
            return 0;
        }
        Fd from;
        std::string from_leaf;
        // Restored flat, the first name lies in the target under its last
        // name; one restored under another name lies there.
        std::string first = s_.flat ? last_component(c.rel) : c.rel;
        if (s_.placed)
            if (auto it = s_.placed->find(c.rel); it != s_.placed->end()) first = it->second;
        e = walk_parent(levels_.front().fd.get(), first, false, false, from, from_leaf);
        if (e == 0) e = make_hard_link(from.get(), from_leaf.c_str(), parent.get(), leaf.c_str());
    }
    if (e != 0) {
        rep_.system_error(e, path_);
        ++counters_.file_errors;
    }
    listing_line(l.target);
    return 0;
}

void Restorer::special(std::uint32_t device) {
    if (skip_) return;
    ++counters_.entries;
    if (!s_.pretend) {
        Fd parent;
        std::string leaf;
        if (!resolve(parent, leaf)) {
            ++counters_.file_errors;
            return;
        }
        int e = make_node(parent.get(), leaf.c_str(), st_.mode, static_cast<dev_t>(device));
        Slot slot = Slot::ready;
        if (e == EEXIST && s_.replace) {
            slot = prepare_slot(parent.get(), leaf);
            if (slot == Slot::ready) e = make_node(parent.get(), leaf.c_str(), st_.mode, static_cast<dev_t>(device));
        }
        if (slot == Slot::declined) return;
        if (e != 0) {
            if (slot != Slot::failed) rep_.system_error(e, path_);
            ++counters_.file_errors;
            return;
        }
        remember_node(parent.get(), leaf);
        ++counters_.files;
        if (st_.size == 0) ++counters_.empty_files;
        unsigned what = apply_mode | (s_.noacl ? 0u : apply_owner) | (s_.updatetlm ? 0u : apply_times);
        if (int r = apply_attrs_at(parent.get(), leaf.c_str(), attrs(), what)) rep_.system_error(r, path_);
    }
    listing_line();
}

void Restorer::remember_node(int dir, const std::string& leaf) {
    struct stat st;
    if (stat_at(dir, leaf.c_str(), st) == 0) made_nodes_.emplace(st.st_dev, st.st_ino);
}

bool Restorer::made_here(int fd) const noexcept {
    struct stat st;
    // A node that cannot be identified is treated as one made here.
    if (fstat(fd, &st) != 0) return true;
    return made_nodes_.count({st.st_dev, st.st_ino}) != 0;
}

void Restorer::listing_line(std::string_view link_target) {
    if (!s_.report_names || s_.statsonly || levels_.empty()) return;
    ListEntry e;
    e.path = path_;
    e.base_len = levels_.front().path_len;
    e.kind = st_.type;
    e.mtime = st_.mtime;
    e.size = st_.size;
    e.level = static_cast<int>(levels_.size()) - 1;
    if (st_.type == stream::ent_symlink || st_.type == stream::ent_hardlink) e.link_target = link_target;
    e.pos = pos_;
    std::string line = restore::listing_line(s_.list, e);
    if (!line.empty()) rep_.listing(line, pos_);
}

void Restorer::restate_directory(const EntryStatus& st) {
    if (levels_.size() <= 1) return;
    Level& lv = levels_.back();
    lv.attrs = Attrs{static_cast<mode_t>(st.mode), static_cast<uid_t>(st.uid), static_cast<gid_t>(st.gid),
                     static_cast<time_t>(st.atime), static_cast<time_t>(st.mtime)};
}

std::string Restorer::directory_path() const {
    if (levels_.empty()) return s_.target;
    std::string d = path_.substr(0, levels_.back().path_len);
    return d.empty() ? std::string("/") : d;
}

int Restorer::rebase(std::string_view dir) {
    if (levels_.empty()) return ENOENT;
    const std::string root = path_.substr(0, levels_.front().path_len);
    std::string_view rel = dir;
    if (dir.starts_with('/')) {
        const bool inside = root.empty() || dir == root || (dir.starts_with(root) && dir[root.size()] == '/');
        if (!inside) return EXDEV;
        rel.remove_prefix(root.size());
    }
    const CleanName c = clean_member_name(rel);
    if (c.status == CleanName::dotdot) return EXDEV;
    std::vector<Level> below;
    std::string path = root;
    int at = levels_.front().fd.get();
    std::size_t from = 0;
    while (c.status != CleanName::empty && from <= c.rel.size()) {
        const std::size_t slash = std::min(c.rel.find('/', from), c.rel.size());
        const std::string comp = c.rel.substr(from, slash - from);
        from = slash + 1;
        if (comp.empty()) continue;
        path += '/';
        path += comp;
        Level lv;
        if (s_.pretend) {
            struct stat sb;
            if (::stat(path.c_str(), &sb) != 0) return errno;
            if (!S_ISDIR(sb.st_mode)) return ENOTDIR;
        } else {
            if (int e = enter_dir(at, comp.c_str(), lv.fd)) return e;
            at = lv.fd.get();
        }
        lv.path_len = path.size();
        below.push_back(std::move(lv));
    }
    close_file();
    while (levels_.size() > 1) close_directory();
    nesting_.clear();
    skip_subtree_ = -1;
    path_ = path;
    for (auto& lv : below) {
        levels_.push_back(std::move(lv));
        nesting_.push_back(stream::ent_directory);
    }
    return 0;
}

void Restorer::resync() {
    leave_short(msg_damage_inside);
    close_file();
    while (!nesting_.empty() && nesting_.back() != stream::ent_directory) nesting_.pop_back();
    have_status_ = false;
    skip_ = skip_subtree_ >= 0;
    dontwrite_ = false;
}

void Restorer::bad_data() {
    if (s_.compare) s_.compare->problem();
}

void Restorer::input_ended() { leave_short(msg_cut_inside); }

void Restorer::leave_short(int message) {
    const bool data_written = file_ && writing() && !s_.scope_structures;
    if (!data_written || !is_file_kind(st_.type) || data_end_ >= st_.size) return;
    cut_short_ = true;
    if (dontwrite_) return;  // the damage that stopped its data was named already
    rep_.message(message, {path_, std::to_string(data_end_), std::to_string(st_.size)});
    ++counters_.file_errors;
}

void Restorer::finish() {
    close_file();
    nesting_.clear();
    while (levels_.size() > 1) close_directory();
    skip_subtree_ = -1;
}

}  // namespace qor::restore
