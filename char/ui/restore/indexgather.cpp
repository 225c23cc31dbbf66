#include "char/ui/restore/indexgather.h"

#include "char/defs/backupdef.h"
#include "char/defs/dirtree.h"
#include "char/ui/admin/admin.h"
#include "char/ui/shared/dirgather.h"
#include "char/ui/restore/restore.h"
#include "char/widgets/widgets.h"
#include "char/defs/texts.h"
#include "common/catalog.h"
#include "common/dirseg.h"
#include "common/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qor::ui {

std::string kvlservpath;

namespace {

namespace ds = qor::dirseg;
namespace dt = qor::dirtree;

constexpr int kMergeSeconds = 7, kLockedSeconds = 2, kNextSeconds = 5;
constexpr int kSaveFailed = 1380, kLeftOut = 1381;

layout::Bytes segment_bytes() {
    std::uint8_t* base = dir_segment();
    return {base, base ? ds::segment_size : 0};
}

master::Location location() {
    master::Location where;
    where.base_dir = kvlservpath.empty() ? std::string(kvlDir) : kvlservpath;
    where.this_host = defs::this_host();
    where.server_host = kvlservhost.empty() ? where.this_host : kvlservhost;
    return where;
}

std::string image_name(std::size_t k) {
    return "/tmp/qor" + std::to_string(getpid()) + ".z" + std::to_string(k);
}

// Records how a reaped run ended in its to-do entry: a listing that
// reports an error has not read its whole index.
void note_end(IndexGathering& g, pid_t pid, int status) {
    for (auto& t : g.todolist)
        if (t.pid == pid) t.run_failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
}

// Whether the run has ended (and is reaped now); its end is recorded when
// it could be known.
bool reaped(IndexGathering& g, pid_t pid) {
    int status = 0;
    const pid_t r = pid <= 1 ? -1 : waitpid(pid, &status, WNOHANG);
    if (r == pid) note_end(g, pid, status);
    return r != 0;
}

// Reaps the runs of this gathering that have ended; no other child of the
// program is touched.
void reap_readers(IndexGathering& g) {
    std::erase_if(g.reader_pids, [&g](pid_t pid) {
        const bool gone = reaped(g, pid);
        if (gone && pid == ldgatherpid) ldgatherpid = 0;
        return gone;
    });
}

// Whether a run of this gathering still runs; one that has ended is reaped
// and forgotten, so no later signal can reach a process that took its pid.
bool run_alive(pid_t pid) {
    IndexGathering& g = gathering();
    if (pid <= 1 || std::find(g.reader_pids.begin(), g.reader_pids.end(), pid) == g.reader_pids.end()) return false;
    if (!reaped(g, pid)) return true;
    std::erase(g.reader_pids, pid);
    if (pid == ldgatherpid) ldgatherpid = 0;
    return false;
}

void arm(ProgressContext* ctx, int seconds) { kvlAddBackgroundProc(process_index, ctx, seconds); }

void show_save_failure(Widget* parent) {
    ++gathering().failures;
    if (gathering().indexes_only || !kvlmessages) {
        std::fprintf(stderr, "kvlmainscrn: the master index cannot be saved (see log/masterind.log)\n");
        return;
    }
    msgshowerror(parent, kvlmessages, kSaveFailed, msgargs);
}

Widget* parent_of(ProgressContext* ctx) {
    return ctx ? static_cast<Widget*>(ctx->popup ? ctx->popup : ctx->main_frame) : nullptr;
}

// An image file this program's run wrote: a regular file of ours (the
// names in /tmp can be guessed, so a file someone else left there under
// one is never taken for a listing).
bool our_image(const struct stat& sb) {
    return S_ISREG(sb.st_mode) && sb.st_uid == geteuid();
}

bool image_ready(const std::string& path) {
    struct stat sb{};
    return ::lstat(path.c_str(), &sb) == 0 && our_image(sb) &&
           static_cast<std::size_t>(sb.st_size) == ds::segment_size;
}

// Removes an image file, when it is ours.
void remove_image(const std::string& path) {
    if (struct stat sb{}; !path.empty() && ::lstat(path.c_str(), &sb) == 0 && our_image(sb))
        (void)::unlink(path.c_str());
}

// Reads an image file whole; false when it cannot be read (it is then not used).
bool read_image(const std::string& path, std::vector<std::uint8_t>& image) {
    image.assign(ds::segment_size, 0);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat sb{};
    std::size_t done = 0;
    if (::fstat(fd, &sb) == 0 && our_image(sb)) {
        while (done < image.size()) {
            const ssize_t k = ::read(fd, image.data() + done, std::min(master::piece, image.size() - done));
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            done += static_cast<std::size_t>(k);
        }
    }
    ::close(fd);
    return done == image.size();
}

void drop_todo(IndexGathering& g) {
    for (auto& t : g.todolist)
        remove_image(t.image);
    g.todolist.clear();
}

// The listing of an entry's index, into `image` (empty: the segment).
ListIndexRun run_of(const TodoEntry& t, const std::string& image) {
    return {defs::kvlexpandpath(t.index_path, defs::this_host()), t.key, image};
}

bool start_run(IndexGathering& g, TodoEntry& t) {
    // A file of ours left under the name by an earlier program of the same
    // pid goes; the run creates the image anew and never writes into
    // another's, which then makes the index be left out.
    remove_image(t.image);
    const ListIndexRun run = run_of(t, t.image);
    pid_t pid = 0;
    if (start_list_index(run, pid) != 0 || pid <= 0) return false;
    t.pid = pid;
    g.reader_pids.push_back(pid);
    ++g.numloadsrunning;
    t.state = TodoEntry::started;
    return true;
}

// Waits, in the -I run, until the run has ended (a listing completes its
// image or its tree as it ends).  SIGTERM ends the program, and the wait.
void await_end(pid_t pid) {
    while (run_alive(pid)) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A line of the gathering's log; the run without screens also says it on
// standard error.
void report(const IndexGathering& g, const std::string& line) {
    master::master_log(line);
    if (g.indexes_only) std::fprintf(stderr, "kvlmainscrn: %s\n", line.c_str());
}

// Merges the entry's image into the segment.  false: it could not be read
// or merged and is given up (logged).
bool merge_image(IndexGathering& g, TodoEntry& t, std::string& root) {
    layout::Bytes seg = segment_bytes();
    auto& m = g.master();
    dt::set_row0_converted(seg, true);
    if (!m.chains() && m.expand_index_ptr(seg) != 0) return false;
    std::vector<std::uint8_t> image;
    if (!read_image(t.image, image)) {
        report(g, "process_index: cannot read " + t.image + "; the index " + t.index_path + " is left out");
        return false;
    }
    layout::Bytes img(image);
    dt::convert_name_pointers(img);
    if (!dt::make_root_relative(img, root)) {
        report(g, "process_index: the tree of " + t.index_path + " does not fit; it is left out");
        return false;
    }
    dt::sort_tree(img);
    const std::int32_t before = ds::published.get(seg);
    const auto r = dt::merge_trees(img, seg, t.number, [&](const std::vector<dt::ChainEntry>& e) {
        return m.append_chain(e, "mergedirs");
    });
    if (r.dropped > 0) {
        char line[160];
        std::snprintf(line, sizeof line, "too many directories during merge of indexes, num=%d.  Excess truncated.",
                      r.inserted + before + 1);
        master::master_log(line);
    }
    return r.ok;
}

// An index that will not be merged: logged, its image removed, counted.
void leave_out(IndexGathering& g, TodoEntry& t, const std::string& why) {
    report(g, why);
    remove_image(t.image);
    t.image.clear();
    --g.numindexleft;
    ++g.failures;
    ++g.left_out;
}

// The first backup ever: listed straight into the segment; its entry is
// the master's first.
bool start_direct_listing(IndexGathering& g, ProgressContext* ctx) {
    const TodoEntry& t = g.todolist.front();
    g.master().add_entry({t.number, t.index_path, std::nullopt, false, t.chosen_position});
    // A new tree to finish, also when an earlier one was (its master since
    // gone or not saved).
    g.alreadysorted = false;
    const ListIndexRun run = run_of(t, "");
    pid_t pid = 0;
    const int error = start_list_index(run, pid);
    if (error == 0 && pid > 0) {
        g.todolist.front().pid = pid;
        g.reader_pids.push_back(pid);
        return true;
    }
    report(g, "kvlgetldirs: cannot start the listing of " + t.index_path + "; errno= " +
                       std::to_string(error));
    if (ctx) ctx->start_error = error != 0 ? error : ECHILD;
    ++g.failures;
    return false;
}

// A listing whose run reported an error (a damaged index) is taken as far
// as it was read, as the screens take it; the run without screens counts
// it, so that it does not end as a success.
void note_damage(IndexGathering& g, const TodoEntry& t) {
    if (!g.indexes_only || !t.run_failed) return;
    report(g, "process_index: the listing of " + t.index_path + " reported an error; its tree is merged as far as it "
              "was read");
    ++g.failures;
}

// Whether the started entry's image can be merged now.  An image its run
// ended without completing is left out; in the -I run the wait lasts until
// the run ends.
bool wait_for_image(IndexGathering& g, TodoEntry& t) {
    if (g.indexes_only) await_end(t.pid);
    else if (!image_ready(t.image) && run_alive(t.pid)) return false;  // still being written
    if (image_ready(t.image)) {
        note_damage(g, t);
        return true;
    }
    --g.numloadsrunning;
    leave_out(g, t, "process_index: no complete image of " + t.index_path);
    return false;
}

// Merges a ready image, tells the popup (or, in the -I run, the output)
// and enters the index in the master's list.
void merge_entry(IndexGathering& g, TodoEntry& t, ProgressContext* ctx) {
    --g.numloadsrunning;
    std::string root;
    const bool merged = merge_image(g, t, root);
    --g.numindexleft;
    if (!merged) {
        ++g.failures;
        ++g.left_out;
    }
    if (ctx) ctx->remaining = g.numindexleft;
    if (ctx && ctx->count_label) {
        kvlwiUpdate(ctx);
    } else if (g.indexes_only) {
        std::printf("processing indexes\n");
        std::fflush(stdout);
    }
    remove_image(t.image);
    t.image.clear();
    reap_readers(g);
    if (merged) g.master().add_entry({t.number, t.index_path, root, false, t.chosen_position});
    dt::set_display_fields(segment_bytes());
}

// Signals every run of the gathering; one that has ended is reaped now,
// the others by a later call.
void stop_runs(IndexGathering& g) {
    if (ldgatherpid > 1 && std::find(g.reader_pids.begin(), g.reader_pids.end(), ldgatherpid) == g.reader_pids.end())
        g.reader_pids.push_back(ldgatherpid);
    for (pid_t pid : g.reader_pids)
        if (pid > 1) (void)kill(pid, SIGTERM);
    reap_readers(g);
    ldgatherpid = 0;
}

// Tells the operator how many chosen backups' indexes were left out.
void tell_left_out(IndexGathering& g, ProgressContext* ctx) {
    if (g.left_out < 1 || g.indexes_only || !kvlmessages) return;
    msgsetarg(0, std::to_string(g.left_out));
    msgshowerror(parent_of(ctx), kvlmessages, kLeftOut, msgargs);
}

// Without the first backup's tree there is nothing to merge into: every
// index is left out and the waiting ends.
void give_up(IndexGathering& g, ProgressContext* ctx, const std::string& why) {
    report(g, "process_index: " + why + "; no index is merged");
    const int lost = 1 + std::max(g.numindexleft, 0);
    g.failures += lost;
    g.left_out += lost;
    g.numindexleft = g.numloadsrunning = 0;
    stop_runs(g);
    drop_todo(g);
    tell_left_out(g, ctx);
    if (ctx) kvlwiOk(ctx);
}

// After the last merge: the master is saved whole and the tree limited.
void finish_merging(IndexGathering& g, ProgressContext* ctx) {
    layout::Bytes seg = segment_bytes();
    dt::set_row0_converted(seg, true);
    if (g.master().save_master_index(seg) != 0) show_save_failure(parent_of(ctx));
    dt::set_row0_converted(seg, false);
    (void)g.master().limit_master(seg);
    drop_todo(g);
    // The tree lacks those backups' directories: the operator is told.
    tell_left_out(g, ctx);
    if (ctx) kvlwiOk(ctx);
}

}  // namespace

master::MasterIndex& IndexGathering::master() {
    const master::Location where = location();
    const master::Location* now = master_ ? &master_->location() : nullptr;
    if (!now || now->base_dir != where.base_dir || now->server_host != where.server_host ||
        now->this_host != where.this_host)
        master_ = std::make_unique<master::MasterIndex>(where);
    return *master_;
}

IndexGathering& gathering() {
    // Never destroyed: the exit clean-up still stops the gathering.
    static auto* g = new IndexGathering;
    return *g;
}

std::vector<ChosenIndex> chosen_indexes(const std::vector<LoadInfo>& loads) {
    constexpr std::size_t method_word = 4;
    std::vector<ChosenIndex> out;
    for (std::size_t j = 0; j < loads.size(); ++j) {
        const LoadInfo& l = loads[j];
        if (!l.has_index()) continue;
        out.push_back({l.index_path, l.encryption.size() > method_word ? l.encryption.substr(method_word) : "",
                       static_cast<int>(j)});
    }
    return out;
}

int check_master(const std::vector<ChosenIndex>& chosen) {
    IndexGathering& g = gathering();
    auto& m = g.master();
    int found = 0;
    for (const auto& c : chosen) {
        bool held = false;
        for (auto& e : m.indx)
            if (e.index_path == c.index_path) {
                e.not_chosen = false;
                e.chosen_position = c.chosen_position;
                held = true;
                ++found;
            }
        if (held) continue;
        TodoEntry t;
        t.number = m.nextindexnumber++;
        t.index_path = c.index_path;
        t.key = c.key;
        t.chosen_position = c.chosen_position;
        t.image = image_name(g.todolist.size());
        g.todolist.push_back(std::move(t));
    }
    return found;
}

bool kvlgetldirs(ProgressContext* ctx, const std::vector<ChosenIndex>& chosen) {
    IndexGathering& g = gathering();
    if (ldgatherpid > 0 || !g.todolist.empty() || !g.reader_pids.empty()) (void)kvlkilllgetdirs();
    g.context = ctx;
    g.failures = g.left_out = 0;
    const SegmentStatus made = make_index_segment();
    if (!made.ok()) {
        if (ctx) ctx->segment = made;
        ++g.failures;
        return false;
    }
    if (chosen.empty()) return true;
    layout::Bytes seg = segment_bytes();
    auto& m = g.master();
    (void)m.get_master_index(seg, m.gotmasterindex);
    (void)check_master(chosen);
    if (g.todolist.empty()) {
        (void)m.limit_master(seg);
        dt::set_display_fields(seg);
        return true;
    }
    if (!m.gotmasterindex && !start_direct_listing(g, ctx)) {
        // Nothing can be merged without the first tree.
        g.failures += static_cast<int>(g.todolist.size()) - 1;
        g.left_out += static_cast<int>(g.todolist.size());
        drop_todo(g);
        return false;
    }
    add_to_master(ctx);
    return true;
}

void show_index_failure(Widget* parent, const ProgressContext& ctx) {
    GatherStatus status;
    status.segment = ctx.segment;
    status.start_error = ctx.start_error;
    show_gather_failure(parent, status);
}

void add_to_master(ProgressContext* ctx) {
    IndexGathering& g = gathering();
    auto& m = g.master();
    if (g.todolist.empty()) return;
    if (!m.gotmasterindex) {
        // The first backup is listed straight into the segment.
        g.todolist.front().state = TodoEntry::listed_directly;
        g.todolist.front().image.clear();
        if (g.todolist.size() < 2 && !g.indexes_only) return;
    }
    g.numindexleft = static_cast<int>(g.todolist.size()) - (m.gotmasterindex ? 0 : 1);
    if (ctx) ctx->total = ctx->remaining = g.numindexleft;
    if (g.indexes_only) process_index(ctx);
    else arm(ctx, kMergeSeconds);
}

void process_index(void* p) {
    auto* ctx = static_cast<ProgressContext*>(p);
    IndexGathering& g = gathering();
    kvlAddBackgroundProc(nullptr, nullptr, 0);
    if (g.masterlockout) {
        arm(ctx, kLockedSeconds);
        return;
    }
    for (TodoEntry& t : g.todolist) {
        if (t.state == TodoEntry::waiting && !t.image.empty() && g.numloadsrunning < 1) {
            if (!start_run(g, t)) {
                leave_out(g, t, "process_index: cannot start the listing of " + t.index_path);
                continue;
            }
            if (!g.indexes_only) continue;
        }
        if (!g.master().gotmasterindex) {
            if (g.indexes_only) {
                await_end(ldgatherpid);
                note_damage(g, g.todolist.front());
            }
            (void)finish_direct_tree(parent_of(ctx));
            // Its run may have completed the tree as it ended.
            if (!g.master().gotmasterindex && !run_alive(ldgatherpid) && !finish_direct_tree(parent_of(ctx))) {
                give_up(g, ctx, "the listing of " + g.todolist.front().index_path + " did not complete");
                return;
            }
        }
        if (t.state != TodoEntry::started || !g.master().gotmasterindex || t.image.empty()) continue;
        if (!wait_for_image(g, t)) continue;
        merge_entry(g, t, ctx);
        if (g.numindexleft > 0) {
            dt::set_row0_converted(segment_bytes(), false);
            if (g.numloadsrunning > 0) break;
        }
    }
    if (g.numindexleft <= 0 && g.master().gotmasterindex) {
        finish_merging(g, ctx);
        return;
    }
    // The -I run has no key loop to come back to.
    if (g.indexes_only) {
        g.failures += std::max(g.numindexleft, 0);
        return;
    }
    arm(ctx, kNextSeconds);
}

int kvlkilllgetdirs() {
    IndexGathering& g = gathering();
    kvlAddBackgroundProc(nullptr, nullptr, 0);
    stop_runs(g);
    drop_todo(g);
    g.numindexleft = g.numloadsrunning = 0;
    if (g.context && !g.context->popup) delete g.context;
    g.context = nullptr;
    return g.master().close_master_index();
}

bool finish_direct_tree(Widget* parent) {
    IndexGathering& g = gathering();
    auto& m = g.master();
    layout::Bytes seg = segment_bytes();
    if (m.gotmasterindex || g.alreadysorted || seg.empty() || !dt::complete(seg) || ds::published.get(seg) < 1 ||
        m.indx.size() != 1)
        return false;
    reap_readers(g);
    dt::convert_name_pointers(seg);
    std::string root;
    if (dt::make_root_relative(seg, root)) m.indx.front().root = root;
    dt::sort_tree(seg);
    g.alreadysorted = true;
    dt::set_display_fields(seg);
    if (m.save_master_index(seg) != 0) show_save_failure(parent);
    // The tree is the master in memory, saved or not.
    m.gotmasterindex = 1;
    return true;
}

filelist::FileList file_list_of_row(int row) {
    layout::Bytes seg = segment_bytes();
    if (seg.empty() || row < 0 || row >= ds::published.get(seg)) return {};
    return filelist::filllfilearray(gathering().master(), ds::read_row(seg, row).index_pos, defs::this_host());
}

}  // namespace qor::ui
