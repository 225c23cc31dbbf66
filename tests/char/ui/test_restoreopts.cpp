// The restore definition screen's summary and the rules of its option
// dialogs: grouped headings, what a device list and a time bound show, the
// overwrite rules, byte ranges, list words and the index text.
#include <gtest/gtest.h>

#include <ctime>

#include "char/defs/privilege.h"
#include "char/defs/restoredef.h"
#include "char/ui/restore/restoredefs.h"
#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"
#include "db/records_fields.h"
#include "tests/char/defs/defstest.h"

namespace {

namespace defs = qor::defs;
namespace ui = qor::ui;

// Pads on the left only, for a row 80 columns wide. "Reports" has 7 characters, so (80 - 7) / 2
// gives 36 blanks, the odd one being dropped. The subtraction is unsigned, so the text must not be
// longer than 80.
std::string centred(const std::string& text) { return std::string((80 - text.size()) / 2, ' ') + text; }

// The catalogue is static because kvlmessages only borrows its pointer: it is opened once and has
// to outlive every test that looks up a message.
void load_catalogue() {
    static const auto catalogue = msggetmessages(1, (std::string(QOR_STAGE_DIR) + "/qor_msg").c_str());
    ASSERT_TRUE(catalogue);
    kvlmessages = catalogue.get();
}

// The restore switches are one global set, so each test that changes them holds a Fresh: it starts
// from the built-in set and puts that back at the end, even when an ASSERT returns early. The date
// order is not put back, so a test that needs another one sets it itself.
struct Fresh {
    Fresh() {
        load_catalogue();
        defs::set_date_order(2);
        defs::loadswitches = defs::builtin_load_set();
    }
    ~Fresh() { defs::loadswitches = defs::builtin_load_set(); }
};

TEST(RestoreSummary, EmptyWithoutTemplatesOrListedSwitches) {
    Fresh f;
    // On, but of no group: quiet, background, the directory.
    defs::changeswitchval(defs::loadswitches, 90, "/restore", 0);
    // No device list is on here, so the summary needs no database and gets -1 in place of a
    // connection.
    EXPECT_TRUE(ui::kvlBuildLoadBuildOptions(-1).empty());
}

// A heading is written whenever the group differs from that of the line before, not once for each
// group. That is why "Output" is expected twice, with "Messages" between. The expected lines come
// in the order in which the switches are turned on below.
TEST(RestoreSummary, HeadingsFollowTheGroupsAndValuesShowTheirMeaning) {
    Fresh f;
    defstest::Connected db;
    ASSERT_TRUE(db.ok());
    namespace dev = qor::db::rec::device;
    std::vector<std::uint8_t> d(dev::kSize, 0);
    dev::name.set(d.data(), "DRIVE2");
    ASSERT_EQ(kvldb_write_record(db.c, dev::kType, dev::kVersion, d.data(), static_cast<int>(d.size())), 0);
    // The id is read from the same buffer after the write, which fills it in; before the write it
    // is still zero.
    const std::string id = std::to_string(dev::device_id.get(d.data()));

    auto& s = defs::loadswitches;
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 2 January 2026, 03:04:05. With date
    // order 2 the summary shows it day first, as 02/01/26. The -1 lets mktime work out daylight
    // saving time.
    tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 5, tm.tm_isdst = -1;
    defs::changeswitchval(s, 89, "out.lst", 0);             // Reports
    defs::changeswitchval(s, 5, "-TLA " + std::to_string(std::mktime(&tm)), 0);  // File selection
    // Position 0 sets the first value and -1 adds one after it. A number is looked up as a device
    // id and shown by name, and a leading "*" marks a volume name and is not shown. The id 9999
    // has no record, so its name is empty and the line ends in ", ".
    defs::changeswitchval(s, 91, id, 0);                     // Output: a device, a volume, a gone device
    defs::changeswitchval(s, 91, "*VOL7", -1);
    defs::changeswitchval(s, 91, "9999", -1);
    defs::onswitch(s, 39);
    defs::changeswitchval(s, 70, "/dev/tty5", 0);            // Messages
    defs::onswitch(s, 9);                                    // Output again, after another group
    const std::vector<std::string> expected = {
        centred("Reports"),
        "List file  out.lst",
        centred("File selection"),
        "Files changed before  -TLA 02/01/26:03:04:05",
        centred("Output"),
        "Premounted volumes  DRIVE2, VOL7, ",
        "Cross onto further volumes",
        centred("Messages"),
        "Operator message devices  /dev/tty5",
        centred("Output"),
        "Tar volumes",
    };
    EXPECT_EQ(ui::kvlBuildLoadBuildOptions(db.c), expected);
}

// The rules come in pairs that share one switch, and the even rule of a pair also turns on switch
// 40, the question before replacing. Rule 6, for example, is 41 with 40.
TEST(RestoreOptions, OverwriteRulesTurnOnTheirSwitches) {
    Fresh f;
    struct Case {
        int rule, on, with_confirm;
    };
    for (const Case c : {Case{1, 81, 0}, Case{2, 81, 1}, Case{3, 204, 0}, Case{4, 204, 1}, Case{5, 41, 0},
                         Case{6, 41, 1}, Case{7, 205, 0}, Case{8, 205, 1}}) {
        SCOPED_TRACE(c.rule);
        auto& s = defs::loadswitches;
        defs::onswitch(s, 60);  // cleared by every rule
        ui::put_overwrite_rule(s, c.rule);
        // The switches are not reset between the cases, so this also shows that a rule clears the
        // one before: going from rule 2 to 3 must turn off both 81 and 40.
        for (int code : {81, 204, 41, 205}) EXPECT_EQ(defs::getswitch(s, code), code == c.on ? 1 : 0) << code;
        EXPECT_EQ(defs::getswitch(s, 40), c.with_confirm);
        EXPECT_EQ(defs::getswitch(s, 60), 0);
        EXPECT_EQ(ui::overwrite_rule(s), c.rule);
    }
}

TEST(RestoreOptions, ByteRangesAreCheckedBeforeTheyAreStored) {
    struct Case {
        bool first_on;
        const char* first;
        bool last_on;
        const char* last;
        int message;
        const char* named;
    };
    // A bound that is off is not looked at, so "x" passes there, and 900 to 1 passes with both
    // off. 2147483648 is one more than a signed 32-bit number holds, and only that message names
    // the text typed.
    for (const Case c : {Case{true, "500", true, "100", 879, ""}, Case{true, "100", true, "500", 0, ""},
                         Case{true, "", false, "", 487, ""}, Case{false, "", true, "2147483648", 555, "2147483648"},
                         Case{true, "2147483647", false, "x", 0, ""}, Case{false, "900", false, "1", 0, ""}}) {
        std::string bad;
        EXPECT_EQ(ui::check_byte_range(c.first_on, c.first, c.last_on, c.last, bad), c.message)
            << c.first << " " << c.last;
        EXPECT_EQ(bad, c.named);
    }
}

// The filter dialog's checks, on the first field that is on and wrong,
// and what OK stores: a filter turned off leaves no switch behind.
TEST(RestoreOptions, FiltersAreCheckedThenStoredAndReadBack) {
    Fresh f;
    defs::set_date_order(1);
    // Each case starts from the filters of the built-in switches and changes only what it is
    // about, so a message can come from nothing else.
    auto with = [](auto change) {
        ui::RestoreFilters r = ui::read_restore_filters(defs::builtin_load_set());
        change(r);
        return r;
    };
    // The texts go in as year, month, day, hour, minute, second, whatever the date order is. The
    // size 3 leaves room for two digits and the closing null.
    auto date = [](ui::RestoreFilters& r, const char* y, const char* mo, const char* d, const char* h = "10") {
        r.times[0].on = 1;
        const char* texts[] = {y, mo, d, h, "00", "00"};
        for (int i = 0; i < 6; ++i) std::snprintf(r.times[0].when.text[i], 3, "%s", texts[i]);
    };
    const struct {
        const char* what;
        ui::RestoreFilters filters;
        int message;
        const char* named;
    } cases[] = {
        {"nothing on", with([](auto&) {}), 0, ""},
        {"no 29 February in 2001", with([&](auto& r) { date(r, "01", "02", "29"); }), 404, "02/29/01"},
        {"29 February 2004", with([&](auto& r) { date(r, "04", "02", "29"); }), 0, ""},
        {"no hour 24", with([&](auto& r) { date(r, "04", "02", "28", "24"); }), 511, "02/28/04"},
        {"an empty date field", with([&](auto& r) { date(r, "04", "", "28"); }), 487, ""},
        {"a size above the largest", with([](auto& r) { r.largest_on = 1, r.largest = "2147483648"; }), 555,
         "2147483648"},
        {"the largest size", with([](auto& r) { r.smallest_on = 1, r.smallest = "2147483647"; }), 0, ""},
        {"an empty size", with([](auto& r) { r.smallest_on = 1, r.smallest = ""; }), 487, ""},
        {"a path not from /", with([](auto& r) { r.first_on = 1, r.first = "usr"; }), 885, "usr"},
        {"a templates file without a name", with([](auto& r) { r.pattern_on = 1; }), 487, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad;
        // A refused hour names the date too: hour 24 gives 511 with "02/28/04", in the month-first
        // order set above.
        EXPECT_EQ(ui::check_restore_filters(c.filters, bad), c.message);
        if (c.message != 0) {
            EXPECT_EQ(bad, c.named);
        }
    }

    ui::RestoreFilters r = with([&](auto& r) {
        date(r, "26", "01", "02");
        r.times[0].kind = 1;
        r.times[1].on = 1;
        r.times[1].kind = 3;
        r.smallest_on = 1, r.smallest = "10";
        r.first_on = 1, r.first = "/a";
        r.last_on = 1, r.last = "/z";
        r.pattern_on = 1, r.pattern = "tfile";
    });
    auto& s = defs::loadswitches;
    // The filters in r have no largest size, so storing them must remove this value. Reading back
    // then gives the default 2147483647, not 99.
    defs::changeswitchval(s, 83, "99", 0);  // the largest size, turned off
    ui::write_restore_filters(r, s);
    std::tm tm{};
    tm.tm_year = 126, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 10, tm.tm_isdst = -1;
    EXPECT_EQ(*defs::getswitchval(s, 5, 0), "-TLA " + std::to_string(std::mktime(&tm)));
    // Only the start is compared, since the second bound was given a kind but no date of its own.
    EXPECT_EQ(defs::getswitchval(s, 1, 0)->rfind("-TLFSC ", 0), 0u);
    EXPECT_FALSE(defs::getswitch(s, 83));
    EXPECT_EQ(*defs::getswitchval(s, 84, 0), "10");
    EXPECT_EQ(*defs::getswitchval(s, 6, 0), "/a");
    EXPECT_EQ(*defs::getswitchval(s, 0, 0), "/z");
    EXPECT_EQ(*defs::getswitchval(s, 112, 0), "tfile");
    const ui::RestoreFilters back = ui::read_restore_filters(s);
    EXPECT_EQ(back.times[0].kind, 1);
    EXPECT_STREQ(back.times[0].when.text[0], "26");
    EXPECT_STREQ(back.times[0].when.text[3], "10");
    EXPECT_EQ(back.times[1].kind, 3);
    EXPECT_EQ(back.largest_on, 0);
    EXPECT_EQ(back.largest, "2147483647");
    EXPECT_EQ(back.pattern, "tfile");
    // Stored again into the same set, so the switches written above have to be taken out, not just
    // left unwritten.
    r.pattern_on = 0;
    r.times[0].on = 0;
    ui::write_restore_filters(r, s);
    EXPECT_FALSE(defs::getswitch(s, 112));
    EXPECT_FALSE(defs::getswitch(s, 5));
}

TEST(RestoreOptions, ListWordsAreSeparatedByBlanksAndCommas) {
    // Neighbouring separators count as one and those at the end add nothing, so no empty word
    // appears.
    EXPECT_EQ(ui::list_words("ann, bob,carl  "), (std::vector<std::string>{"ann", "bob", "carl"}));
    EXPECT_TRUE(ui::list_words(" , ").empty());
}

TEST(RestoreOptions, AnEmptyIndexTextLeavesTheIndexSwitch) {
    Fresh f;
    defs::changeswitchval(defs::loadswitches, 87, "/idx/old", 0);
    // The empty text still reaches kvlindex, but switch 87 keeps its old value. A text that is not
    // empty replaces that value, so the count below stays 1.
    ui::kvlindex_store("");
    EXPECT_EQ(defs::kvlindex, "");
    EXPECT_EQ(*defs::getswitchval(defs::loadswitches, 87, 0), "/idx/old");
    ui::kvlindex_store("host:/idx/new");
    EXPECT_EQ(defs::getnumswitchvals(defs::loadswitches, 87), 1);
    EXPECT_EQ(*defs::getswitchval(defs::loadswitches, 87, 0), "host:/idx/new");
}

}  // namespace

namespace {

qor::ui::DateFields fields(const char* year, const char* month, const char* day, const char* hour = "00",
                           const char* minute = "00", const char* second = "00") {
    qor::ui::DateFields f;
    const char* texts[] = {year, month, day, hour, minute, second};
    for (int i = 0; i < 6; ++i) std::snprintf(f.text[i], sizeof f.text[i], "%s", texts[i]);
    return f;
}

// The date is checked before the time of day, and the text shown is filled in for refused input
// too, because the message names it. With order 2 the impossible month 13 reads 01/13/26.
TEST(RestoreExecute, TypedDatesAreCheckedAndShownInTheDateOrder) {
    qor::defs::set_date_order(2);
    struct Case {
        qor::ui::DateFields f;
        int message;
        const char* shown;
    };
    // Two-digit years here are those of the 2000s: "00" is 2000, a leap year since 400 divides it,
    // while "01" is 2001 and has no 29 February.
    const Case cases[] = {
        {fields("01", "02", "29"), 404, "29/02/01"},  // not a leap year
        {fields("04", "02", "29"), 0, "29/02/04"},
        {fields("00", "02", "29"), 0, "29/02/00"},
        {fields("26", "04", "31"), 404, "31/04/26"},
        {fields("26", "13", "01"), 404, "01/13/26"},
        {fields("26", "12", "24", "24", "00", "00"), 511, "24/12/26"},
        {fields("26", "12", "24", "10", "60", "00"), 511, "24/12/26"},
    };
    for (const Case& c : cases) {
        std::int32_t when = 0;
        std::string shown;
        EXPECT_EQ(qor::ui::check_typed_date(c.f, when, shown), c.message) << c.shown;
        EXPECT_EQ(shown, c.shown);
    }
    std::int32_t when = 0;
    std::string shown;
    ASSERT_EQ(qor::ui::check_typed_date(fields("29", "12", "24", "10", "30", "05"), when, shown), 0);
    std::tm tm{};
    // The year typed as "29" is 2029, so tm_year is 129, and month 12 becomes 11.
    tm.tm_year = 129, tm.tm_mon = 11, tm.tm_mday = 24, tm.tm_hour = 10, tm.tm_min = 30, tm.tm_sec = 5, tm.tm_isdst = -1;
    EXPECT_EQ(when, static_cast<std::int32_t>(std::mktime(&tm)));
    // The date order is shared by the whole test program, so it is set to month first again for
    // the tests that follow.
    qor::defs::set_date_order(1);
}

}  // namespace
