/*
 * Holds the record layouts to fixed numbers, so that a changed field cannot silently shift data
 * that programs read by offset. Layouts are looked up by record type and version and compared
 * first with literal sizes and offsets, then with the constants declared for programs. The last
 * test goes over the whole table for rules that span records: unique numbers, ordered fields and
 * bounded index keys. It also checks the sizes of the rows built for the dictionary and the first
 * admin record.
 */
#include "db/records.h"
#include "db/records_fields.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <string_view>

using namespace qor::db;

TEST(RecordLayouts, SizesAndOffsetsOfTheKnownRecords) {
    struct Case {
        int rectype, version, length;
        int field, offset;  // a field whose place callers rely on
    };
    // Each row gives type, version, total length, field index and byte offset, with fields counted
    // from 0. Row {6, 2, 110, 4, 44} says that version 2 of type 6 is 110 bytes long and its field
    // 4 starts at byte 44. A type and version may come back in several rows to pin more than one
    // field.
    const Case cases[] = {
        {6, 1, 326, 17, 68},    {6, 2, 110, 4, 44},     {6, 2, 110, 1, 4},     {21, 1, 73, 9, 41},
        {24, 1, 34, 7, 28},     {26, 0, 8, 1, 4},       {28, 0, 12, 2, 8},     {30, 1, 1826, 33, 160},
        {30, 1, 1826, 37, 1282}, {41, 0, 268, 3, 12},   {44, 0, 116, 10, 109}, {47, 1, 106, 13, 52},
        {53, 1, 12, 2, 8},      {56, 0, 416, 14, 224},  {61, 0, 42, 2, 8},     {67, 1, 1036, 3, 12},
        {8, 0, 1194, 10, 40},   {8, 0, 1194, 14, 1160}, {8, 2, 116, 6, 52},    {8, 2, 116, 7, 84},
        {10, 0, 88, 2, 8},      {12, 0, 88, 2, 8},      {14, 0, 268, 3, 12},   {37, 0, 88, 2, 8},
        {39, 0, 88, 2, 8},      {30, 2, 1206, 21, 84},  {30, 2, 1206, 23, 148}, {30, 2, 1206, 24, 1172},
        {30, 3, 708, 25, 100},  {30, 3, 708, 27, 164},  {57, 0, 12, 2, 8},     {59, 0, 12, 2, 8},
        {47, 1, 106, 16, 97},
    };
    for (const auto& c : cases) {
        const RecordLayout* r = find_layout(c.rectype, c.version);
        // A missing layout ends the test here, before the pointer is used; the checks after it
        // only record a failure and let the other rows run.
        ASSERT_NE(r, nullptr) << c.rectype;
        EXPECT_EQ(r->length(), c.length) << c.rectype << "/" << c.version;
        EXPECT_EQ(r->offset(c.field), c.offset) << c.rectype << "/" << c.version;
    }
    // Type 6 has a version 2 in the rows above, yet 1 is the answer, so the result must not be
    // taken for the highest version number that find_layout accepts.
    EXPECT_EQ(latest_version(6), 1);
    // An unknown type gives -1, since 0 is a real version number for several types.
    EXPECT_EQ(latest_version(999), -1);
}

// The offsets the programs use are those of the dictionary's table.
TEST(RecordLayouts, DeclaredFieldsSitWhereTheTableHasThem) {
    namespace R = qor::db::rec;
    struct Case {
        int rectype, version;
        std::string_view field;  // its name in the table (the first of that name)
        std::size_t offset, width;
    };
    // Offsets come from the declared constants, so a moved constant fails just like a changed
    // table. Number fields are expected to be 4 bytes wide, while text fields bring their own
    // declared width. Device has two versions with separate declarations, the short one under
    // list, and the same field name may sit at a different offset in each.
    const Case cases[] = {
        {R::job::kType, R::job::kVersion, "job id", R::job::job_id.off, 4},
        {R::job::kType, R::job::kVersion, "device id", R::job::device_id.off, 4},
        {R::job::kType, R::job::kVersion, "first tape file", R::job::first_tape_file.off, 4},
        {R::job::kType, R::job::kVersion, "originating run id", R::job::origin_run_id.off, 4},
        {R::job::kType, R::job::kVersion, "job state", R::job::state.off, 4},
        {R::job::kType, R::job::kVersion, "run counter", R::job::kCounters, 4},
        {R::job::kType, R::job::kVersion, "pool id", R::job::pool_id.off, 4},
        {R::job::kType, R::job::kVersion, "job kind", R::job::kind.off, 4},
        {R::job::kType, R::job::kVersion, "expiry time", R::job::expiry.off, 4},
        {R::job::kType, R::job::kVersion, "user name", R::job::user.off, R::job::user.width},
        {R::job::kType, R::job::kVersion, "device name", R::job::device_name.off, R::job::device_name.width},
        {R::job::kType, R::job::kVersion, "host", R::job::host.off, R::job::host.width},
        {R::job::kType, R::job::kVersion, "request text", R::job::request_text.off, R::job::request_text.width},
        {R::jobswitch::kType, R::jobswitch::kVersion, "switch code", R::jobswitch::code.off, 4},
        {R::jobswitch::kType, R::jobswitch::kVersion, "job id", R::jobswitch::job_id.off, 4},
        {R::jobswitch::kType, R::jobswitch::kVersion, "value", R::jobswitch::value.off, R::jobswitch::value.width},
        {R::pool::kType, R::pool::kVersion, "pool flag", R::pool::used_allowed.off, 4},
        {R::pool::kType, R::pool::kVersion, "media type", R::pool::media_type.off, 4},
        {R::pool::kType, R::pool::kVersion, "maximum uses", R::pool::max_uses.off, 4},
        {R::pool::kType, R::pool::kVersion, "pool name", R::pool::name.off, R::pool::name.width},
        {R::pool::kType, R::pool::kVersion, "volume text", R::pool::text.off, R::pool::text.width},
        {R::pool::kType, R::pool::kVersion, "name prefix", R::pool::prefix.off, R::pool::prefix.width},
        {R::vol::kType, R::vol::kVersion, "pool id", R::vol::pool_id.off, 4},
        {R::vol::kType, R::vol::kVersion, "capacity rest", R::vol::capacity_rest.off, 4},
        {R::vol::kType, R::vol::kVersion, "remaining millions", R::vol::remaining_millions.off, 4},
        {R::vol::kType, R::vol::kVersion, "next tape file", R::vol::next_file.off, 4},
        {R::vol::kType, R::vol::kVersion, "stacker slot", R::vol::slot.off, 4},
        {R::vol::kType, R::vol::kVersion, "job mark", R::vol::job_mark.off, 4},
        {R::vol::kType, R::vol::kVersion, "volume name", R::vol::name.off, R::vol::name.width},
        {R::vol::kType, R::vol::kVersion, "pool text", R::vol::pool_text.off, R::vol::pool_text.width},
        {R::voluse::kType, R::voluse::kVersion, "volume id", R::voluse::volume_id.off, 4},
        {R::voluse::kType, R::voluse::kVersion, "sequence", R::voluse::sequence.off, 4},
        {R::device::kType, R::device::kShortVersion, "device id", R::device::list::device_id.off, 4},
        {R::device::kType, R::device::kShortVersion, "changer model", R::device::list::changer_model.off, 4},
        {R::device::kType, R::device::kShortVersion, "device name", R::device::list::name.off, R::device::list::name.width},
        {R::device::kType, R::device::kShortVersion, "device path", R::device::list::path.off, R::device::list::path.width},
        {R::device::kType, R::device::kShortVersion, "host", R::device::list::host.off, R::device::list::host.width},
        {R::device::kType, R::device::kVersion, "buffer size", R::device::buffer_size.off, 4},
        {R::device::kType, R::device::kVersion, "changer kind", R::device::changer_kind.off, 4},
        {R::device::kType, R::device::kVersion, "device id", R::device::device_id.off, 4},
        {R::device::kType, R::device::kVersion, "changer model", R::device::changer_model.off, 4},
        {R::device::kType, R::device::kVersion, "drives", R::device::drives.off, 4},
        {R::device::kType, R::device::kVersion, "device name", R::device::name.off, R::device::name.width},
        {R::device::kType, R::device::kVersion, "device path", R::device::path.off, R::device::path.width},
        {R::device::kType, R::device::kVersion, "host", R::device::host.off, R::device::host.width},
        {R::device::kType, R::device::kVersion, "changer path", R::device::changer_path.off, R::device::changer_path.width},
        {R::device::kType, R::device::kVersion, "drive 4 path", R::device::drive4_path.off, R::device::drive4_path.width},
        {R::pool::kType, R::pool::kVersion, "count field", R::pool::count_field.off, 4},
        {R::pool::kType, R::pool::kVersion, "automatic field", R::pool::automatic.off, 4},
        {R::pool::kType, R::pool::kVersion, "second text", R::pool::second_text.off, R::pool::second_text.width},
        {R::pool::kType, R::pool::kVersion, "third text", R::pool::third_text.off, R::pool::third_text.width},
        {R::scheduler::kType, R::scheduler::kVersion, "pid", R::scheduler::pid.off, 4},
        {R::scheduler::kType, R::scheduler::kVersion, "host", R::scheduler::host.off, R::scheduler::host.width},
    };
    for (const auto& c : cases) {
        const RecordLayout* r = find_layout(c.rectype, c.version);
        ASSERT_NE(r, nullptr) << c.rectype;
        // Stays -1 if no field has the name, which the ASSERT_GE below catches before the value is
        // cast to an unsigned index.
        int at = -1;
        // The search ends at the first match, so a name used twice in a layout refers to its
        // earlier field. Renaming a field in the table makes its row fail even if its place is
        // unchanged.
        for (std::size_t i = 0; i < r->fields.size() && at < 0; ++i)
            if (c.field == r->fields[i].name) at = static_cast<int>(i);
        ASSERT_GE(at, 0) << c.field;
        EXPECT_EQ(r->offset(at), static_cast<int>(c.offset)) << c.rectype << " " << c.field;
        EXPECT_EQ(r->fields[static_cast<std::size_t>(at)].length, c.width) << c.rectype << " " << c.field;
    }
    // Total sizes are compared as well, because a field added at the end would move none of the
    // offsets checked above. The lookups are used without a null check: each type and version here
    // also has a row in the cases, and a missing layout would already have ended the test there.
    for (auto [type, version, size] : {std::tuple{R::job::kType, R::job::kVersion, R::job::kSize},
                                       {R::jobswitch::kType, R::jobswitch::kVersion, R::jobswitch::kSize},
                                       {R::pool::kType, R::pool::kVersion, R::pool::kSize},
                                       {R::vol::kType, R::vol::kVersion, R::vol::kSize},
                                       {R::voluse::kType, R::voluse::kVersion, R::voluse::kSize},
                                       {R::device::kType, R::device::kShortVersion, R::device::list::kSize},
                                       {R::device::kType, R::device::kVersion, R::device::kSize},
                                       {R::scheduler::kType, R::scheduler::kVersion, R::scheduler::kSize}})
        EXPECT_EQ(static_cast<std::size_t>(find_layout(type, version)->length()), size) << type;
}

TEST(RecordLayouts, NumbersAreUniqueAndIndexesNameRealFields) {
    // Collects the record types first and later the index numbers too, as both share one range of
    // numbers.
    std::set<int> numbers;
    std::set<std::pair<int, int>> versions;
    for (const auto& r : application_records()) {
        // A type may appear once for each of its versions, so only the pair has to be unique; the
        // plain type set below simply absorbs repeats.
        EXPECT_TRUE(versions.insert({r.rectype, r.version}).second) << r.name;
        numbers.insert(r.rectype);
        int key = 0;
        // Positions must rise strictly, so two fields can neither share a position nor be listed
        // out of order. Starting at 1 gives each field a predecessor and skips layouts with fewer
        // than two fields.
        for (std::size_t i = 1; i < r.fields.size(); ++i) EXPECT_LT(r.fields[i - 1].position, r.fields[i].position) << r.name;
        for (const auto& x : r.indexes) {
            // The sum starts again for each index, as the limit applies to one key and not to all
            // keys of a record.
            key = 0;
            for (int f : x.fields) {
                // An index names its fields by their place in the layout, so the number is checked
                // before it is used as a subscript.
                ASSERT_LT(f, static_cast<int>(r.fields.size())) << r.name;
                key += r.fields[static_cast<std::size_t>(f)].length;
            }
            // A key is its fields laid end to end. Above 64 bytes it could not be sent: the
            // request decoders refuse a key of 65.
            EXPECT_LE(key, 64) << x.name;
        }
    }
    // Index numbers go through a set of their own first, because versions of one record may repeat
    // an index. Inserted directly into the type numbers, such a repeat would look like a clash.
    std::set<int> indexes;
    for (const auto& r : application_records())
        for (const auto& x : r.indexes) indexes.insert(x.number);
    // A failed insert means that an index has the number of a record type.
    for (int x : indexes) EXPECT_TRUE(numbers.insert(x).second) << "index " << x;
    // By now the set holds types and indexes, so neither may use 0 to 5, which are kept for the
    // dictionary.
    for (int dict : {0, 1, 2, 3, 4, 5}) EXPECT_EQ(numbers.count(dict), 0u);

    DictionaryRecords d = dictionary_records();
    // Adding or removing a record type changes this count, so it has to be updated along with the
    // table.
    EXPECT_EQ(d.rectypes.size(), 21u);
    // Dictionary rows are already in their stored byte form here, so each kind has one fixed size
    // whatever the length of the names in it.
    for (const auto& f : d.fields) EXPECT_EQ(f.size(), 40u);
    for (const auto& p : d.index_parts) EXPECT_EQ(p.size(), 38u);
    auto admin = initial_admin_record();
    // The same length as type 56 in the first test. It must hold before the text at byte 32 is
    // read.
    ASSERT_EQ(admin.size(), 416u);
    // The comparison runs to the terminating zero, so the name must be followed by one inside the
    // record.
    EXPECT_STREQ(reinterpret_cast<const char*>(&admin[32]), "root");
}
