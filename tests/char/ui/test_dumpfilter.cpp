// The filter menu's state and checks: what its dialogs refuse, time bounds
// as switch values, and the switches the menu's OK leaves for each filter.
#include <gtest/gtest.h>

#include "char/defs/privilege.h"
#include "char/defs/texts.h"
#include "char/ui/backup/dumpfilter.h"

namespace {

namespace defs = qor::defs;
namespace filter = qor::ui::filter;

defs::BackupDefinition plain_definition() {
    defs::BackupDefinition def;
    def.switches = defs::builtin_dump_set();
    return def;
}

// A switch that is off and one that is on without a value both give "(off)", so a test that must
// tell them apart asks getswitch.
std::string value(const defs::BackupDefinition& def, int code) {
    const std::string* v = defs::getswitch(def.switches, code) ? defs::getswitchval(def.switches, code, 0) : nullptr;
    return v ? *v : "(off)";
}

// The local time of a month/day/year date and a time, as the definition
// store reads dates.
std::int32_t local(const std::string& date_time) {
    // The date order is global state, so it is set at each call rather than relied on from an
    // earlier test.
    defs::set_date_order(1);
    std::int32_t t = 0, status = 0;
    defs::datetime(date_time, static_cast<std::int32_t>(date_time.size()), t, status);
    EXPECT_EQ(status, 0) << date_time;
    return t;
}

}  // namespace

TEST(BackupFilters, DialogChecksRefuseWhatCannotBeStored) {
    // Starting at -1, a value no case expects, shows that the accepted size was really stored.
    std::int64_t size = -1;
    // The largest signed 32-bit number still passes, and one more is refused with 555. An empty
    // field has a message of its own, 487.
    EXPECT_EQ(filter::check_size("2147483647", size), 0);
    EXPECT_EQ(size, 2147483647);
    EXPECT_EQ(filter::check_size("2147483648", size), 555);
    EXPECT_EQ(filter::check_size("99999999999", size), 555);
    EXPECT_EQ(filter::check_size("", size), 487);

    // The fields run month, day, year, hour, minute, second. Year 04 and year 00, read as 2000,
    // have a February 29, but 01 has none. A bad date gives 404, a bad time such as 24:00:00 gives
    // 511, and an empty field gives 487.
    struct Case {
        filter::DateFields when;
        int message;
    } cases[] = {
        {{"02", "29", "04", "00", "00", "00"}, 0},    {{"02", "29", "01", "00", "00", "00"}, 404},
        {{"02", "29", "00", "00", "00", "00"}, 0},    {{"04", "31", "05", "00", "00", "00"}, 404},
        {{"13", "01", "05", "00", "00", "00"}, 404},  {{"00", "10", "05", "00", "00", "00"}, 404},
        {{"12", "31", "99", "23", "59", "59"}, 0},    {{"12", "31", "99", "24", "00", "00"}, 511},
        {{"12", "31", "99", "12", "60", "00"}, 511},  {{"12", "", "99", "12", "00", "00"}, 487},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filter::check_when(c.when), c.message) << c.when[0] << "/" << c.when[1] << "/" << c.when[2];

    EXPECT_EQ(filter::check_path("/usr/lib"), 0);
    EXPECT_EQ(filter::check_path("usr"), 885);
    EXPECT_EQ(filter::check_path(""), 487);
}

TEST(BackupFilters, TimeBoundsAreLocalTimesBehindTheirKindsMarker) {
    // A two-digit year below 30 is of this century.
    EXPECT_EQ(filter::time_value(filter::kAccess, {"03", "04", "05", "06", "07", "08"}),
              "-TLA " + std::to_string(local("03/04/05 06:07:08")));
    EXPECT_EQ(filter::time_value(filter::kStatusChange, {"12", "31", "99", "23", "59", "59"}),
              "-TLFSC " + std::to_string(local("12/31/99 23:59:59")));
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(filter::time_value(filter::kModification, {"07", "01", "26", "00", "00", "00"}).rfind("-TLM ", 0), 0u);
    // The way back: marker and seconds become a kind and six fields, each padded to two digits, so
    // 2004 shows as "04".
    const filter::TimeBound b = filter::time_bound("-TLFSC " + std::to_string(local("02/29/04 13:14:15")));
    EXPECT_EQ(b.on, 1);
    EXPECT_EQ(b.kind, filter::kStatusChange);
    EXPECT_EQ(b.when, (filter::DateFields{"02", "29", "04", "13", "14", "15"}));
    // An unknown marker falls back to modification time.
    EXPECT_EQ(filter::time_bound("-XYZ 0").kind, filter::kModification);
}

TEST(BackupFilters, TheMenusOkWritesTheFiltersThatAreOn) {
    defs::BackupDefinition def = plain_definition();
    // A reference, so the checks after the write see the definition's changed switches.
    auto& s = def.switches;
    defs::onswitch(s, 89);
    defs::onswitch(s, 22);
    defs::changeswitchval(s, 43, "4096", 0);
    defs::changeswitchval(s, 6, "/data/b", 0);
    defs::changeswitchval(s, 111, "/etc/more.tpl", 0);
    // Each switch set above turns on one filter: 89 the locks, 22 the file systems, 43 the size, 6
    // the path range, 111 the template file. Switch 44 is not set, so the lower bound reads as 0.
    filter::State st = filter::read(def);
    EXPECT_EQ(st.time, 0);
    EXPECT_EQ(st.lock, 1);
    EXPECT_EQ(st.fsys, 1);
    EXPECT_EQ(st.size, 1);
    EXPECT_EQ(st.max, 4096);
    EXPECT_EQ(st.min, 0);
    EXPECT_EQ(st.range, 1);
    EXPECT_EQ(st.name, 1);

    // A first bound of access time; the lock dialog ended with both flags
    // off; the size's lower bound added; the range and the template file
    // turned off in the menu.
    st.time = 1;
    st.bounds[0] = {1, filter::kAccess, {"01", "02", "26", "00", "00", "00"}};
    st.read_lock = st.write_lock = 0;
    st.lock = 0;
    // The lower bound has its own flag beside the number, because 0 is also what an unset bound
    // reads as.
    st.min_on = 1;
    st.min = 10;
    // Only the flag is cleared here, and that alone has to take switch 6 with its path out of the
    // definition.
    st.range = 0;
    st.name = 0;
    filter::write(st, def);
    // The bound was given as midnight, which is also what a date without a time stands for.
    EXPECT_EQ(value(def, 5), "-TLA " + std::to_string(local("01/02/26")));
    // Only the first bound was set, so the switch beside it stays off.
    EXPECT_EQ(value(def, 1), "(off)");
    EXPECT_FALSE(defs::getswitch(s, 89));
    EXPECT_FALSE(defs::getswitch(s, 90));
    // A filter the menu left alone keeps its switch.
    EXPECT_TRUE(defs::getswitch(s, 22));
    EXPECT_EQ(value(def, 43), "4096");
    EXPECT_EQ(value(def, 44), "10");
    EXPECT_EQ(value(def, 6), "(off)");
    EXPECT_EQ(value(def, 111), "(off)");

    // What was written reads back as the same filters.
    const filter::State again = filter::read(def);
    EXPECT_EQ(again.bounds[0].when, st.bounds[0].when);
    EXPECT_EQ(again.bounds[0].kind, filter::kAccess);
    EXPECT_EQ(again.lock, 0);
    EXPECT_EQ(again.min, 10);
}

TEST(BackupFilters, AnIncrementalDefinitionShowsItsTimeFilterOn) {
    defs::BackupDefinition def = plain_definition();
    // The kind lives in the definition's record, not among its switches. Kind 2 alone turns the
    // time filter on, although neither a bound nor a switch was set.
    qor::defs::bdefrec::kind.set(def.record.data(), 2);
    const filter::State st = filter::read(def);
    EXPECT_EQ(st.time, 1);
    EXPECT_EQ(st.bounds[0].on, 0);
    EXPECT_EQ(st.kind, 2);
}
