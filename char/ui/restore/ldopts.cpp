// The dialogs of the restore definition screen that set groups of restore
// switches: file control (how existing files, links, names and special
// files are handled), partial restore (a range of bytes of each file) and
// the filters (time bounds, sizes, a path range, a templates file).
// Each copies the switches it handles into its state, and at OK turns them
// off and sets them anew; Cancel writes nothing.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "char/defs/restoredef.h"
#include "char/ui/shared/dialogs.h"
#include "char/ui/shared/filtercheck.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"

namespace qor::ui {

namespace {

using defs::getswitch;
using defs::loadswitches;
using defs::offswitch;
using defs::onswitch;

constexpr int kYes = 34, kNo = 35;
constexpr int kEmpty = 487, kTooLarge = 555, kFirstAboveLast = 879;
// The highest byte number a bound may have. It has ten digits, which is why kNumberDigits is 10,
// yet ten digits can still spell a larger number, so number_ok tests both the length and the
// value.
constexpr std::int64_t kLargest = 2147483647;
constexpr std::size_t kNumberDigits = 10, kMaxArgument = 59;

// Gives one empty text for two cases, a switch that is off and a switch that is on but has no
// first value. Callers that must tell them apart ask getswitch as well.
std::string first_value(const defs::SwitchSet& s, int code) {
    const std::string* v = getswitch(s, code) ? defs::getswitchval(s, code, 0) : nullptr;
    return v ? *v : std::string();
}

// ---------------------------------------------------------------- file control

constexpr int kFileControlTitle = 584, kFileControlTopic = 43, kRuleLabel = 854, kFirstRuleText = 1098,
              kLinkLabel = 592, kLinksNone = 577, kHardToSoft = 597, kSoftToHard = 598, kAclLabel = 860,
              kAclOff = 861, kAclOn = 862, kCaseLabel = 863, kCaseNone = 864, kUpshift = 865, kDownshift = 866,
              kFlatLabel = 867, kTlmLabel = 586, kScopeLabel = 870, kStructures = 868, kContents = 869;
constexpr int kReplace = 81, kConfirm = 40, kNewer = 41, kSkip = 204, kLarge = 205, kLinksHS = 35, kLinksSH = 36,
              kNoAcl = 98, kUpshiftSw = 128, kDownshiftSw = 127, kFlat = 38, kUpdateTlm = 15, kScopeStructures = 48,
              kScopeContents = 60;
// The collision rules by pairs: odd rules alone, even rules with confirm.
constexpr int kRuleSwitches[] = {kReplace, kSkip, kNewer, kLarge};

// Except for rule, flat and tlm, each word holds the code of the chosen switch itself, so OK can
// turn it on without a table. Nothing chosen is -1 for links and 0 for the others. The rule runs
// from 1 to 8, and flat and tlm are 0 or 1.
struct FileControl : Dialog {
    std::int32_t rule = 1, links = -1, acl = 0, shift = 0, flat = 0, tlm = 0, scope = 0;
};

void kvlldfilectlOk(Widget*, void* client, void*) {
    auto* d = static_cast<FileControl*>(client);
    defs::SwitchSet& s = loadswitches;
    // This has to come before the scope is written: put_overwrite_rule also turns off
    // kScopeContents, so running it after the loops below would lose a scope of contents that the
    // operator had just chosen.
    put_overwrite_rule(s, d->rule);
    // Each group's switches all go off before the chosen one goes on, so a switch from an earlier
    // choice cannot stay on beside the new one. With links changed from 35 to 36, for example, 35
    // is cleared here and 36 set below.
    for (int code : {kLinksHS, kLinksSH, kNoAcl, kUpshiftSw, kDownshiftSw, kScopeStructures, kScopeContents})
        offswitch(s, code);
    // The test for a positive value skips both marks for nothing chosen, -1 for links and 0 for
    // the rest.
    for (std::int32_t chosen : {d->links, d->acl, d->shift, d->scope})
        if (chosen > 0) onswitch(s, chosen);
    set_switch(s, kFlat, d->flat != 0);
    set_switch(s, kUpdateTlm, d->tlm != 0);
    kvlBuildLoadOptionsChangeCB();
    close_dialog<FileControl>(nullptr, d, nullptr);
}

// The order of the list decides when several of the switches are on: the earliest wins, and OK
// then keeps that one alone. Since 0 means none is on, the list must not hold a switch whose code
// is 0, such as kLastPath.
int first_on(const defs::SwitchSet& s, std::initializer_list<int> codes) {
    for (int c : codes)
        if (getswitch(s, c)) return c;
    return 0;
}

void kvlldfilectlInit(FileControl* d) {
    const defs::SwitchSet& s = loadswitches;
    d->rule = overwrite_rule(s);
    d->links = first_on(s, {kLinksHS, kLinksSH});
    // The option row for no link change carries -1 rather than 0, so the word is moved to that
    // value to match a row.
    if (d->links == 0) d->links = -1;
    d->acl = getswitch(s, kNoAcl) ? kNoAcl : 0;
    d->shift = first_on(s, {kUpshiftSw, kDownshiftSw});
    d->flat = getswitch(s, kFlat);
    d->tlm = getswitch(s, kUpdateTlm);
    d->scope = first_on(s, {kScopeStructures, kScopeContents});
}

}  // namespace

// The inverse of put_overwrite_rule. With none of the four collision switches on, the rule is 1,
// the same as for kReplace. If several are on, the order of the tests decides: replace, newer,
// skip, large. Confirm adds one, so newer with confirm gives 5 + 1 = 6, and confirm alone gives 2.
int overwrite_rule(const defs::SwitchSet& s) {
    int rule = 1;
    if (getswitch(s, kReplace)) rule = 1;
    else if (getswitch(s, kNewer)) rule = 5;
    else if (getswitch(s, kSkip)) rule = 3;
    else if (getswitch(s, kLarge)) rule = 7;
    return rule + (getswitch(s, kConfirm) ? 1 : 0);
}

// Clears the collision switches, confirm and kScopeContents, so a caller that wants to keep the
// contents scope must set it again afterwards. A rule outside 1 to 8 leaves them all off.
void put_overwrite_rule(defs::SwitchSet& s, int rule) {
    for (int code : {kReplace, kConfirm, kNewer, kSkip, kLarge, kScopeContents}) offswitch(s, code);
    if (rule < 1 || rule > 8) return;
    // Two neighbouring rules share one switch. Rule 6 gives (6 - 1) / 2 = 2, which is kNewer, and
    // being even it turns on confirm too; rule 5 gives the same index without confirm.
    onswitch(s, kRuleSwitches[(rule - 1) / 2]);
    if (rule % 2 == 0) onswitch(s, kConfirm);
}

// The state lives on the heap because the option rows are bound to its words and the callbacks
// receive it after this function has returned. It is filled from the switches first, so the
// options start on the current settings.
void kvlldfilectl(Widget*, void*, void*) {
    auto* d = new FileControl;
    kvlldfilectlInit(d);
    d->frame = kvlCreateFrame(kFileControlTitle, 19, 52, 2, 14, 2);
    // Without a frame there is no button that could end the dialog, so the state is released here.
    if (!d->frame) {
        delete d;
        return;
    }
    d->field_col = 24;
    std::array<BarItemDesc, 8> rules{};
    // The eight rule texts have consecutive message numbers in the order of the rules: rule 1
    // shows 1098 and rule 8 shows 1105. Adding a rule means keeping both runs in step.
    for (int r = 1; r <= 8; ++r) rules[static_cast<std::size_t>(r - 1)] = choice_row(kFirstRuleText + r - 1, r);
    (void)d->caption(1, kRuleLabel);
    (void)d->option(1, rules, &d->rule);
    (void)d->caption(3, kLinkLabel);
    (void)d->option(3, std::array{choice_row(kLinksNone, -1), choice_row(kHardToSoft, kLinksHS), choice_row(kSoftToHard, kLinksSH)},
                    &d->links);
    (void)d->caption(5, kAclLabel);
    (void)d->option(5, std::array{choice_row(kAclOff, 0), choice_row(kAclOn, kNoAcl)}, &d->acl);
    (void)d->caption(7, kCaseLabel);
    (void)d->option(7, std::array{choice_row(kCaseNone, 0), choice_row(kUpshift, kUpshiftSw), choice_row(kDownshift, kDownshiftSw)},
                    &d->shift);
    (void)d->caption(9, kFlatLabel);
    (void)d->option(9, std::array{choice_row(kNo, 0), choice_row(kYes, 1)}, &d->flat);
    (void)d->caption(11, kTlmLabel);
    (void)d->option(11, std::array{choice_row(kNo, 0), choice_row(kYes, 1)}, &d->tlm);
    (void)d->caption(13, kScopeLabel);
    (void)d->option(13,
                    std::array{choice_row(kCaseNone, 0), choice_row(kStructures, kScopeStructures),
                               choice_row(kContents, kScopeContents)},
                    &d->scope);
    d->bar(d, kvlldfilectlOk, close_dialog<FileControl>, kFileControlTopic);
    (void)kvlRealizeWidget(d->frame);
}

// ---------------------------------------------------------------- partial restore

namespace {

constexpr int kPartialTitle = 871, kPartialTopic = 65, kFirstOnLabel = 878, kFirstLabel = 872, kLastOnLabel = 874,
              kLastLabel = 875;
constexpr int kFirstByte = 86, kLastByte = 82;

// The two texts hold at most ten characters and a closing zero. They are kept apart from the
// yes/no words, so a typed number stays in its field when its bound is set to no.
struct Partial : Dialog {
    std::int32_t first_on = 0, last_on = 0;
    char first[kNumberDigits + 1] = {}, last[kNumberDigits + 1] = {};
};

// The limit of ten characters keeps strtoll far from overflow, so the comparison with kLargest can
// be relied on: 2147483647 passes and 2147483648 is refused. When the length is refused, out keeps
// its former value; when the value is refused, out has already been written.
bool number_ok(const std::string& text, std::int64_t& out) {
    if (text.empty() || text.size() > kNumberDigits) return false;
    out = std::strtoll(text.c_str(), nullptr, 10);
    return out <= kLargest;
}

void kvlldpartialOk(Widget* w, void* client, void*) {
    auto* d = static_cast<Partial*>(client);
    std::string bad;
    // Both bounds are checked before either switch is touched. A refusal therefore leaves the
    // switches as they were and the dialog open, with the message showing the text that was
    // refused, cut to kMaxArgument characters.
    if (const int message = check_byte_range(d->first_on, d->first, d->last_on, d->last, bad); message != 0) {
        msgsetarg(0, bad.substr(0, kMaxArgument));
        msgshowerror(w, kvlmessages, message, msgargs);
        return;
    }
    for (auto [code, on, text] : {std::tuple{kFirstByte, d->first_on != 0, d->first},
                                  std::tuple{kLastByte, d->last_on != 0, d->last}}) {
        // The switch goes off first in either case, so a bound set to no is removed together with
        // its old value, and a bound set to yes is written from a clean start.
        offswitch(loadswitches, code);
        if (on) defs::changeswitchval(loadswitches, code, text, 0);
    }
    kvlBuildLoadOptionsChangeCB();
    close_dialog<Partial>(nullptr, d, nullptr);
}

// A bound that is off leaves the text untouched, which is empty in a new Partial. A stored value
// longer than ten characters is cut to fit the field.
void take_bound(int code, std::int32_t& on, char* text) {
    on = getswitch(loadswitches, code);
    if (const std::string* v = on ? defs::getswitchval(loadswitches, code, 0) : nullptr)
        std::snprintf(text, kNumberDigits + 1, "%s", v->c_str());
}

}  // namespace

// Returns 0 or a message number, with the refused text in bad. A bound that is off is not looked
// at, whatever its field holds. The comparison needs both bounds on and allows them to be equal:
// 100 to 100 passes, 200 to 100 gives kFirstAboveLast.
int check_byte_range(bool first_on, const std::string& first, bool last_on, const std::string& last,
                     std::string& bad) {
    std::int64_t a = 0, b = 0;
    for (auto [on, text, value] : {std::tuple{first_on, &first, &a}, std::tuple{last_on, &last, &b}}) {
        if (!on) continue;
        bad = *text;
        if (text->empty()) return kEmpty;
        if (!number_ok(*text, *value)) return kTooLarge;
    }
    // Both texts were acceptable by themselves, so the message about their order goes out without
    // one of them as its argument.
    bad.clear();
    if (first_on && last_on && a > b) return kFirstAboveLast;
    return 0;
}

void kvlldpartial(Widget*, void*, void*) {
    auto* d = new Partial;
    take_bound(kFirstByte, d->first_on, d->first);
    take_bound(kLastByte, d->last_on, d->last);
    d->frame = kvlCreateFrame(kPartialTitle, 12, 53, 5, 13, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    d->field_col = 30;
    const std::array yes_no{choice_row(kNo, 0), choice_row(kYes, 1)};
    (void)d->caption(1, kFirstOnLabel);
    (void)d->option(1, yes_no, &d->first_on);
    (void)d->caption(2, kFirstLabel);
    (void)d->entry(2, static_cast<int>(kNumberDigits), kNumberDigits, 0, "", d->first);
    (void)d->caption(4, kLastOnLabel);
    (void)d->option(4, yes_no, &d->last_on);
    (void)d->caption(5, kLastLabel);
    (void)d->entry(5, static_cast<int>(kNumberDigits), kNumberDigits, 0, "", d->last);
    d->bar(d, kvlldpartialOk, close_dialog<Partial>, kPartialTopic);
    (void)kvlRealizeWidget(d->frame);
}

// ---------------------------------------------------------------- filters

namespace {

constexpr int kFilterTitle = 800, kFilterTopic = 61, kOnHeading = 801, kSettingHeading = 802, kBeforeLabel = 510,
              kAfterLabel = 505, kModified = 506, kAccessed = 507, kChanged = 508, kLargestLabel = 552,
              kSmallestLabel = 551, kBytesLabel = 549, kFirstPathLabel = 603, kFirstPathNote = 605,
              kPathLabel = 550, kLastPathLabel = 604, kPatternLabel = 559, kPatternNote = 560, kFilterYes = 1067,
              kFilterNo = 1068;
constexpr int kBefore = 5, kAfter = 1, kLargestSize = 83, kSmallestSize = 84, kFirstPath = 6, kLastPath = 0,
              kPatternFile = 112;
constexpr std::size_t kFilterPathChars = 1023;
constexpr const char* kPatternRefused = " *()!'<>=:;?{}";
constexpr const char* kLargestDefault = "2147483647";

}  // namespace

// Turns the switches into values the dialog can show. Bounds that are off still get a usable
// starting text: today's midnight for the times, the largest and smallest permitted sizes, and
// empty paths.
RestoreFilters read_restore_filters(const defs::SwitchSet& s) {
    RestoreFilters f;
    // The order is shared by three places: index 0 is the before bound and 1 the after bound here,
    // in write_restore_filters and in build_filters. Changing one alone would swap the two bounds.
    const int times[] = {kBefore, kAfter};
    for (std::size_t b = 0; b < f.times.size(); ++b) {
        RestoreFilters::Time& t = f.times[b];
        const std::string v = first_value(s, times[b]);
        if (v.empty()) {
            // A bound not set yet starts at today's midnight.
            t.when = date_fields_now();
            // Fields 3 to 5 are hour, minute and second; the date in fields 0 to 2 stays as
            // date_fields_now gave it.
            for (int i = 3; i < 6; ++i) std::snprintf(t.when.text[i], sizeof t.when.text[i], "00");
            continue;
        }
        // The switch value carries the kind of time as well as the moment, and time_bound splits
        // it into both.
        const filter::TimeBound bound = filter::time_bound(v);
        t.on = 1;
        t.kind = bound.kind;
        // month, day, year, hour, minute, second as the typed fields.
        const int from[] = {2, 0, 1, 3, 4, 5};
        // The date parts are rotated between the two layouts: field 0 takes part 2, field 1 takes
        // part 0 and field 2 takes part 1. Hour, minute and second keep their places.
        for (int i = 0; i < 6; ++i)
            std::snprintf(t.when.text[i], sizeof t.when.text[i], "%s", bound.when[static_cast<std::size_t>(from[i])].c_str());
    }
    f.largest_on = getswitch(s, kLargestSize);
    f.largest = f.largest_on ? first_value(s, kLargestSize) : kLargestDefault;
    f.smallest_on = getswitch(s, kSmallestSize);
    f.smallest = f.smallest_on ? first_value(s, kSmallestSize) : "0";
    f.first_on = getswitch(s, kFirstPath);
    f.first = first_value(s, kFirstPath);
    f.last_on = getswitch(s, kLastPath);
    f.last = first_value(s, kLastPath);
    f.pattern = first_value(s, kPatternFile);
    // The templates file counts as on when it has a name, so a switch without a value reads as
    // off. The size and path bounds above go by the switch itself.
    f.pattern_on = !f.pattern.empty();
    return f;
}

// Returns the message of the first refusal, in the order times, sizes, paths, templates file, or
// 0. Settings that are off are passed over, so unfinished text beside a no does not block OK. It
// changes no switch, which lets the dialog call it before writing.
int check_restore_filters(const RestoreFilters& f, std::string& bad) {
    for (const RestoreFilters::Time& t : f.times) {
        if (!t.on) continue;
        // An empty field is caught before the date is converted, so it gets the message for a
        // missing entry and not one about a wrong date.
        for (const auto& field : t.when.text)
            if (field[0] == '\0') return kEmpty;
        std::int32_t when = 0;
        if (const int message = check_typed_date(t.when, when, bad); message != 0) return message;
    }
    for (auto [on, text] : {std::pair{f.largest_on, &f.largest}, std::pair{f.smallest_on, &f.smallest}}) {
        std::int64_t value = 0;
        // bad is set ahead of the check so that it already holds the text if the check refuses it.
        // Later rounds overwrite it, and it is cleared after the last path.
        bad = *text;
        if (on)
            if (const int message = filter::check_size(*text, value); message != 0) return message;
    }
    for (auto [on, path] : {std::pair{f.first_on, &f.first}, std::pair{f.last_on, &f.last}}) {
        bad = *path;
        if (on)
            if (const int message = filter::check_path(*path); message != 0) return message;
    }
    bad.clear();
    if (f.pattern_on && f.pattern.empty()) return kEmpty;
    return 0;
}

// Expects filters that check_restore_filters has accepted: sizes and paths are written as they
// stand. Each switch is turned off first, so a filter set to no loses its old value.
void write_restore_filters(const RestoreFilters& f, defs::SwitchSet& s) {
    const int times[] = {kBefore, kAfter};
    for (std::size_t b = 0; b < f.times.size(); ++b) {
        const RestoreFilters::Time& t = f.times[b];
        offswitch(s, times[b]);
        std::int32_t when = 0;
        std::string shown;
        // The typed date is converted again because the check did not keep the number it worked
        // out. A date that does not convert leaves its bound off without a message.
        if (t.on && check_typed_date(t.when, when, shown) == 0)
            defs::changeswitchval(s, times[b], filter::time_switch_value(t.kind, when), 0);
    }
    const std::tuple<int, bool, const std::string*> values[] = {
        {kLargestSize, f.largest_on != 0, &f.largest}, {kSmallestSize, f.smallest_on != 0, &f.smallest},
        {kFirstPath, f.first_on != 0, &f.first},       {kLastPath, f.last_on != 0, &f.last},
        {kPatternFile, f.pattern_on != 0 && !f.pattern.empty(), &f.pattern}};
    for (const auto& [code, on, text] : values) {
        offswitch(s, code);
        if (on) defs::changeswitchval(s, code, *text, 0);
    }
}

namespace {

// The dialog's fields, bound to its own texts; they become the filters at
// OK.
struct FilterDialog : Dialog {
    // The yes/no words, the kinds of time and the date fields are bound straight into f. The five
    // texts below are separate because the entries write into fixed character buffers while f
    // keeps strings; take_typed carries them over.
    RestoreFilters f;
    char largest[kNumberDigits + 1] = {}, smallest[kNumberDigits + 1] = {};
    char first[kFilterPathChars + 1] = {}, last[kFilterPathChars + 1] = {}, pattern[kFilterPathChars + 1] = {};
    std::vector<Widget*> date_widgets;
};

void take_typed(FilterDialog* d) {
    d->f.largest = d->largest;
    d->f.smallest = d->smallest;
    d->f.first = d->first;
    d->f.last = d->last;
    d->f.pattern = d->pattern;
}

void kvlldfilterOk(Widget* w, void* client, void*) {
    auto* d = static_cast<FilterDialog*>(client);
    // Must come before the check: until then f still holds the sizes and paths read when the
    // dialog opened, not what has been typed since.
    take_typed(d);
    std::string bad;
    if (const int message = check_restore_filters(d->f, bad); message != 0) {
        msgsetarg(0, bad.substr(0, kMaxArgument));
        msgshowerror(w, kvlmessages, message, msgargs);
        return;
    }
    write_restore_filters(d->f, loadswitches);
    kvlBuildLoadOptionsChangeCB();
    close_dialog<FilterDialog>(nullptr, d, nullptr);
}

void kvlldfilterInit(FilterDialog* d) {
    d->f = read_restore_filters(loadswitches);
    // A text longer than its buffer is cut: ten characters for a size, 1023 for a path or the
    // templates file.
    auto copy = [](char* to, std::size_t size, const std::string& text) { std::snprintf(to, size, "%s", text.c_str()); };
    copy(d->largest, sizeof d->largest, d->f.largest);
    copy(d->smallest, sizeof d->smallest, d->f.smallest);
    copy(d->first, sizeof d->first, d->f.first);
    copy(d->last, sizeof d->last, d->f.last);
    copy(d->pattern, sizeof d->pattern, d->f.pattern);
}

constexpr int kOnCol = 16, kValueCol = 24, kFilterCols = 64;

// Moves field_col and leaves it there, so callers set the column again before placing the next
// field of the row.
Option* yes_no_at(FilterDialog* d, int row, int col, std::int32_t* bound) {
    d->field_col = col;
    return d->option(row, std::array{choice_row(kFilterNo, 0), choice_row(kFilterYes, 1)}, bound);
}

// Takes two rows, the yes/no and kind of time on the first and the date on the second. That is why
// build_filters puts the bounds at rows 2 and 4.
void time_rows(FilterDialog* d, int row, int label, RestoreFilters::Time& t) {
    (void)d->caption(row, label);
    (void)yes_no_at(d, row, kOnCol, &t.on);
    d->field_col = kValueCol;
    (void)d->option(row,
                    std::array{choice_row(kModified, filter::kModification), choice_row(kAccessed, filter::kAccess),
                               choice_row(kChanged, filter::kStatusChange)},
                    &t.kind);
    add_date_entries(d->frame, row + 1, kValueCol, t.when, &d->changed, d->date_widgets);
    (void)dialog_caption(d->frame, row + 1, kValueCol + 18, filter::date_order_label());
}

void size_row(FilterDialog* d, int row, int label, std::int32_t* on, char* text) {
    (void)d->caption(row, label);
    (void)yes_no_at(d, row, kOnCol, on);
    d->field_col = kValueCol;
    (void)d->entry(row, static_cast<int>(kNumberDigits), kNumberDigits, 0, "", text);
    (void)dialog_caption(d->frame, row, kValueCol + static_cast<int>(kNumberDigits) + 1, kBytesLabel);
}

void path_row(FilterDialog* d, int row, int label, std::int32_t* on, char* text) {
    constexpr int kPathCol = 30;
    (void)d->caption(row, label);
    (void)yes_no_at(d, row, kOnCol, on);
    (void)dialog_caption(d->frame, row, kValueCol, kPathLabel);
    // The entry is 64 - 30 - 3 = 31 columns wide but accepts up to 1023 characters, so a long path
    // is wider than its field.
    d->field_col = kPathCol;
    (void)d->entry(row, kFilterCols - kPathCol - 3, kFilterPathChars, 1, "", text);
}

void build_filters(FilterDialog* d) {
    (void)dialog_caption(d->frame, 1, kOnCol, kOnHeading);
    (void)dialog_caption(d->frame, 1, kValueCol, kSettingHeading);
    time_rows(d, 2, kBeforeLabel, d->f.times[0]);
    time_rows(d, 4, kAfterLabel, d->f.times[1]);
    size_row(d, 7, kLargestLabel, &d->f.largest_on, d->largest);
    size_row(d, 8, kSmallestLabel, &d->f.smallest_on, d->smallest);
    path_row(d, 10, kFirstPathLabel, &d->f.first_on, d->first);
    (void)dialog_caption(d->frame, 11, 4, kFirstPathNote);
    path_row(d, 12, kLastPathLabel, &d->f.last_on, d->last);
    (void)d->caption(14, kPatternLabel);
    (void)yes_no_at(d, 14, 36, &d->f.pattern_on);
    d->field_col = 4;
    (void)d->entry(15, kFilterCols - 8, kFilterPathChars, 3, kPatternRefused, d->pattern);
    (void)dialog_caption(d->frame, 16, 4, kPatternNote);
    d->bar(d, kvlldfilterOk, close_dialog<FilterDialog>, kFilterTopic);
}

}  // namespace

void kvlldfilter(Widget*, void*, void*) {
    auto* d = new FilterDialog;
    // The filters are read before the dialog is built, since build_filters binds the widgets to
    // words and buffers that must already hold their starting values.
    kvlldfilterInit(d);
    (void)open_dialog(d, {kFilterTitle, 22, kFilterCols, 1, 8}, build_filters);
}

}  // namespace qor::ui
