/*
 * Feeds hand-built record streams to the single decoders and to the dispatch loop. The decoder
 * test watches return values and how far a MemSource was read. The dispatch tests join encoded
 * records into one string, run it through run_pass with a newly opened Restorer on a temporary
 * directory, then compare the pass result, the messages gathered in Collect and the files on disk.
 * The order of the joined records matters, since a record out of place ends the pass as damaged.
 */
#include "mtload/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/layout.h"
#include "common/stream.h"
#include "mtload/decoders.h"
#include "tests/fixture/fixture.h"
#include "tests/mtload/restore_helpers.h"

using namespace qor::restore;
namespace stream = qor::stream;
using restoretest::Collect;
using restoretest::MemSource;
namespace fs = std::filesystem;

namespace {

// Both words are big-endian, type first: header(13, 5) gives 00 00 00 0D 00 00 00 05. The length
// counts the payload alone, without these eight bytes.
std::string header(std::uint32_t type, std::uint32_t length) {
    std::string h(8, '\0');
    qor::layout::put_be32(h.data(), type);
    qor::layout::put_be32(h.data() + 4, length);
    return h;
}

// A source that hands the stream over in small uneven pieces, as buffers would.
class Pieces : public ByteSource {
public:
    explicit Pieces(std::string s) : s_(std::move(s)) {}
    // A request that runs past the end returns false with the bytes before the end already copied
    // and consumed. An empty request returns true even there.
    bool getsome(std::span<std::uint8_t> out) override {
        for (auto& b : out) {
            if (pos_ >= s_.size()) return false;
            b = static_cast<std::uint8_t>(s_[pos_++]);
        }
        return true;
    }

private:
    std::string s_;
    std::size_t pos_ = 0;
};

stream::FileStatus status(std::int32_t type, std::uint32_t mode, std::int32_t size = 0) {
    stream::FileStatus st;
    st.type = type;
    st.mode = mode;
    st.size = size;
    st.mtime = 1234567890;
    st.owner = "root\\root";
    return st;
}

// Empty data gets no data header at all, just the two block marks. The size goes into 32-bit
// signed fields, so the data must stay below 2 GiB.
std::string file_records(const std::string& name, const std::string& data) {
    std::string s = stream::encode_status(status(stream::ent_regular, 0100644, static_cast<std::int32_t>(data.size())));
    s += stream::encode_name(name) + stream::encode_empty(stream::rec_start_of_block);
    if (!data.empty()) s += stream::encode_data_header({0, static_cast<std::int32_t>(data.size()), 0}) + data;
    return s + stream::encode_empty(stream::rec_end_of_block);
}

PassResult restore_into(const std::string& target, ByteSource& in, Collect& rep) {
    RestoreSettings rs;
    rs.target = target;
    Restorer r(rs, rep);
    // The restorer must be opened before the pass. A failed open is recorded but does not stop the
    // pass, and the restorer is gone by the time a caller inspects the target.
    EXPECT_EQ(r.open(), 0);
    return run_pass(in, r, rep, {});
}

}  // namespace

TEST(Decoders, HeadersAndPayloads) {
    MemSource m;
    m.bytes = header(2, 40) + "\0\0\0\x07" + std::string("\0\0\0\0\0\0\0\0", 8);
    BlockHeader h;
    ASSERT_EQ(get_blk_hdr(m, h), 0);
    EXPECT_EQ(h.type, 2);
    EXPECT_EQ(h.length, 40);
    std::array<std::uint8_t, 4> w;
    struct Case {
        std::string bytes;
        int result;
        std::uint32_t word;
    } cases[] = {
        {std::string("\0\0\x07", 3), 3, 0},
        {std::string("\0\0\0\x05", 4), 0, 5},
        {std::string("\0\0\0\0", 4), 0, 0},
        {std::string("\x09", 1), 1, 0},
    };
    for (const auto& c : cases) {
        MemSource s;
        s.bytes = c.bytes;
        // A result of 0 means a whole word; otherwise it is the count of bytes that were there,
        // such as 3 for a three-byte source. The word buffer is shared by the cases, so it is
        // compared only after a 0.
        EXPECT_EQ(get_nxt_wrd(s, w), c.result);
        if (c.result == 0) {
            EXPECT_EQ(qor::layout::get_be32(w.data()), c.word);
        }
    }
    MemSource big;
    big.bytes = std::string(3000, 'x');
    std::int32_t n = 3000;
    // The result is not the total passed over: 3000 bytes give 952, which is 3000 less 2048. The
    // count is brought down to 0 and the source stands at its end.
    EXPECT_EQ(chuck_surplus(big, n), 952);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(big.pos, 3000u);

    // Lengths beyond an image's room, or negative, are refused unread.
    EntryStatus st;
    std::string name;
    DataHeaderImage dh;
    LinkImage l;
    StartOfDump sod;
    MemSource lots;
    lots.bytes = std::string(5000, 'a');
    EXPECT_EQ(get_fsb(lots, 289, st), -1);
    EXPECT_EQ(get_fnb(lots, 1025, name), -1);
    EXPECT_EQ(get_fnb(lots, -1, name), -1);
    EXPECT_EQ(get_link(lots, 1025, l), -1);
    EXPECT_EQ(get_dhb(lots, 13, dh), -1);
    EXPECT_EQ(get_sod(lots, 201, sod), -1);
    // One source of 5000 bytes serves all the refusals above, so none of them can come from short
    // input. This check has to stand before the next call, which does read.
    EXPECT_EQ(lots.pos, 0u);
    // A name without its zero byte ends at the payload's end.
    EXPECT_EQ(get_fnb(lots, 10, name), 0);
    EXPECT_EQ(name, "aaaaaaaaaa");
    MemSource shortread;
    shortread.bytes = "abc";
    EXPECT_EQ(get_fnb(shortread, 10, name), -1);
}

TEST(Dispatch, StreamRestoresAcrossPieces) {
    qortest::TempDir t("qordisp");
    // Entries between a directory's start and end of block belong to it, so "f", "l" and "p" land
    // below "top" although their names carry no path.
    std::string s = header(1, 16) + std::string(16, '\0');
    s += stream::encode_status(status(stream::ent_directory, 040750));
    s += stream::encode_name("top") + stream::encode_empty(stream::rec_start_of_block);
    s += header(13, 5) + "hello";
    s += file_records("f", std::string(20000, 'q'));
    s += stream::encode_status(status(stream::ent_symlink, 0120777)) + stream::encode_name("l") +
         stream::encode_link({0, "f"});
    s += stream::encode_status(status(stream::ent_other, 010600)) + stream::encode_name("p") +
         stream::encode_special(0);
    s += header(62, 0);  // an empty index header record is passed over
    s += stream::encode_empty(stream::rec_end_of_block) + stream::encode_empty(stream::rec_end_of_dump);
    Pieces in(s);
    Collect rep;
    auto res = restore_into(t.path(), in, rep);
    EXPECT_EQ(res.end, PassEnd::end_of_dump);
    EXPECT_TRUE(res.start_of_dump);
    EXPECT_EQ(res.bad_records, 0);
    EXPECT_TRUE(rep.errors.empty());
    EXPECT_TRUE(qortest::read_file(t / "top/f") == std::string(20000, 'q'));
    EXPECT_EQ(fs::read_symlink(t / "top/l"), "f");
    EXPECT_TRUE(fs::is_fifo(t / "top/p"));
    EXPECT_EQ(fs::status(t / "top").permissions(), fs::perms(0750));
    EXPECT_EQ(rep.count(msg_text_record), 1);
    EXPECT_EQ(rep.count(msg_nothing_restored), 0);
}

TEST(Dispatch, OutOfPlaceRecordsAndEndedInput) {
    struct Case {
        std::string stream;
        PassEnd end;
    } cases[] = {
        {stream::encode_name("orphan"), PassEnd::damaged},                                 // name without status
        {header(1, 16) + std::string(16, '\0') + header(1, 16) + std::string(16, '\0'), PassEnd::damaged},
        {header(60, 12) + std::string(12, '\0'), PassEnd::damaged},                       // position record
        {header(11, 0), PassEnd::damaged},                                                 // filler
        {header(2, 100000), PassEnd::damaged},                                             // status too long
        {file_records("a", "xyz").substr(0, 60), PassEnd::input_ended},                    // cut short
        {"", PassEnd::input_ended},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        qortest::TempDir t("qordisp");
        MemSource in;
        in.bytes = cases[i].stream;
        Collect rep;
        auto res = restore_into(t.path(), in, rep);
        EXPECT_EQ(res.end, cases[i].end) << i;
        // Each stream brings exactly one of the two messages. The status header claiming 100000
        // bytes has no payload behind it, yet counts as damaged and not as ended input: the length
        // is judged before the payload is missed.
        EXPECT_EQ(rep.count(msg_damaged_record), cases[i].end == PassEnd::damaged ? 1 : 0) << i;
        EXPECT_EQ(rep.count(msg_input_ended), cases[i].end == PassEnd::input_ended ? 1 : 0) << i;
    }
}
