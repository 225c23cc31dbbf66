// The index builder's placing of files in writes: offsets and blocks at the
// edges of a write, what leaves when, the compressor's re-keying, and the
// position report's lines.
#include "mtdump/indexbuilder.h"

#include "common/indexfile.h"
#include "common/stream.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace ixb = qor::dump::ixb;
namespace ix = qor::indexfile;
namespace st = qor::stream;
namespace lay = qor::layout;

namespace {

struct Fake : ixb::Output {
    std::map<int, std::string> index;
    std::string report;
    std::vector<int> acks;
    std::vector<std::string> problems;
    bool write_index(int s, std::string_view b) override {
        index[s] += b;
        return true;
    }
    void show_report(std::string_view t, int) override { report += t; }
    void acknowledge(int s) override { acks.push_back(s); }
    void problem(int, std::string_view w) override { problems.emplace_back(w); }
};

lay::CBytes bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string file_entry(const std::string& name) {
    return std::string(ix::position_record_size, '\0') + st::encode_status({}) + st::encode_name(name);
}

std::string write_desc(int vol, int tape_file, int before, int blocks) {
    std::string d(16, '\0');
    for (int i = 0; int v : {vol, tape_file, before, blocks}) lay::put_i32(d.data() + 4 * i++, v);
    return d;
}

// The positions of the index written so far, in order.
std::vector<ix::Position> positions(const std::string& index) {
    std::vector<ix::Position> out;
    auto parsed = st::parse(bytes(index));
    for (auto& r : parsed.records)
        if (r.type == ix::rec_position) out.push_back(*ix::decode_position(r.payload));
    return out;
}

ixb::Settings index_only(bool compressing = false) {
    ixb::Settings s;
    s.index = true;
    s.block_size = 512;
    s.compressing = compressing;
    return s;
}

TEST(IndexBuilder, FilesArePlacedByTheWriteThatCoversTheirStart) {
    Fake out;
    ixb::Builder b(index_only(), out);
    const std::string sod = st::encode_record(ix::rec_start_of_dump, std::string(148, '\0'));
    b.entry(ixb::ent_record, 0, -1, bytes(sod));
    // A write with no file in it flushes what has no position to wait for.
    b.entry(ixb::ent_write, 0, 0, bytes(write_desc(1, 0, 1, 0)));
    EXPECT_EQ(out.index[0], "");  // staged, not yet written
    for (double at : {1024.0, 1536.0, 2047.0, 2048.0}) b.entry(ixb::ent_file, 0, at, bytes(file_entry("f")));
    // Covers 1024..2047: the first three; a file at the write's end waits.
    b.entry(ixb::ent_write, 0, 1024, bytes(write_desc(1, 0, 3, 2)));
    b.entry(ixb::ent_write, 0, 2048, bytes(write_desc(1, 0, 5, 1)));
    b.entry(ixb::ent_stream_end, 0, -1, {});
    EXPECT_TRUE(b.all_done());
    EXPECT_EQ(out.index[0].substr(0, sod.size()), sod);
    const std::vector<ix::Position> want = {
        {0, 1, 0, 3, 1},    // the write's first byte
        {0, 1, 0, 4, 1},    // the first byte of its next block
        {0, 1, 0, 4, 512},  // the last byte of the write
        {0, 1, 0, 5, 1},    // the next write's first byte
    };
    EXPECT_EQ(positions(out.index[0]), want);
    EXPECT_TRUE(out.problems.empty());
}

TEST(IndexBuilder, AFileNotYetPlacedHoldsBackWhatFollows) {
    Fake out;
    ixb::Builder b(index_only(true), out);
    // Uncompressed positions 100 and 900; the compressor names only the first.
    b.entry(ixb::ent_file, 0, 100, bytes(file_entry("a")));
    b.entry(ixb::ent_file, 0, 900, bytes(file_entry("b")));
    b.entry(ixb::ent_record, 0, -1, bytes(st::encode_empty(st::rec_end_of_dump)));
    std::string to(8, '\0');
    lay::put_f64(to.data(), 600.0);
    b.entry(ixb::ent_rekey, 0, 900, bytes(to));
    b.entry(ixb::ent_end_of_volume, 0, 0, bytes(write_desc(1, -1, 0, 4)));
    // The file at 600 is placed, but the one before it never was: nothing left.
    EXPECT_EQ(out.index[0], "");
    EXPECT_EQ(out.acks, (std::vector<int>{0}));
    lay::put_f64(to.data(), 50.0);
    b.entry(ixb::ent_rekey, 0, 100, bytes(to));
    b.entry(ixb::ent_write, 0, 0, bytes(write_desc(1, -1, 0, 4)));
    b.entry(ixb::ent_stream_end, 0, -1, {});
    const std::vector<ix::Position> want = {{0, 1, ix::no_tape_file, 0, 51}, {0, 1, ix::no_tape_file, 1, 89}};
    EXPECT_EQ(positions(out.index[0]), want);
    auto parsed = st::parse(bytes(out.index[0]));
    ASSERT_TRUE(parsed.complete);
    EXPECT_EQ(parsed.records.back().type, st::rec_end_of_dump);

    // A stream that ends with a file never placed says so.
    Fake out2;
    ixb::Builder b2(index_only(true), out2);
    b2.entry(ixb::ent_file, 0, 10, bytes(file_entry("c")));
    b2.entry(ixb::ent_stream_end, 0, -1, {});
    EXPECT_EQ(out2.problems.size(), 1u);
}

TEST(IndexBuilder, HardErrorMarksGoAheadOfPendingRecords) {
    Fake out;
    ixb::Builder b(index_only(), out);
    b.entry(ixb::ent_file, 0, 0, bytes(file_entry("a")));
    const std::string mark = ix::encode_hard_error(1, 0, 7, 5);
    b.entry(ixb::ent_hard_error, 0, -1, bytes(mark));
    EXPECT_EQ(out.index[0], mark);
}

std::string report_entry(const std::string& path, int kind, std::uint32_t mtime, std::int32_t size,
                         const std::string& target = "") {
    st::FileStatus fs;
    fs.mtime = mtime;
    fs.size = size;
    const std::string status = st::encode_status(fs);
    lay::Writer w;
    w.zeros(ix::position_record_size);
    w.write<std::int32_t, lay::Order::host>(static_cast<std::int32_t>(status.size()));
    w.bytes(status);
    for (int v : {1, static_cast<int>(path.size()), 2, kind}) w.write<std::int32_t, lay::Order::host>(v);
    w.bytes(path);
    if (kind == st::ent_symlink || kind == st::ent_hardlink) {
        w.write<std::int32_t, lay::Order::host>(static_cast<std::int32_t>(target.size() + 1));
        w.bytes(target);
        w.zeros(1);
    }
    return w.take();
}

// A line of `len` columns (the last one its newline) with texts at columns.
std::string columns(std::size_t len, const std::vector<std::pair<std::size_t, std::string>>& texts) {
    std::string l(len - 1, ' ');
    for (const auto& [col, t] : texts) l.replace(col, t.size(), t);
    return l + "\n";
}

TEST(IndexBuilder, ReportLines) {
    ixb::Settings s;
    s.report = true;
    s.block_size = 512;
    s.date_format = "%Y";
    const std::string name27 = "a-name-longer-than-24-chars", bytes1537 = "      1537 ";
    struct Case {
        const char* what;
        std::string entry;
        bool tape, names_only;
        std::string want;
    } cases[] = {
        {"short name", report_entry("a/b", st::ent_regular, 1000000000, 42), false, false,
         columns(82, {{4, "a/b"}, {29, "2001"}, {34, "        42"}, {59, bytes1537}})},
        {"long name: date and size on a continuation line from its column 29",
         report_entry(name27, st::ent_regular, 1000000000, 7), false, false,
         columns(102, {{4, name27}, {32, "\n"}, {62, "2001"}, {67, "         7"}, {79, bytes1537}})},
        {"symbolic link, tape form", report_entry("l", st::ent_symlink, 0, 0, "t"), true, false,
         columns(83, {{4, "l"}, {29, "-> t"}, {59, "00 01 02 0000003 00001 "}})},
        {"hard link", report_entry("h", st::ent_hardlink, 0, 0, "a"), false, false,
         columns(83, {{4, "h"}, {29, "--> a"}, {60, bytes1537}})},
        {"names only", report_entry("n", st::ent_regular, 0, 0), false, true, columns(82, {{4, "n"}, {59, bytes1537}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fake out;
        ixb::Settings cs = s;
        cs.names_only = c.names_only;
        ixb::Builder b(cs, out);
        b.entry(ixb::ent_report, 0, 1024, bytes(c.entry));
        b.entry(ixb::ent_write, 0, 1024, bytes(write_desc(1, c.tape ? 2 : -1, 3, 1)));
        b.entry(ixb::ent_stream_end, 0, -1, {});
        EXPECT_EQ(out.report, c.want);
        EXPECT_TRUE(out.index.empty());  // a run that only reports keeps no index
    }
}

}  // namespace
