#include "mtload/index_plan.h"

#include "common/stream.h"
#include "mtload/index_source.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

namespace qor::restore {

namespace {

namespace st = qor::stream;
namespace ix = qor::indexfile;

// One level of the walk: the entry whose records opened it.
struct Level {
    std::int32_t type = st::ent_other;
    std::int32_t size = 0;
    std::string records;  // status and name records, as stored
    std::string name;
    bool skipped = false;  // nothing below it can be selected
};

class Walk {
public:
    Walk(dump::Templates& t, IndexPlan& plan, std::int64_t block_size) : t_(t), plan_(plan), block_size_(block_size) {}

    // False for a record the index cannot hold there: the index is damaged
    // (a listing of it stops at the same record).
    bool record(std::uint32_t type, const std::vector<std::uint8_t>& payload) {
        const std::uint32_t previous = previous_;
        previous_ = type;
        const layout::CBytes p(payload);
        switch (type) {
        case ix::rec_position:
            position_ = ix::decode_position(p);
            return position_.has_value();
        case ix::rec_start_of_dump:
        case st::rec_start_of_dump:
            end_section();
            sod_ = st::encode_record(type, std::string(payload.begin(), payload.end()));
            in_dump_ = true;
            return true;
        case st::rec_status: {
            auto fs = st::decode_status(p);
            if (!fs || !in_dump_) return false;
            entry_ = {fs->type, fs->size, st::encode_record(type, std::string(payload.begin(), payload.end())), {},
                      false};
            entry_position_ = position_;
            position_.reset();
            return true;
        }
        case st::rec_name: {
            auto n = st::decode_name(p);
            if (!n || previous != st::rec_status) return false;
            entry_.records += st::encode_name(*n);
            entry_.name = *n;
            check_entry();
            if (leg_) leg_->entries.push_back({entry_.name, entry_.type, entry_.size});
            return true;
        }
        case st::rec_start_of_block:
            if (!in_dump_) return false;
            levels_.push_back(entry_);
            return true;
        case st::rec_end_of_block:
            if (levels_.empty()) return false;
            levels_.pop_back();
            return true;
        case st::rec_end_of_dump:
            if (!in_dump_) return false;
            end_section();
            in_dump_ = false;
            return true;
        case ix::rec_header:
        case st::rec_link:
        case st::rec_special:
        case st::rec_text:
        case st::rec_start_of_tape:
        case ix::rec_hard_error:
            return true;  // they tell the plan nothing
        default:
            return false;  // no record an index holds
        }
    }

    // A backup whose end-of-dump record is missing was cut short.
    bool complete() const noexcept { return !in_dump_; }

    // One stream's records are over: its leg is complete, and the
    // templates start afresh on the next stream (whose names come in their
    // own directory order).
    void end_section() {
        close_leg();
        gap_start_.reset();
        for (const auto& tp : t_.includes())
            if (tp.hit) plan_.hit.insert(tp.text);
        t_.reset_marks();
        levels_.clear();
        position_.reset();
    }

private:
    bool in_skipped_subtree() const {
        for (const auto& l : levels_)
            if (l.skipped) return true;
        return false;
    }

    // Whether reading on from `from` to `to` costs more than starting the
    // reader again at `to`: another volume or tape file, or a long way on.
    bool far_apart(const ix::Position& from, const ix::Position& to) const {
        if (from.stream != to.stream || from.volume != to.volume || from.tape_file != to.tape_file) return true;
        const std::int64_t bytes = (static_cast<std::int64_t>(to.block) - from.block) * block_size_ +
                                   (static_cast<std::int64_t>(to.offset) - from.offset);
        return bytes >= leg_gap_bytes;
    }

    // An entry the leg does not take: the first after a taken one is where
    // reading on would start to be wasted.
    void passed_over() {
        if (leg_ && !gap_start_ && entry_position_) gap_start_ = entry_position_;
    }

    // The restore pass's checks of one entry (see select_name).
    void check_entry() {
        if (in_skipped_subtree()) {
            entry_.skipped = true;
            passed_over();
            return;
        }
        std::string path;
        for (const auto& l : levels_) path += l.name + "/";
        path += entry_.name;
        // The whole path below the start directory, as the restore pass
        // matches it (the check takes it after a leading "/").
        path.insert(0, "/");
        const std::size_t top = 0;
        const bool is_dir = entry_.type == st::ent_directory;
        int descent = dump::descend_no_opinion, ex_descent = dump::descend_no_opinion;
        const int r = t_.check(path, top, is_dir, 0, descent);
        const bool excluded = r != dump::tmpl_not_selected && t_.check(path, top, is_dir, 1, ex_descent) == dump::tmpl_selected;
        const bool take = r != dump::tmpl_not_selected && !excluded;
        const bool below = descent != dump::descend_no && descent != dump::descend_abandon;
        entry_.skipped = is_dir && (!take || !below);
        if (!take) {
            passed_over();
            return;
        }
        if (leg_ && gap_start_ && r == dump::tmpl_selected && entry_position_ && far_apart(*gap_start_, *entry_position_))
            close_leg();
        // A directory on the way to a later file is no reason to read on.
        if (r == dump::tmpl_selected) gap_start_.reset();
        if (!leg_) {
            if (r != dump::tmpl_selected || !entry_position_) return;
            leg_.emplace();
            leg_->start = *entry_position_;
            leg_->prefix = sod_;
            for (const auto& l : levels_) leg_->prefix += l.records + st::encode_empty(st::rec_start_of_block);
            leg_->replayed = levels_.size();
        }
        // A directory on the way met after a passed-over stretch is taken
        // only with the selected file it leads to: should that file start a
        // leg of its own, this leg ends with its own last file rather than
        // reading on into the path the next stream or subtree starts in.
        if (r != dump::tmpl_selected && gap_start_) return;
        leg_->last_name = path.substr(1);
        taken_ = leg_->entries.size() + 1;  // this entry is added next
    }

    // The leg ends with the last entry it takes.
    void close_leg() {
        if (!leg_) return;
        leg_->entries.resize(std::min(leg_->entries.size(), taken_));
        plan_.legs.push_back(std::move(*leg_));
        leg_.reset();
    }

    dump::Templates& t_;
    IndexPlan& plan_;
    const std::int64_t block_size_;
    std::optional<ix::Position> position_, entry_position_, gap_start_;
    std::string sod_;
    std::optional<IndexLeg> leg_;
    Level entry_;
    std::vector<Level> levels_;
    std::size_t taken_ = 0;  // entries of the open leg up to its last taken one
    std::uint32_t previous_ = 0;
    bool in_dump_ = false;
};

}  // namespace

int plan_from_index(const std::string& host, const std::string& path, dump::Templates& templates, IndexPlan& plan,
                    std::int32_t block_size) {
    plan = IndexPlan{};
    IndexSource in;
    if (int e = in.open(host, path)) return e;
    ix::Reader& reader = in.reader();
    Walk walk(templates, plan, std::max<std::int32_t>(block_size, 1));
    std::uint32_t type = 0;
    std::vector<std::uint8_t> payload;
    int result = 0;
    bool first = true;
    for (;;) {
        const auto n = reader.next(type, payload);
        if (n == ix::Reader::Next::end) break;
        if (n == ix::Reader::Next::damaged || (first && type != ix::rec_header) || !walk.record(type, payload)) {
            result = -1;
            break;
        }
        first = false;
    }
    if (first || (result == 0 && !walk.complete())) result = -1;
    walk.end_section();
    return result;
}

TemplateWords split_templates(const dump::Templates& t) {
    TemplateWords w;
    for (const auto& tp : t.includes()) w.includes.push_back(tp.text);
    for (const auto& tp : t.excludes()) w.excludes.push_back(tp.text);
    return w;
}

namespace {

int plan_with(const std::string& host, const std::string& path, const std::vector<std::string>& includes,
              const std::vector<std::string>& excludes, std::int32_t block_size, IndexPlan& plan) {
    std::vector<std::string> words = includes;
    words.insert(words.end(), excludes.begin(), excludes.end());
    dump::Templates t;
    if (t.parse(words) != 0) return -1;  // they were taken once already
    return plan_from_index(host, path, t, plan, block_size);
}

}  // namespace

IndexRun plan_index_run(const std::string& host, const std::vector<std::string>& indexes, const TemplateWords& words, std::int32_t block_size,
                        const IndexRunHooks& hooks) {
    IndexRun run;
    std::vector<std::string> wanted = words.includes;
    for (std::size_t k = 0; k < indexes.size(); ++k) {
        if (k > 0 && wanted.empty()) {
            if (hooks.all_found) hooks.all_found();
            break;
        }
        if (k > 0 && hooks.next) hooks.next(indexes[k]);
        IndexPlan plan;
        if (int r = plan_with(host, indexes[k], wanted, words.excludes, block_size, plan); r != 0) {
            run.error = r;
            run.failed_index = indexes[k];
            return run;
        }
        if (plan.hit.empty()) continue;
        std::vector<std::string> found(plan.hit.begin(), plan.hit.end());
        // The legs read what the templates found here select, and nothing a
        // template found in a newer index would take of this older backup.
        if (found.size() != wanted.size()) {
            IndexPlan again;
            if (int r = plan_with(host, indexes[k], found, words.excludes, block_size, again); r != 0) {
                run.error = r;
                run.failed_index = indexes[k];
                return run;
            }
            plan.legs = std::move(again.legs);
        }
        std::vector<std::string> leg_words = found;
        leg_words.insert(leg_words.end(), words.excludes.begin(), words.excludes.end());
        for (auto& leg : plan.legs) {
            leg.index_number = static_cast<int>(k) + 1;
            leg.words = leg_words;
            run.legs.push_back(std::move(leg));
        }
        std::erase_if(wanted, [&](const std::string& w) { return plan.hit.count(w) != 0; });
        run.found.insert(plan.hit.begin(), plan.hit.end());
    }
    return run;
}

}  // namespace qor::restore
