#include "db/records.h"

#include <gtest/gtest.h>

#include <set>

using namespace qor::db;

TEST(RecordLayouts, SizesAndOffsetsOfTheKnownRecords) {
    struct Case {
        int rectype, version, length;
        int field, offset;  // a field whose place callers rely on
    };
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
        ASSERT_NE(r, nullptr) << c.rectype;
        EXPECT_EQ(r->length(), c.length) << c.rectype << "/" << c.version;
        EXPECT_EQ(r->offset(c.field), c.offset) << c.rectype << "/" << c.version;
    }
    EXPECT_EQ(latest_version(6), 1);
    EXPECT_EQ(latest_version(999), -1);
}

TEST(RecordLayouts, NumbersAreUniqueAndIndexesNameRealFields) {
    std::set<int> numbers;
    std::set<std::pair<int, int>> versions;
    for (const auto& r : application_records()) {
        EXPECT_TRUE(versions.insert({r.rectype, r.version}).second) << r.name;
        numbers.insert(r.rectype);
        int key = 0;
        for (std::size_t i = 1; i < r.fields.size(); ++i) EXPECT_LT(r.fields[i - 1].position, r.fields[i].position) << r.name;
        for (const auto& x : r.indexes) {
            key = 0;
            for (int f : x.fields) {
                ASSERT_LT(f, static_cast<int>(r.fields.size())) << r.name;
                key += r.fields[static_cast<std::size_t>(f)].length;
            }
            EXPECT_LE(key, 64) << x.name;
        }
    }
    std::set<int> indexes;
    for (const auto& r : application_records())
        for (const auto& x : r.indexes) indexes.insert(x.number);
    for (int x : indexes) EXPECT_TRUE(numbers.insert(x).second) << "index " << x;
    for (int dict : {0, 1, 2, 3, 4, 5}) EXPECT_EQ(numbers.count(dict), 0u);

    DictionaryRecords d = dictionary_records();
    EXPECT_EQ(d.rectypes.size(), 21u);
    for (const auto& f : d.fields) EXPECT_EQ(f.size(), 40u);
    for (const auto& p : d.index_parts) EXPECT_EQ(p.size(), 38u);
    auto admin = initial_admin_record();
    ASSERT_EQ(admin.size(), 416u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&admin[32]), "root");
}
