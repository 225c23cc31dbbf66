// The option summary of the backup definition editor: the headings of the
// groups, what each kind of switch value shows, and what it leaves out.
#include <gtest/gtest.h>

#include <ctime>

#include "char/defs/privilege.h"
#include "char/ui/backup/backupdefs.h"
#include "common/catalog.h"

namespace {

namespace defs = qor::defs;
namespace sw = qor::defs::code;

std::string centred(const std::string& text) { return std::string((80 - text.size()) / 2, ' ') + text; }

std::int32_t local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<std::int32_t>(std::mktime(&tm));
}

TEST(DefinitionSummary, GroupsValuesAndWhatItHides) {
    static const auto catalogue = msggetmessages(1, (std::string(QOR_STAGE_DIR) + "/qor_msg").c_str());
    ASSERT_TRUE(catalogue);
    kvlmessages = catalogue.get();
    defs::set_date_order(1);
    defs::BackupDefinition def;  // no connection: no record names are read
    def.switches = defs::builtin_dump_set();
    def.include = "/home /etc";
    auto& s = def.switches;
    defs::changeswitchval(s, sw::list_file, "out.lst", 0);
    defs::changeswitchval(s, sw::volume_pool, "12", 0);
    defs::changeswitchval(s, sw::cartridge, "3", 0);
    defs::changeswitchval(s, 75, "*VOL001", 0);
    defs::changeswitchval(s, 75, "*VOL002", -1);
    defs::onswitch(s, sw::compress_high);
    defs::changeswitchval(s, sw::encrypt, "aes1secretkey", 0);
    defs::changeswitchval(s, 5, "-TLM " + std::to_string(local_time(2026, 1, 2, 3, 4, 5)), 0);
    // On, but of no group: the main settings the labels show.
    defs::changeswitchval(s, sw::start_directory, "/data", 0);
    defs::onswitch(s, sw::quiet);
    const std::vector<std::string> expected = {
        "Include: /home /etc",
        centred("Reports"),
        "List file, out.lst",
        centred("Output"),
        "Volume pool, 12",  // the pool's name when its record is read
        "Premounted volumes, VOL001, VOL002",
        "High compression",
        "Encryption, aes1",
        centred("File selection"),
        "Files changed before, -TLM 01/02/26  03:04:05",
    };
    EXPECT_EQ(qor::ui::kvlBuildDumpBuildOptions(def), expected);

    // Without a pool the changer slot is listed.
    defs::offswitch(s, sw::volume_pool);
    const auto lines = qor::ui::kvlBuildDumpBuildOptions(def);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Changer slot, 3"), lines.end());
}

}  // namespace
