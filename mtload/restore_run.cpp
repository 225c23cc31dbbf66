#include "mtload/restore_run.h"
#include "mtload/ld_status.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/registry.h"
#include "common/runqueue.h"
#include "common/semlock.h"
#include "mtload/dispatch.h"
#include "mtload/end_codes.h"
#include "mtload/foreign_in.h"
#include "mtload/format_detect.h"
#include "mtload/list_index.h"
#include "mtload/listing.h"
#include "engine/ltemplate.h"
#include "engine/load_sm1.h"
#include "mtload/recovery.h"
#include "mtload/recreate.h"
#include "mtload/volume_db.h"
#include "mtload/verify_run.h"
#include "common/dates.h"
#include "common/getit.h"
#include "common/runctl.h"
#include <algorithm>
#include <memory>
#include <optional>

namespace qor::restore {

namespace L = load_sm1;

// "The format of the volume ~0 is not recognised: nothing was restored."
constexpr int msg_format_not_recognised = 3426;

bool free_queue_tokens(std::span<const int> sems) {
    bool ok = true;
    for (int sem : sems) ok = free_token(sem) == 0 && ok;
    return ok;
}

namespace {
bool is_queue_token(int sem) noexcept { return std::ranges::find(queue_semaphores, sem) != std::end(queue_semaphores); }
}  // namespace

int take_run_lock_within(int sem, int milliseconds) {
    return is_queue_token(sem) ? take_token_within(sem, milliseconds) : lockit_within(sem, milliseconds);
}
void give_run_lock(int sem) { is_queue_token(sem) ? give_token(sem) : unlockit(sem); }

void RunSync::lock(int sem) {
    if (!is_queue_token(sem)) {
        (void)lockit(sem);
        return;
    }
    while (take_token_within(sem, kWaitSliceMs) == 1) {}
}
void RunSync::unlock(int sem) { give_run_lock(sem); }
void RunSync::sleep(long type) { sleepy(type); }
void RunSync::wake(long type) { wakeup(type); }

void det_type(std::uint8_t* sm1, std::span<const std::uint8_t> block, std::int32_t& length) {
    DetectInput in;
    in.block = block.subspan(0, std::min<std::size_t>(block.size(), length > 0 ? static_cast<std::size_t>(length) : 0));
    in.restarted = L::want_apply.get(sm1) == 1;
    in.wanted_block = L::want_block.get(sm1);
    in.wanted_offset = L::want_offset.get(sm1);
    in.tape_block = L::tapeblock.get(sm1);
    in.cpio_order = L::byte_order.get(sm1);
    Detection d = detect_format(in);
    if (d.recognised) {
        L::detected_format.set(sm1, d.code);
        if (d.label_seen) L::ansi_label.set(sm1, 1);
        if (d.skip_label) length = -1;
        if (d.index_file) {
            if (L::index_flag.get(sm1) != 1) L::index_search.set(sm1, 1);
            if (L::index_search.get(sm1) == 1) L::pretend.set(sm1, 1);
        }
    }
    std::string text = d.message ? msgretrievemessage(msg, d.message, nullptr, msgargs) : std::string(d.text);
    if (L::search_done.get(sm1) != 1) {
        kvl_msg(dest::held_notice | dest::operators | dest::mail_summary, 43, 2, 19, {text});
        if (L::screen_hold.get(sm1) != 2) L::screen_hold.set(sm1, 0);
    }
    const std::int32_t given = L::tapeformat.get(sm1);
    if (given == -2 || given == L::fmt_unknown) L::tapeformat.set(sm1, L::detected_format.get(sm1));
    // The engine waits for the format: an input that is no volume it can
    // read wakes it too, so that the run can end instead of waiting.
    if (d.recognised ? d.code != fmt_label : !d.skip_label) wakeup(sm2::wake_engine_format);
}

namespace {

// Reports of the pass through the run's message output.
class RunReporter : public Reporter {
public:
    RunReporter(bool last, bool endpoints) : boundary_(last, endpoints), bounded_(last || endpoints) {}
    void system_error(int err, std::string_view path) override {
        errno = err;
        kvl_syserr(dest::held_notice | dest::log, 300, 1, std::string(path).c_str());
    }
    void message(int number, std::initializer_list<std::string_view> args) override {
        kvl_msg(dest::held_notice | dest::log, 301, 1, number, args);
    }
    void notice(int number, std::initializer_list<std::string_view> args) override {
        kvl_msg(dest::held_notice | dest::log, 305, 1, number, args);
    }
    void listing(const std::string& line, const ListPosition& pos) override {
        if (!bounded_) {
            kvl_text(dest::interactive_report | dest::listing, 302, 0, line);
            return;
        }
        std::string out = boundary_.add(line, pos);
        if (!out.empty()) kvl_text(dest::notice | dest::listing, 303, 0, out);
    }
    void end() {
        if (!bounded_) return;
        std::string out = boundary_.end();
        if (!out.empty()) kvl_text(dest::notice | dest::listing, 303, 0, out);
    }

private:
    Boundary boundary_;
    bool bounded_;
};

bool on(std::uint8_t* sm1, const L::I32& f) { return f.get(sm1) == 1; }

// The catalogue's answer words YES and NO.
constexpr int msg_word_yes = 106, msg_word_no = 107;

std::string catalogue_word(int number, const char* fallback) {
    std::string w = msg ? msgretrievemessage(msg, number, nullptr, msgargs) : std::string();
    return w.empty() ? std::string(fallback) : w;
}

// "~0 exists. Replace it ...?" and "~0 is kept."
// The question is the restore's own: "~0: YES replaces it with the stored
// copy; NO leaves it as it is."
constexpr int msg_replace_question = 4605, msg_replace_declined = 4;
// "The backup was encrypted; give its key with -encrypt." when no key was
// given, "The key given with -encrypt is not this backup's key." otherwise.
constexpr int kMsgNoKey = 4606, kMsgWrongKey = 4611;

// The operator's yes or no before an existing file is replaced; asked
// again until the answer is one of the two.  A run being stopped keeps the
// file.
bool confirm_replacement(std::uint8_t* sm1, std::string_view path) {
    const std::string yes = catalogue_word(msg_word_yes, "YES"), no = catalogue_word(msg_word_no, "NO");
    auto release_screen = [sm1] {
        kvl_text(dest::held_notice, 321, 0, "");
        if (L::screen_hold.get(sm1) != 2) L::screen_hold.set(sm1, 0);
    };
    for (;;) {
        kvl_msg(dest::question, 320, 1, msg_replace_question, {path});
        release_screen();
        std::string answer;
        std::vector<std::string> words;
        getit(1, answer, words, 1, 4);
        if (L::screen_hold.get(sm1) != 2) L::screen_hold.set(sm1, 0);
        if (wearedying) return false;
        switch (yes_or_no(words.empty() ? answer : words.front(), yes, no)) {
        case YesNo::yes: return true;
        case YesNo::no:
            kvl_msg(dest::held_notice, 322, 1, msg_replace_declined, {path});
            release_screen();
            return false;
        case YesNo::neither: break;
        }
    }
}

// The file range of the switches, as names below the target directory
// the run restores into (`given` is the directory the names were made
// absolute with).
void file_range(std::uint8_t* sm1, const std::string& target, FilterSettings& f) {
    const std::string given(L::directory.get(sm1));
    auto below_target = [&](std::string name) {
        std::string_view rel(name);
        if (rel.starts_with(given) && rel.size() > given.size() && (given == "/" || rel[given.size()] == '/'))
            rel.remove_prefix(given == "/" ? 1 : given.size() + 1);
        else if (rel.starts_with('/'))
            return name;
        return range_name(target, rel);
    };
    f.start_file = on(sm1, L::filerange_start_flag);
    f.end_file = on(sm1, L::filerange_end_flag);
    if (f.start_file) f.start_name = below_target(L::filerange_start.str(sm1));
    if (f.end_file) f.end_name = below_target(L::filerange_end.str(sm1));
}

dump::TimeCondition time_condition(std::uint8_t* sm1, const L::TimeFilter& tf) {
    dump::TimeCondition c;
    c.active = on(sm1, tf.flag());
    for (int r = 0; r < 4; ++r) c.rel[static_cast<std::size_t>(r)] = {tf.set(r).get(sm1), tf.time(r).get(sm1)};
    return c;
}

FilterSettings filter_settings(std::uint8_t* sm1, const std::string& target) {
    FilterSettings f;
    f.size_max = L::filesize_max.get(sm1);
    f.size_min = L::filesize_min.get(sm1);
    f.access = time_condition(sm1, L::lastaccess);
    f.change = time_condition(sm1, L::lastfschange);
    f.modify = time_condition(sm1, L::lastmodify);
    file_range(sm1, target, f);
    return f;
}

// How the recovery from damaged input asks and where it keeps what it
// passes over (the target directory, the engine's current directory).
RecoverySettings recovery_settings(std::uint8_t* sm1, const std::string& target) {
    RecoverySettings rs;
    rs.on_tapeerror = L::on_tapeerror.get(sm1);
    rs.pretend = on(sm1, L::pretend);
    rs.nonest = on(sm1, L::nonest);
    rs.bad_dir = target;
    rs.bad_prefix = "?" + std::to_string(getpid()) + "_";
    rs.quit_word = catalogue_word(msg_word_quit, "QUIT");
    rs.continue_word = catalogue_word(msg_word_continue, "RETRY");
    rs.yes_word = catalogue_word(msg_word_yes, "YES");
    rs.no_word = catalogue_word(msg_word_no, "NO");
    rs.ask_text = [sm1](int question, const std::vector<std::string>& args) -> std::optional<std::string> {
        for (int i = 0; i < qor::catalog::nargs; ++i)
            msgsetarg(i, static_cast<std::size_t>(i) < args.size() ? std::string_view(args[static_cast<std::size_t>(i)])
                                                                    : std::string_view(""));
        kvlout(1, dest::question, 312, 1, question, msgargs);
        std::string answer;
        std::vector<std::string> words;
        getit(2, answer, words, 1, 10);
        if (L::screen_hold.get(sm1) != 2) L::screen_hold.set(sm1, 0);
        if (wearedying) return std::nullopt;
        return words.empty() ? answer : words.front();
    };
    rs.ask = [sm1](int question) -> std::optional<std::string> {
        L::pass_start.set(sm1, now32());
        L::bad_data.set(sm1, 1);
        kvl_msg(dest::question, 311, 1, question, {});
        std::string answer;
        std::vector<std::string> words;
        getit(1, answer, words, 5, 6);
        if (wearedying) return std::nullopt;
        return words.empty() ? std::string() : words.front();
    };
    return rs;
}

}  // namespace

namespace {

// "The template ~0 matched nothing."
constexpr int msg_template_unmatched = 40;
// The volume holds another entry than the index says at the index's place.
constexpr int msg_index_differs = 3478;

// An entry as the damaged-index message names it.
std::string describe(const IndexedEntry& e) {
    const char* kind = e.kind == stream::ent_directory ? "directory"
                       : e.kind == stream::ent_regular ? "file"
                       : e.kind == stream::ent_symlink ? "symbolic link"
                       : e.kind == stream::ent_hardlink ? "hard link"
                                                        : "entry";
    return "\"" + e.name + "\" (" + kind + ", " + std::to_string(e.size) + " bytes)";
}

// The include and exclude checks of one name.  Only the native and AOS/VS
// streams come in directory order, so only there a subtree is given up
// because nothing in it can match.  A name is matched whole: it is the
// entry's path below the backup's start directory (which the stream does not
// hold), as the templates of the backup were written, and a foreign
// member's name lies below the target in the same way.
Choice select_name(dump::Templates& t, std::string_view stored, bool is_dir, bool ordered) {
    int descent = dump::descend_no_opinion;
    if (match_name(t, stored, 0, is_dir, 0, descent, ordered) == lt_not_selected) return {false, false};
    int ex_descent = dump::descend_no_opinion;
    if (match_name(t, stored, 0, is_dir, 1, ex_descent, ordered) == lt_selected) return {false, false};
    return {true, descent != dump::descend_no && descent != dump::descend_abandon};
}

}  // namespace

void report_unmatched(const dump::Templates& t) {
    for (const auto& tp : t.includes())
        if (!tp.hit) kvl_msg(dest::operator_error | dest::log, 311, 1, msg_template_unmatched, {tp.text});
}

void report_unmatched(const std::vector<std::string>& texts) {
    for (const auto& text : texts) kvl_msg(dest::operator_error | dest::log, 311, 1, msg_template_unmatched, {text});
}

namespace {

// The input, after the given bytes.
class PrefixedSource : public ByteSource {
public:
    PrefixedSource(const std::string& prefix, ByteSource& in) : prefix_(prefix), in_(in) {}
    bool getsome(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), prefix_.size() - at_);
        std::memcpy(out.data(), prefix_.data() + at_, n);
        at_ += n;
        return n == out.size() || in_.getsome(out.subspan(n));
    }
    ListPosition position() const override { return in_.position(); }
    Lookahead ahead() override { return at_ < prefix_.size() ? Lookahead{} : in_.ahead(); }
    std::span<const std::uint8_t> take_in_place(std::size_t n) override {
        return at_ < prefix_.size() ? std::span<const std::uint8_t>{} : in_.take_in_place(n);
    }

private:
    const std::string& prefix_;
    std::size_t at_ = 0;
    ByteSource& in_;
};

}  // namespace

namespace {

// A backup restored from a volume list: its job id, which names its later
// volumes, comes from the database by its pool, first volume and dump time.
// An index-guided run goes straight to its places and looks nothing up.
void find_dump_id(std::uint8_t* sm1, const StartOfDump& sod) {
    const std::string pool(L::volid_pool.get(sm1));
    if (L::dump_id.get(sm1) != 0 || pool.empty() || L::search_done.get(sm1) == 1) return;
    const std::string first =
        L::volid_count.get(sm1) > 0 ? std::string(L::volid_names.field(0, L::volid_name).get(sm1)) : std::string();
    std::int32_t id = 0;
    if (voldb::get_backup_id(pool, first, sod.dump_time, id) == 0) L::dump_id.set(sm1, id);
}

}  // namespace

namespace {

// The format the pass reads: the one given, or else the one the reader
// found.  -1 when the input is no backup the engine can read (said as the
// run's end).
std::int32_t pass_format(std::uint8_t* sm1, const PassStart& start) {
    std::int32_t fmt = L::tapeformat.get(sm1);
    if (fmt == L::fmt_unknown || fmt == -2 || (fmt == fmt_native && !on(sm1, L::index_ontape)))
        fmt = L::detected_format.get(sm1);
    if (fmt < 1 && start.indexed && !start.indexed->empty()) {
        // The reader started where the index put the leg's first entry.
        kvl_msg(dest::operator_error | kEndsRun, 314, 1, msg_index_differs,
                {start.index_name, describe(start.indexed->front()), "no entry of a backup"});
        return -1;
    }
    if (fmt < 1) {
        kvl_msg(dest::operator_error | kEndsRun, 310, 1, msg_format_not_recognised, {L::device_path.str(sm1)});
        return -1;
    }
    L::tapeformat.set(sm1, fmt);
    if (fmt == fmt_native) L::own_format.set(sm1, 1);
    return fmt;
}

bool keyed(std::uint8_t* sm1) { return L::encrypt_kind.get(sm1) != 0; }

// What the run's switches ask of the entries it restores.
RestoreSettings restore_settings(std::uint8_t* sm1, const std::string& key, const PassStart& start,
                                 VerifyChannel* verify) {
    RestoreSettings s;
    char cwd[4096];
    s.target = getcwd(cwd, sizeof cwd) ? cwd : "/";
    s.pretend = on(sm1, L::pretend);
    s.replace = on(sm1, L::replace_existing);
    s.noacl = on(sm1, L::noacl);
    s.scope_contents = on(sm1, L::scope_contents);
    s.scope_structures = on(sm1, L::scope_structures);
    s.updatetlm = on(sm1, L::updatetlm);
    s.statsonly = on(sm1, L::statsonly);
    s.report_names = on(sm1, L::report_names) || on(sm1, L::report_names_only) || on(sm1, L::report_position);
    s.list.names_only = on(sm1, L::report_names_only);
    s.list.position = on(sm1, L::report_position);
    s.list.tape_input = on(sm1, L::device_is_tape);
    std::string df(L::dateformat_text.get(sm1));
    if (!df.empty()) s.list.date_format = df;
    if (on(sm1, L::links_hard_to_soft)) s.links = LinkMode::hard_to_soft;
    if (on(sm1, L::links_soft_to_hard)) s.links = LinkMode::soft_to_hard;
    if (L::collision.get(sm1) == 1) s.collision = Collision::newer;
    if (L::collision.get(sm1) == 2) s.collision = Collision::large;
    if (on(sm1, L::shiftcase_down)) s.shiftcase = ShiftCase::down;
    if (on(sm1, L::shiftcase_up)) s.shiftcase = ShiftCase::up;
    s.range_start = L::byterange_start.get(sm1) >= 0 ? L::byterange_start.get(sm1) : -1;
    s.range_end = L::byterange_end.get(sm1) >= 0 ? L::byterange_end.get(sm1) : -1;
    s.flat = on(sm1, L::flat);
    s.filters = filter_settings(sm1, s.target);
    if (on(sm1, L::confirm)) s.confirm = [sm1](std::string_view path) { return confirm_replacement(sm1, path); };
    s.key = keyed(sm1) ? cipher::key_of(key) : cipher::blank_key();
    s.compare = verify;
    if (start.ui_listing) {
        const std::int32_t block = L::tapeblock.get(sm1);
        s.directory_met = [listing = start.ui_listing, block](std::string_view name, std::int32_t level,
                                                              const ListPosition& at) {
            // The byte of the input (of its tape file on a tape) where the
            // directory's status record begins; positions count the
            // offset from 1, and a disk file's in 512-byte blocks.
            const std::int64_t size = at.tape_file == -1 ? 512 : block;
            listing->add(name, level, static_cast<std::int32_t>(at.block * size + at.offset - 1));
        };
    }
    s.made_dirs = start.made_dirs;
    s.pending_links = start.pending_links;
    s.placed = start.placed;
    return s;
}

// Where a leg of an index-guided run stands: how far the volume has
// matched its index, and whether it has read past the leg's last entry.
struct LegProgress {
    bool index_differs = false;
    bool past_last = false;
    std::size_t matched = 0;
};

// The run's templates choose the names restored; every name is seen by
// `selection_done`, the ones outside skipped subtrees by `select`.
void select_names(RestoreSettings& s, dump::Templates* selection, std::int32_t fmt) {
    if (!selection) return;
    const bool ordered = fmt == fmt_native || fmt == fmt_aosvs;
    s.select = [selection, ordered](std::string_view stored, bool is_dir) {
        return select_name(*selection, stored, is_dir, ordered);
    };
    s.selection_done = [selection] { return selection->finished(); };
}

void index_damaged(const PassStart& start, LegProgress& leg, const IndexedEntry& want, const std::string& got) {
    leg.index_differs = true;
    kvl_msg(dest::operator_error, 314, 1, msg_index_differs, {start.index_name, describe(want), got});
}

// The entries of an index-guided leg are those its index names, from its
// first on.  Directories the volume holds that the index does not name
// there (the path a stream or a volume starts in) are passed; any other
// entry that differs means the index is damaged.  The leg ends at the name
// after its last entry: it is counted off the index, not found by its name,
// for a leg that reads on into the next stream meets the directories that
// stream starts in a second time, in whatever order they were read.
void follow_index(RestoreSettings& s, const PassStart& start, LegProgress& leg) {
    if (!start.indexed) return;
    s.entry_met = [&start, &leg, names = std::size_t{0}](std::string_view name, const EntryStatus& st) mutable {
        const std::size_t k = names++;
        if (leg.index_differs) return false;
        if (k < start.replayed) return true;
        if (leg.matched >= start.indexed->size()) {
            leg.past_last = true;
            return true;
        }
        const IndexedEntry& want = (*start.indexed)[leg.matched];
        const IndexedEntry got{std::string(name), st.type, st.size};
        if (got == want) {
            ++leg.matched;
            return true;
        }
        if (st.type == stream::ent_directory) return true;
        index_damaged(start, leg, want, describe(got));
        return false;
    };
    s.selection_done = [inner = s.selection_done, &leg] {
        return leg.index_differs || leg.past_last || (inner && inner());
    };
}

// The reader of a foreign format's members into `records`; none for the
// native stream.  False for a format the pass cannot read.
bool member_records(std::int32_t fmt, Reporter& rep, Restorer& r, std::unique_ptr<RecordReader>& records) {
    switch (fmt) {
    case fmt_native: return true;
    case fmt_tar: records = std::make_unique<MemberRecords>(tar_reader(rep), rep, &r); return true;
    case fmt_cpio:
    case fmt_cpio_swapped: records = std::make_unique<MemberRecords>(cpio_reader(rep), rep, &r); return true;
    case fmt_cpio_ascii: records = std::make_unique<MemberRecords>(cpio_ascii_reader(rep), rep, &r); return true;
    case fmt_fbackup: records = std::make_unique<MemberRecords>(fbackup_reader(rep), rep, &r); return true;
    case fmt_aosvs: records = std::make_unique<AosvsRecords>(); return true;
    default: return false;
    }
}

// The counters an index-guided run's earlier legs left in the segment: a
// later leg goes on from them.
struct BaseCounts {
    std::int32_t restored;
    double bytes;
};

// How the pass reads its input and shows its progress.
PassSettings pass_settings(std::uint8_t* sm1, const RestoreSettings& s, const std::string& key,
                           const PassStart& start, VerifyChannel* verify, BaseCounts base) {
    PassSettings ps;
    ps.input_path = std::string(L::device_path.get(sm1));
    ps.record_trace = on(sm1, L::record_trace);
    ps.pretend = s.pretend;
    ps.verify = verify != nullptr;
    ps.key = keyed(sm1) ? key : std::string();
    if (on(sm1, L::index_search)) ps.index_block = L::tapeblock.get(sm1);
    ps.recovery = recovery_settings(sm1, s.target);
    ld::DepthCounts* depths = &ld::pass_depths();
    depths->seen_dirs = depths->seen_files = depths->seen_empty = 0;
    ps.progress = [sm1, base, depths](const PassProgress& p) {
        ld::record_progress(sm1, p, *depths);
        if (!p.counters) return;
        L::count_restored.set(sm1, base.restored + static_cast<std::int32_t>(p.counters->entries));
        L::bytes_restored.set(sm1, base.bytes + static_cast<double>(p.counters->bytes_restored));
    };
    ps.dump_started = [sm1](const StartOfDump& sod) { find_dump_id(sm1, sod); };
    if (start.show_index_header)
        ps.index_header_seen = [](const std::string& text) { kvl_text(dest::interactive_report | dest::listing, 306, text.ends_with('\n') ? 0 : 1, text); };
    return ps;
}

// The run's counters after the pass; `more_errors` are the file errors
// the restorer did not count itself.
void count_pass(std::uint8_t* sm1, const RestoreCounters& c, const PassResult& res, BaseCounts base,
                std::int64_t more_errors) {
    auto add = [sm1](const L::I32& f, std::int64_t n) { f.set(sm1, f.get(sm1) + static_cast<std::int32_t>(n)); };
    L::count_restored.set(sm1, base.restored + static_cast<std::int32_t>(c.entries));
    add(L::count_dir_errors, c.dir_errors);
    // An input that ended before its end-of-dump record left the rest of
    // the dump unread.
    const int cut_short = res.end == PassEnd::input_ended ? 1 : 0;
    add(L::count_file_errors, c.file_errors + res.bad_records + cut_short + more_errors);
    L::bytes_restored.set(sm1, base.bytes + static_cast<double>(c.bytes_restored));
}

}  // namespace

int restore_pass(std::uint8_t* sm1, std::uint8_t* sm2seg, const std::string& key, dump::Templates* selection,
                 const PassStart& start, VerifyChannel* verify) {
    const std::int32_t fmt = pass_format(sm1, start);
    if (fmt < 1) return -1;
    RestoreSettings s = restore_settings(sm1, key, start, verify);
    LegProgress leg;
    select_names(s, selection, fmt);
    follow_index(s, start, leg);
    RunReporter rep(on(sm1, L::last), on(sm1, L::endpoints));
    Restorer r(s, rep);
    if (int e = r.open()) return e;
    std::unique_ptr<RecordReader> records;
    if (!member_records(fmt, rep, r, records)) {
        kvl_msg(dest::operator_error, 310, 1, msg_format_not_recognised, {L::device_path.str(sm1)});
        return -1;
    }
    RunSync sync;
    std::optional<sm2::Source> segment_input;
    if (!start.source) segment_input.emplace(sm2seg, sync, L::tapeblock.get(sm1), on(sm1, L::device_is_tape));
    const BaseCounts base{L::count_restored.get(sm1), L::bytes_restored.get(sm1)};
    PassSettings ps = pass_settings(sm1, s, key, start, verify, base);
    PrefixedSource input(start.prefix, start.source ? *start.source : static_cast<ByteSource&>(*segment_input));
    PassResult res = run_pass(input, r, rep, ps, records.get());
    // A leg that ended before the last entry its index names (or never met
    // its first) read a place that does not hold them: the first it missed
    // is named, so no file the index promised is lost unsaid.
    if (start.indexed && leg.matched < start.indexed->size() && !leg.index_differs)
        index_damaged(start, leg, (*start.indexed)[leg.matched], "no such entry");
    if (res.end == PassEnd::wrong_key) {
        kvl_msg(dest::operator_error | dest::log, 305, 1, keyed(sm1) ? kMsgWrongKey : kMsgNoKey, {});
        return -1;
    }
    if (selection && start.report_unmatched) report_unmatched(*selection);
    // Every difference the compare found is an error of the run.
    const std::int64_t differences = verify && start.last ? verify->finish() : 0;
    count_pass(sm1, r.counters(), res, base, differences + (leg.index_differs ? 1 : 0));
    // A blank line closes a listing; without one, the format line's own
    // blank line already stands before the end lines.
    if (on(sm1, L::report_names) || on(sm1, L::report_position)) kvl_text(dest::notice, 304, 1, "");
    rep.end();
    // An operator's QUIT at damaged input stops the run, as at a mount.
    if (res.operator_quit) return ld::kEndCancelled;
    return res.end == PassEnd::fatal ? -1 : 0;
}

}  // namespace qor::restore
