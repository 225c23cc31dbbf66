// The output destination screen and the premount list editor on a real
// terminal, and the premount list's storage as switch values: what the
// screens choose is what the stored definition holds.
// qor-test-class: slow
#include <gtest/gtest.h>

#include <map>

#include "char/defs/reclayouts.h"
#include "char/defs/switchset.h"
#include "char/ui/backup/outfile.h"
#include "db/records_search.h"
#include "tests/char/ui/uirun.h"

namespace {

using uitest::Db;
using uitest::Menu;
using uitest::dismiss_box;
using uitest::save_editor_as;
namespace bd = qor::defs::bdefrec;
namespace dev = qor::db::rec::device;

std::vector<std::vector<std::uint8_t>> definitions(Db& c) {
    return c.all(bd::kType, bd::kVersion, bd::kNameIndex, bd::kSize);
}

std::int32_t device_id(Db& c, const std::string& name) {
    for (const auto& d : c.all(dev::kType, dev::kVersion, dev::kNameIndex, dev::kSize))
        if (dev::name.str(d.data()) == name) return dev::device_id.get(d.data());
    return -1;
}

// A pool record for the devices of `type`; its id as the server gave it.
std::int32_t add_pool(const qortest::InstallDir& inst, const std::string& name, std::int32_t type) {
    namespace pool = qor::db::rec::pool;
    Db c(inst);
    std::vector<std::uint8_t> p(pool::kSize, 0);
    pool::pool_id.set(p.data(), -1);
    pool::name.set(p.data(), name);
    pool::media_type.set(p.data(), type);
    EXPECT_EQ(kvldb_write_record(c.sock, pool::kType, pool::kVersion, p.data(), static_cast<int>(p.size())), 0);
    for (const auto& r : c.all(pool::kType, pool::kVersion, pool::kNameIndex, pool::kSize))
        if (pool::name.str(r.data()) == name) return pool::pool_id.get(r.data());
    return -1;
}

void open_new_definition(Menu& m) {
    ASSERT_TRUE(m.shows("Version 03.00.0004")) << m.t().screen();
    m.t().type("b");
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
    m.t().type("fn");
    ASSERT_TRUE(m.shows("Start directory:")) << m.t().screen();
}

void open_destination(Menu& m) {
    m.t().type("eo");
    ASSERT_TRUE(m.shows("-Output destination-")) << m.t().screen();
}



// Switch 75 read and written back: a missing device's value is dropped, a
// volume value keeps its name without the asterisk, a device its name.
TEST(Premount, StoredValuesReadBackAsLines) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::add_device(db.inst, "tape3", dev::kDds);
    Db c(db.inst);
    const std::int32_t tape = device_id(c, "tape3");
    ASSERT_GT(tape, 0);
    qor::defs::SwitchSet s = qor::defs::builtin_dump_set();
    for (const std::string& v : {std::to_string(tape), std::string("*TAPE07"), std::string("99")})
        qor::defs::changeswitchval(s, qor::ui::kPremountSwitch, v, -1);
    const qor::ui::PremountList list = qor::ui::premount_from_switch(c.sock, s, qor::ui::kPremountSwitch);
    ASSERT_EQ(list.count, 2);
    EXPECT_EQ(list.lines[0].device, tape);
    EXPECT_EQ(list.lines[0].volume, "tape3");
    EXPECT_EQ(list.lines[1].device, qor::ui::kVolumeLine);
    EXPECT_EQ(list.lines[1].volume, "TAPE07");
    qor::ui::premount_to_switch(s, qor::ui::kPremountSwitch, list);
    ASSERT_EQ(qor::defs::getnumswitchvals(s, qor::ui::kPremountSwitch), 2);
    EXPECT_EQ(*qor::defs::getswitchval(s, qor::ui::kPremountSwitch, 0), std::to_string(tape));
    EXPECT_EQ(*qor::defs::getswitchval(s, qor::ui::kPremountSwitch, 1), "*TAPE07");
}

// A file on a host: both are needed; what is typed is stored as the
// definition's device path and host.  Choosing a floppy whose record holds
// no sizes shows its type's defaults, which OK stores because they differ
// from the record's.
TEST(OutputDestination, FileOrDeviceWithItsSizes) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_new_definition(m);
    open_destination(m);
    // No device is defined: the typed file, with this host filled in.
    EXPECT_TRUE(m.shows("Output file:")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Buffer size:"), std::string::npos) << m.t().screen();
    m.t().keys({"Enter"});
    dismiss_box(m, "An output file needs a host and a path.");
    m.t().keys({"Tab", "Tab"});  // pool, device, host
    m.t().type(uitest::this_host());
    m.t().keys({"Tab"});
    m.t().type("/backups/out.qor");
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Output destination-")) << m.t().screen();
    EXPECT_TRUE(m.shows("/backups/out.qor")) << m.t().screen();
    save_editor_as(m, "tofile");
    {
        Db c(db.inst);
        const auto recs = definitions(c);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(bd::device_id.get(recs[0].data()), qor::db::rec::job::kDiskFile);
        EXPECT_EQ(bd::device_name.str(recs[0].data()), "/backups/out.qor");
        EXPECT_EQ(bd::device_host.str(recs[0].data()), uitest::this_host());
    }
    m.t().type("fq");
    ASSERT_TRUE(m.shows("Backup definitions")) << m.t().screen();
    uitest::add_device(db.inst, "floppy0", dev::kFloppy);
    m.t().type("fo");
    open_destination(m);
    m.t().keys({"Tab"});
    m.t().type("f");  // floppy0
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.shows("Buffer size:")) << m.t().screen();
    EXPECT_TRUE(m.shows("10240")) << m.t().screen();
    EXPECT_TRUE(m.shows("512")) << m.t().screen();
    EXPECT_EQ(m.t().screen().find("Output file:"), std::string::npos) << m.t().screen();
    m.t().keys({"Enter"});
    ASSERT_TRUE(m.gone("-Output destination-")) << m.t().screen();
    EXPECT_TRUE(m.shows("Device:           floppy0")) << m.t().screen();
    m.t().type("fs");
    ASSERT_TRUE(m.shows("-Save the definition-")) << m.t().screen();
    m.t().keys({"Enter"});
    dismiss_box(m, "Save the changes to the definition tofile?");
    Db c(db.inst);
    const auto recs = definitions(c);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(bd::device_id.get(recs[0].data()), device_id(c, "floppy0"));
    auto values = c.backup_switches();
    EXPECT_EQ(values[34], std::vector<std::string>{"10240"});
    EXPECT_EQ(values[35], std::vector<std::string>{"512"});
}

// The premount editor beside a file destination offers typed volumes: a
// volume line needs its name, only the last used line can be freed, and
// what OK hands back the destination's OK stores as switch 75.
TEST(Premount, EditorLinesStoredInOrder) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    Menu m(db.inst);
    open_new_definition(m);
    open_destination(m);
    m.t().keys({"Tab", "Tab"});
    m.t().type(uitest::this_host());
    m.t().keys({"Tab"});
    m.t().type("/backups/out.qor");
    m.t().keys({"C-p"});
    ASSERT_TRUE(m.shows("-Premounted volumes-")) << m.t().screen();
    m.t().type("(");  // line 2: a typed volume
    m.t().keys({"Enter", "Tab"});
    m.t().type("TAPE07");
    m.t().keys({"Tab"});
    m.t().type("(");  // line 3, its name still missing
    m.t().keys({"Enter"});
    m.t().keys({"C-o"});
    dismiss_box(m, "Every volume line needs the name of its volume.");
    m.t().keys({"Up", "Up"});  // back to line 2's choice: it cannot be freed
    m.t().type("x");
    m.t().keys({"Up", "Enter"});
    dismiss_box(m, "Only the last line in use can be freed.");
    m.t().keys({"Down", "Down", "Down"});
    m.t().type("TAPE08");
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Premounted volumes-")) << m.t().screen();
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Output destination-")) << m.t().screen();
    EXPECT_TRUE(m.shows("TAPE07, TAPE08")) << m.t().screen();
    save_editor_as(m, "premounted");
    Db c(db.inst);
    auto values = c.backup_switches();
    EXPECT_EQ(values[75], (std::vector<std::string>{"*TAPE07", "*TAPE08"}));
    EXPECT_EQ(values.count(211), 0u);  // no parallel run without a device
}

// A volume pool takes only a device of its own type and never an archive
// format; each refusal puts the choice back as it was, and what OK stores
// is the pool with its device.
TEST(OutputDestination, APoolRefusesOtherDeviceTypesAndArchiveFormats) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    uitest::add_device(db.inst, "dds0", dev::kDds);
    uitest::add_device(db.inst, "reel0", dev::kReel);
    const std::int32_t daily = add_pool(db.inst, "daily", dev::kDds);
    ASSERT_GT(daily, 0);
    Menu m(db.inst);
    open_new_definition(m);
    open_destination(m);
    const std::string no_fit = "The volume pool does not fit this output format or device.";
    auto choose = [&](const std::string& first) {
        m.t().type(first);
        m.t().keys({"Enter"});
    };
    m.t().keys({"Tab"});
    choose("r");  // reel0
    m.t().keys({"Up"});
    choose("d");  // daily, for dds devices
    dismiss_box(m, no_fit);
    EXPECT_TRUE(m.shows("(none)")) << m.t().screen();
    m.t().keys({"Down"});
    choose("d");  // dds0
    m.t().keys({"Tab"});
    choose("c");  // cpio
    m.t().keys({"Up", "Up"});
    choose("d");
    dismiss_box(m, no_fit);
    m.t().keys({"Down", "Down"});
    choose("N");
    m.t().keys({"Up", "Up"});
    choose("d");
    ASSERT_TRUE(m.shows("daily")) << m.t().screen();
    m.t().keys({"Down", "Down"});
    choose("c");
    dismiss_box(m, no_fit);
    EXPECT_TRUE(m.shows("Native")) << m.t().screen();
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Output destination-")) << m.t().screen();
    save_editor_as(m, "pooled");
    Db c(db.inst);
    const auto recs = definitions(c);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(bd::device_id.get(recs[0].data()), device_id(c, "dds0"));
    EXPECT_EQ(bd::pool_id.get(recs[0].data()), daily);
    auto values = c.backup_switches();
    EXPECT_EQ(values[129], std::vector<std::string>{std::to_string(daily)});
    EXPECT_EQ(values.count(9), 0u);  // cpio never reached the definition
}

// A changer's cartridge slot must be one the changer has: 0 and one past
// its slots are refused, and OK stores the slot chosen.
TEST(OutputDestination, ACartridgeSlotWithinTheChanger) {
    dbtest::InServiceDb db;
    ASSERT_TRUE(db.ok);
    {
        Db c(db.inst);
        std::vector<std::uint8_t> d(dev::kSize, 0);
        dev::type.set(d.data(), dev::kDds);
        dev::name.set(d.data(), "stacker0");
        dev::host.set(d.data(), uitest::this_host());
        dev::changer_kind.set(d.data(), dev::kSlotChanger);
        dev::slots.set(d.data(), 4);
        ASSERT_EQ(kvldb_write_record(c.sock, dev::kType, dev::kVersion, d.data(), static_cast<int>(d.size())), 0);
    }
    Menu m(db.inst);
    open_new_definition(m);  // with the one device
    open_destination(m);
    ASSERT_TRUE(m.shows("Cartridge")) << m.t().screen();
    m.t().keys({"Tab", "Tab", "BSpace"});  // device, cartridge: its "1" gone
    const std::string refused = "Give a slot number from 1 to 4.";
    for (const char* slot : {"0", "5"}) {
        m.t().type(slot);
        m.t().keys({"C-o"});
        dismiss_box(m, refused);
        m.t().keys({"Right", "BSpace"});  // back to the start, the digit gone
    }
    m.t().type("3");
    m.t().keys({"C-o"});
    ASSERT_TRUE(m.gone("-Output destination-")) << m.t().screen();
    save_editor_as(m, "stacked");
    Db c(db.inst);
    EXPECT_EQ(c.backup_switches()[119], std::vector<std::string>{"3"});
}

}  // namespace
