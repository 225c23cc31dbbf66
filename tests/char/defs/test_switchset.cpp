/*
 * Checks the switch sets behind dump and restore definitions. A SwitchSet is a table of slots,
 * each with a code, an on flag, a maximum number of values and an entry number in the switch
 * catalogue. The generic accessors find a slot by its code; the typed ones translate a choice,
 * such as a tape format, into the codes and values that stand for it. Every test works on sets it
 * builds with builtin_dump_set or builtin_load_set. The last test follows each slot's catalogue
 * entry to a word and on to the engine's switch table, so slots, catalogues and engine must change
 * together.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "char/defs/switchset.h"
#include "char/defs/switchwords.h"
#include "common/catalog.h"
#include "common/paths.h"
#include "engine/switches.h"
#include "tests/fixture/child.h"
#include "tests/fixture/fixture.h"

using namespace qor::defs;
namespace sw = qor::sw;

namespace {

// The codes of the slots that are on, in slot order.
std::vector<int> on_codes(const SwitchSet& s) {
    std::vector<int> out;
    for (int i = 0; i < s.used; ++i)
        if (s.slots[static_cast<std::size_t>(i)].on) out.push_back(s.slots[static_cast<std::size_t>(i)].code);
    return out;
}

std::vector<std::string> values(const SwitchSet& s, int code) {
    std::vector<std::string> out;
    for (int i = 0; i < getnumswitchvals(s, code); ++i) {
        const std::string* v = getswitchval(s, code, i);
        out.push_back(v ? *v : "<none>");
    }
    return out;
}

}  // namespace

TEST(SwitchSet, BuiltInSetsHaveTheirSlots) {
    SwitchSet d = builtin_dump_set(), l = builtin_load_set();
    EXPECT_EQ(d.used, 86);
    EXPECT_EQ(l.used, 75);
    EXPECT_EQ(on_codes(d), (std::vector<int>{20, 122, 84}));
    EXPECT_EQ(on_codes(l), (std::vector<int>{132, 25, 100}));
    // The last three of the 75 slots have no room for values.
    for (int i = 72; i < 75; ++i) EXPECT_EQ(l.slots[static_cast<std::size_t>(i)].maximum, 0);
    EXPECT_EQ(d.slots[0].code, 130);
    EXPECT_EQ(d.slots[0].maximum, 32);
    EXPECT_EQ(l.slots[71].code, 200);
    // The restore set swaps the entries of its two host switches.
    const SwitchSlot* s76 = nullptr;
    // Looks the slot up by code, so the check does not depend on its position in the table.
    for (auto& s : l.slots)
        if (s.code == 76) s76 = &s;
    ASSERT_NE(s76, nullptr);
    EXPECT_EQ(s76->catalogue, 77);
}

TEST(SwitchSet, ValuesAreStoredUpToTheMaximum) {
    SwitchSet s = builtin_dump_set();
    // Index -1 appends after the values already there, and equal values are all kept.
    for (int i = 0; i < 3; ++i) changeswitchval(s, 75, "a", -1);  // a list
    EXPECT_EQ(values(s, 75), (std::vector<std::string>{"a", "a", "a"}));
    // An index past the room is dropped silently: the count stays 3 and the program goes on.
    changeswitchval(s, 75, "z", 40);  // beyond the list's room
    EXPECT_EQ(getnumswitchvals(s, 75), 3);
    // Storing at index 5 after three values raises the count to 6; indexes 3 and 4 exist but hold
    // nothing.
    changeswitchval(s, 75, "gap", 5);
    EXPECT_EQ(values(s, 75), (std::vector<std::string>{"a", "a", "a", "<none>", "<none>", "gap"}));
    changeswitchval(s, 75, "first", 0);  // changing the first value keeps the others
    EXPECT_EQ(values(s, 75), (std::vector<std::string>{"first", "a", "a", "<none>", "<none>", "gap"}));

    changeswitchval(s, 73, "one", -1);  // one value only
    // With room for one value, a second append is ignored and does not replace "one". Only an
    // explicit index 0 overwrites it.
    changeswitchval(s, 73, "two", -1);
    EXPECT_EQ(values(s, 73), (std::vector<std::string>{"one"}));
    changeswitchval(s, 73, "new", 0);
    EXPECT_EQ(values(s, 73), (std::vector<std::string>{"new"}));

    changeswitchval(s, 48, "x", 0);  // a flag: on, nothing stored
    EXPECT_EQ(getswitch(s, 48), 1);
    EXPECT_EQ(getnumswitchvals(s, 48), 0);

    // Turning a switch off also discards its values, so turning it on again would not bring them
    // back.
    offswitch(s, 75);
    EXPECT_EQ(getswitch(s, 75), 0);
    EXPECT_EQ(getnumswitchvals(s, 75), 0);
    EXPECT_EQ(getswitchval(s, 75, 0), nullptr);
    // Absent codes: the reading accessors answer, the changing ones end the program.
    EXPECT_EQ(getswitch(s, 199), 0);
    // -1 tells an absent code from one that is present without values, which gives 0.
    EXPECT_EQ(getnumswitchvals(s, 199), -1);
    EXPECT_EQ(getswitchval(s, 199, 0), nullptr);
    // The unary plus turns each lambda into a plain function pointer. The three closures have
    // different types, and the braced list needs a single one.
    for (auto call : {+[](SwitchSet& x) { onswitch(x, 199); }, +[](SwitchSet& x) { offswitch(x, 199); },
                      +[](SwitchSet& x) { changeswitchval(x, 199, "v", 0); }}) {
        // These calls end the process, which would take the test run with it, so each runs in a
        // child whose output and exit status are compared.
        auto r = qortest::in_child([&] { call(s); });
        EXPECT_EQ(r.out, "Bad code value passed, switchnum=199\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST(SwitchSet, ACopyHasItsOwnValues) {
    SwitchSet a = builtin_dump_set();
    changeswitchval(a, 71, "/idx", 0);
    changeswitchval(a, 65, "/dev/tty1", -1);
    // The copy must share no storage with its source. Afterwards a loses one value and has another
    // replaced, then b is cleared, and each time the other set must be unaffected.
    SwitchSet b = a;
    offswitch(a, 71);
    changeswitchval(a, 65, "/dev/tty9", 0);
    EXPECT_EQ(values(b, 71), (std::vector<std::string>{"/idx"}));
    EXPECT_EQ(values(b, 65), (std::vector<std::string>{"/dev/tty1"}));
    offallswitches(b);
    EXPECT_TRUE(on_codes(b).empty());
    EXPECT_EQ(values(a, 65), (std::vector<std::string>{"/dev/tty9"}));
}

TEST(SwitchSet, TypedAccessorsSetExactlyTheirCodes) {
    constexpr int native = code::native, tar = code::tar;
    // One round trip through a typed accessor: put makes the choice, on lists the codes it must
    // leave on, and get reads the choice back. std::function lets the table mix lambdas with named
    // getters such as getdmpfrmt.
    struct Case {
        const char* what;
        std::function<void(SwitchSet&)> put;
        std::vector<int> on;                 // codes on afterwards (of the start set without its defaults)
        std::function<int(const SwitchSet&)> get;
        // The compression getters pack two results into one number, the code times 10 plus d. 2071
        // is code 207 with d set to 1, while 219 is code 21 with d still at its starting 9, so for
        // tar d is not written at all.
        int expect;
    } cases[] = {
        {"format tar", [](SwitchSet& s) { putdumpformat(s, 8); }, {8}, getdmpfrmt, 8},
        {"format cpio", [](SwitchSet& s) { putdumpformat(s, 9); }, {9}, getdumpformatlabel, 156},
        {"format cpioc", [](SwitchSet& s) { putdumpformat(s, 12); }, {12}, getdumpformatlabel, 157},
        {"format cpiob", [](SwitchSet& s) { putdumpformat(s, 107); }, {107}, getdumpformatlabel, 288},
        {"format 10", [](SwitchSet& s) { putdumpformat(s, 10); }, {10}, getdumpformatlabel, 28},
        {"format raw", [](SwitchSet& s) { putdumpformat(s, 106); }, {106}, getdumpformatlabel, 615},
        {"format fifo", [](SwitchSet& s) { putdumpformat(s, 126); }, {126}, getdumpformatlabel, 616},
        {"format native over tar",
         [](SwitchSet& s) {
             // Only one format may be on at a time: choosing 85 has to turn 8 off again.
             putdumpformat(s, 8);
             putdumpformat(s, 85);
         },
         {85}, getdumpformatlabel, 28},
        {"no format", [](SwitchSet&) {}, {}, getdmpfrmt, 85},
        {"compress dynamic", [](SwitchSet& s) { dmpputcomptype(s, native, 100, 0); }, {100},
         [](const SwitchSet& s) { int d = 9; return dmpcomptype(s, native, d) * 10 + d; }, 1000},
        {"compress high", [](SwitchSet& s) { dmpputcomptype(s, native, 99, 0); }, {99},
         [](const SwitchSet& s) { int d = 9; return dmpcomptype(s, native, d) * 10 + d; }, 990},
        {"compress none", [](SwitchSet& s) { dmpputcomptype(s, 106, 21, 0); }, {21},
         [](const SwitchSet& s) { int d = 9; return dmpcomptype(s, 106, d) * 10 + d; }, 210},
        {"attribute high dynamic", [](SwitchSet& s) { dmpputcomptype(s, native, 207, 1); }, {207},
         [](const SwitchSet& s) { int d = 9; return dmpcomptype(s, native, d) * 10 + d; }, 2071},
        {"attribute medium", [](SwitchSet& s) { dmpputcomptype(s, 126, 208, 0); }, {208},
         [](const SwitchSet& s) { int d = 9; return dmpcomptype(s, 126, d) * 10 + d; }, 2080},
        {"attribute low dynamic", [](SwitchSet& s) { dmpputcomptype(s, native, 209, 1); }, {209},
         [](const SwitchSet& s) { int d = 9; return dmpcomptype(s, native, d) * 10 + d; }, 2091},
        {"compress for tar sets nothing", [](SwitchSet& s) { dmpputcomptype(s, tar, 99, 0); }, {},
         [](const SwitchSet& s) { int d = 9; return dmpcomptype(s, tar, d) * 10 + d; }, 219},
        {"compression default", [](SwitchSet&) {}, {},
         [](const SwitchSet& s) { int d = 9; return dmpcomptype(s, native, d) * 10 + d; }, 2070},
        {"overwrite unprotected", [](SwitchSet& s) { dmpputoverwriteaction(s, 0, 79); }, {79},
         [](const SwitchSet& s) { return dmpoverwriteaction(s, 0); }, 79},
        {"overwrite delete", [](SwitchSet& s) { dmpputoverwriteaction(s, 1, 40); }, {40},
         [](const SwitchSet& s) { return dmpoverwriteaction(s, 1); }, 40},
        {"overwrite protected", [](SwitchSet& s) { dmpputoverwriteaction(s, 1, 54); }, {54},
         [](const SwitchSet& s) { return dmpoverwriteaction(s, 1); }, 54},
        {"overwrite 79 on protected", [](SwitchSet& s) { dmpputoverwriteaction(s, 1, 79); }, {},
         [](const SwitchSet& s) { return dmpoverwriteaction(s, 1); }, -1},
        {"overwrite none",
         [](SwitchSet& s) {
             // -1 stands for no action, so the second call must turn off the 54 that the first one
             // set.
             dmpputoverwriteaction(s, 1, 54);
             dmpputoverwriteaction(s, 1, -1);
         },
         {}, [](const SwitchSet& s) { return dmpoverwriteaction(s, 1); }, -1},
        {"links resolve", [](SwitchSet& s) { putdmplinkaction(s, 56, native); }, {56},
         [](const SwitchSet& s) { return getdmplinkaction(s, native); }, 56},
        {"links hard to soft", [](SwitchSet& s) { putdmplinkaction(s, 41, 9); }, {41},
         [](const SwitchSet& s) { return getdmplinkaction(s, 9); }, 41},
        {"links soft to hard on tar", [](SwitchSet& s) { putdmplinkaction(s, 98, tar); }, {98},
         [](const SwitchSet& s) { return getdmplinkaction(s, tar); }, 98},
        {"links soft to hard on cpio", [](SwitchSet& s) { putdmplinkaction(s, 98, 9); }, {},
         [](const SwitchSet& s) { return getdmplinkaction(s, 9); }, -1},
        {"volume crossing protected", [](SwitchSet& s) { dmpputvolcrossaction(s, 1, 51); }, {},
         [](const SwitchSet& s) { return dmpvolcrossaction(s, 1); }, -1},
        {"volume crossing unprotected", [](SwitchSet& s) { dmpputvolcrossaction(s, 0, 51); }, {51},
         [](const SwitchSet& s) { return dmpvolcrossaction(s, 0); }, 51},
        {"hard errors skip", [](SwitchSet& s) { dmpputharderraction(s, 1); }, {92}, dmpgetharderraction, 1},
        {"hard errors quit", [](SwitchSet& s) { dmpputharderraction(s, 2); }, {92}, dmpgetharderraction, 2},
        {"missing device ask", [](SwitchSet& s) { dmpputnohard(s, 1); }, {57}, dmpgetnohard, 1},
        {"missing device quit", [](SwitchSet& s) { dmpputnohard(s, 2); }, {57}, dmpgetnohard, 2},
        {"retention", [](SwitchSet& s) { dmpputretention(s, 14); }, {37},
         [](const SwitchSet& s) { return dmpgetretention(s, 5); }, 14},
        {"retention 0", [](SwitchSet& s) { dmpputretention(s, 0); }, {},
         [](const SwitchSet& s) { return dmpgetretention(s, 5); }, 5},
        {"pool", [](SwitchSet& s) { putvolpool(s, 12); }, {129}, getvolpool, 12},
        {"no pool", [](SwitchSet& s) { putvolpool(s, 0); }, {}, getvolpool, -1},
        {"slot", [](SwitchSet& s) { dmpputcartridge(s, "4"); }, {119}, dmpgetcartridge, 4},
        {"express slot", [](SwitchSet& s) { dmpputcartridge(s, "e 3"); }, {119}, dmpgetcartridge, -3},
        {"no slot", [](SwitchSet&) {}, {}, dmpgetcartridge, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        SwitchSet s = builtin_dump_set();
        // The built-in dump set starts with 20, 122 and 84 on; clearing them leaves only what put
        // turns on.
        offallswitches(s);
        // A choice that does not apply must leave the set untouched. Compression for tar, 79 on a
        // protected overwrite, 98 with format 9, 51 on a protected volume, a retention of 0 and a
        // pool of 0 all end with no code on.
        c.put(s);
        EXPECT_EQ(on_codes(s), c.on);
        // With nothing set, the getters fall back: format 85, compression 207 without dynamic, the
        // caller's 5 for retention, -1 for the pool and 1 for the slot. An express slot reads back
        // negative, "e 3" as -3.
        EXPECT_EQ(c.get(s), c.expect);
    }
    SwitchSet s = builtin_dump_set();
    // The dynamic choice has no code of its own; it is kept as a text value of the compression
    // code.
    dmpputcomptype(s, native, 208, 1);
    EXPECT_EQ(values(s, 208), (std::vector<std::string>{"with dynamic"}));
    // Skip and quit share code 92, so only the stored word tells them apart. Reading the on flag
    // alone is not enough.
    dmpputharderraction(s, 1);
    EXPECT_EQ(values(s, 92), (std::vector<std::string>{"skip"}));
    std::string text;
    // An empty identifier is refused and nothing is stored, so the read after it fails too.
    EXPECT_EQ(dmpputidentifier(s, ""), -1);
    EXPECT_EQ(dmpgetidentifier(s, text), -1);
    EXPECT_EQ(dmpputidentifier(s, "WEEKLY"), 1);
    EXPECT_EQ(dmpgetidentifier(s, text), 1);
    EXPECT_EQ(text, "WEEKLY");
    // Encryption depends on the format: for tar the call is refused and 202 stays off.
    EXPECT_EQ(dmpputencrypt(s, tar, "DES key"), -1);
    EXPECT_EQ(getswitch(s, 202), 0);
    EXPECT_EQ(dmpputencrypt(s, 126, "DES key"), 1);
    // The read checks the format as well: 202 is on by now, but asking for tar still gives -1.
    EXPECT_EQ(dmpgetencrypt(s, tar, text), -1);
    EXPECT_EQ(dmpgetencrypt(s, 126, text), 1);
    EXPECT_EQ(text, "DES key");
}

// The engine words of the command-line tables of the two launchers, by
// switch code: a switch word of the catalogue must be one of the engine's
// names for the same switch.
TEST(SwitchCatalogue, InstalledWordsAreTheEnginesSwitches) {
    // Codes that choose between settings of one switch share a word, as 8, 9, 12 and 107 do with
    // tapeformat. Each word here must be known to the engine, because its entry is dereferenced
    // below without a check. Codes left out of the map are not compared.
    const std::map<int, const char*> dump_words = {
        {0, "filerange"},   {6, "filerange"},     {8, "tapeformat"},   {9, "tapeformat"},  {12, "tapeformat"},
        {107, "tapeformat"}, {20, "quiet"},       {21, "compress"},    {99, "compress"},   {100, "compress"},
        {22, "filesys"},    {23, "filesys"},      {108, "filesys"},    {24, "updatetla"},  {29, "remotehost"},
        {37, "expire"},     {39, "promptdelay"},  {40, "deldiskfile"}, {41, "links"},      {56, "links"},
        {98, "links"},      {43, "filesize"},     {44, "filesize"},    {47, "pipename"},   {48, "report"},
        {76, "report"},     {81, "report"},       {49, "flat"},        {53, "anyuser"},    {54, "overwrite"},
        {57, "on"},         {92, "on"},           {65, "omessagedev"}, {66, "umessagedev"}, {86, "omessageuser"},
        {87, "umessageuser"}, {67, "mailsummary"}, {68, "maildetail"}, {71, "index"},      {78, "pretend"},
        {79, "scratch"},    {82, "noacl"},        {84, "background"},  {89, "skipfile"},   {90, "skipfile"},
        {106, "raw"},       {124, "sparse"},      {126, "fifo"},       {200, "append"},    {201, "identifier"},
        {202, "encrypt"},   {203, "delete"},      {204, "delete"},     {205, "index"},     {211, "parallel"},
    };
    // The restore set needs a map of its own because the same number can mean another switch: 37
    // is expire for a dump but pipename for a restore, and 48 is report there but scope here.
    const std::map<int, const char*> load_words = {
        {0, "filerange"},    {6, "filerange"},     {9, "tapeformat"},   {10, "tapeformat"},  {13, "tapeformat"},
        {109, "tapeformat"}, {15, "updatetlm"},    {16, "report"},      {97, "report"},      {106, "report"},
        {25, "quiet"},       {35, "links"},        {36, "links"},       {37, "pipename"},    {38, "flat"},
        {40, "confirm"},     {41, "collision"},    {81, "collision"},   {204, "collision"},  {205, "collision"},
        {48, "scope"},       {60, "scope"},        {51, "endpoints"},   {52, "tapeerrors"},  {53, "statsonly"},
        {54, "noleot"},      {59, "anyuser"},      {70, "omessagedev"}, {71, "umessagedev"}, {101, "omessageuser"},
        {102, "umessageuser"}, {72, "mailsummary"}, {73, "maildetail"}, {76, "remotedevice"}, {77, "remotehost"},
        {80, "promptdelay"}, {82, "byterange"},    {86, "byterange"},   {83, "filesize"},    {84, "filesize"},
        {87, "index"},       {90, "directory"},    {95, "pretend"},     {98, "noacl"},       {100, "background"},
        {127, "shiftcase"},  {128, "shiftcase"},   {200, "encrypt"},    {201, "index"},      {202, "identifier"},
    };
    qortest::InstallDir inst;
    // words refers to one of the maps above, which therefore have to outlive the table; the set is
    // held by value.
    struct Side {
        const char* file;
        sw::Build build;
        SwitchSet set;
        const std::map<int, const char*>& words;
    } sides[] = {{"dmp_switch", sw::Build::dump, builtin_dump_set(), dump_words},
                 {"ld_switch", sw::Build::restore, builtin_load_set(), load_words}};
    for (auto& side : sides) {
        SCOPED_TRACE(side.file);
        EXPECT_TRUE(switch_catalogue_faults(side.build).empty());
        auto cat = msggetmessages(3, (inst / side.file).c_str());
        auto table = sw::switch_table(side.build);
        std::map<int, int> uses;
        // Counts how many slots point at each catalogue entry, over all used slots, for the code
        // check further down.
        for (int i = 0; i < side.set.used; ++i) ++uses[side.set.slots[static_cast<std::size_t>(i)].catalogue];
        int checked = 0;
        for (int i = 0; i < side.set.used; ++i) {
            const SwitchSlot& s = side.set.slots[static_cast<std::size_t>(i)];
            auto want = side.words.find(s.code);
            // Entry 0 is taken as real only for the slot with code 0; any other slot holding 0 is
            // passed over, as are codes without an expected word.
            if (want == side.words.end() || (s.catalogue == 0 && s.code != 0)) continue;
            SCOPED_TRACE(s.code);
            // Starts at a value no slot is expected to have, so a code that was never filled in
            // fails the comparison.
            int code = -1;
            std::string word = msgretrieveswitch(cat.get(), s.catalogue, &code);
            const sw::SwitchEntry* got = sw::cmd_search(table, word);
            ASSERT_NE(got, nullptr) << word;
            // Comparing handlers rather than spellings lets the catalogue use another of the
            // engine's names for the same switch.
            EXPECT_EQ(got->handler, sw::cmd_search(table, want->second)->handler) << word;
            // An entry shared by several slots can name only one code, so the code is compared
            // only where a single slot uses the entry.
            if (uses[s.catalogue] == 1) {
                EXPECT_EQ(code, s.code);
            }
            ++checked;
        }
        // Keeps the loop from passing by skipping nearly everything: more than 40 slots must
        // really have been compared on each side.
        EXPECT_GT(checked, 40);
    }
    // The changer words the launchers take from the catalogues.
    auto d = msggetmessages(3, (inst / "dmp_switch").c_str());
    auto l = msggetmessages(3, (inst / "ld_switch").c_str());
    // Only the word matters here, so no place for the code is passed.
    EXPECT_FALSE(msgretrieveswitch(d.get(), kDumpChangerSlotEntry, nullptr).empty());
    EXPECT_FALSE(msgretrieveswitch(d.get(), kDumpChangerDriveEntry, nullptr).empty());
    EXPECT_FALSE(msgretrieveswitch(l.get(), kLoadChangerDriveEntry, nullptr).empty());
}
