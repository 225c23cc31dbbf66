/*
 * Feeds record streams made in memory to a Compressor and checks what comes out by unpacking it
 * again. StreamMaker writes the input, a CompSource hands it over in the amounts asked for, a
 * CompSink collects the output, and decode restores the files so they can be compared with the
 * originals. The later tests run one stream with a single packer and with several workers and
 * compare the two runs, down to positions and save marks where the settings make them repeatable.
 * The random data comes from fixed seeds, so runs get the same input.
 */
#include "mtdump/compressor.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/codec.h"
#include "common/stream.h"

namespace {

using namespace qor::dump;
namespace st = qor::stream;
namespace codec = qor::codec;
using Bytes = std::vector<std::uint8_t>;

// The stream a file reader would write.
struct StreamMaker {
    // Grows from call to call, so several files in one maker follow each other in one stream.
    std::string s;
    // Writes a file up to the end of its data but not the end-of-block record; end_file must
    // follow. The gap lets a test add a raw end marker, or a damaged record, behind the data. A
    // size of -1 means the true size, and given pieces must not add up to more than the data, as
    // they are copied without a check.
    void file(const std::string& name, const Bytes& data, std::int32_t size = -1,
              std::vector<std::size_t> pieces = {}) {
        st::FileStatus fs;
        fs.type = st::ent_regular;
        fs.size = size >= 0 ? size : static_cast<std::int32_t>(data.size());
        s += st::encode_status(fs);
        s += st::encode_name(name);
        s += st::encode_empty(st::rec_start_of_block);
        // Without given pieces the data is cut into pieces of max_piece bytes and a shorter last
        // one. Empty data gets no data header at all.
        if (pieces.empty())
            for (std::size_t at = 0; at < data.size(); at += st::max_piece)
                pieces.push_back(std::min(st::max_piece, data.size() - at));
        std::size_t at = 0;
        for (std::size_t n : pieces) {
            s += st::encode_data_header({static_cast<std::int32_t>(at), static_cast<std::int32_t>(n), st::data_plain});
            s.append(reinterpret_cast<const char*>(data.data() + at), n);
            at += n;
        }
    }
    void end_file() { s += st::encode_empty(st::rec_end_of_block); }
};

class MemSource : public CompSource {
public:
    // The value end is what get returns once the input has run out; the tests expect the same
    // value to arrive at CompSink::end.
    MemSource(std::string s, int end) : s_(std::move(s)), end_(end) {}
    int get(std::uint8_t* dst, int count) override {
        // A read gets all it asks for or nothing. With 5 bytes left, a request for 8 returns the
        // end code and leaves the 5 where they are.
        if (pos_ + static_cast<std::size_t>(count) > s_.size()) return end_;
        std::memcpy(dst, s_.data() + pos_, static_cast<std::size_t>(count));
        pos_ += static_cast<std::size_t>(count);
        return count;
    }

private:
    std::string s_;
    std::size_t pos_ = 0;
    int end_;
};

class MemSink : public CompSink {
public:
    std::string out;
    // Starts at 0, so a test that finds -1 or -2 here knows that end was called.
    int end_code = 0;
    double saved_total = 0;
    std::vector<std::pair<double, double>> positions;
    // Lets a test decide, question by question, whether the writer counts as short of data. The
    // default is a writer that is never short.
    std::function<bool()> short_fn = [] { return false; };
    void put(const void* d, int n) override { out.append(static_cast<const char*>(d), static_cast<std::size_t>(n)); }
    void end(int code) override { end_code = code; }
    double output_position() const override { return static_cast<double>(out.size()); }
    // The output position comes first in the pair, the input position second.
    void file_position(double o, double i) override { positions.emplace_back(o, i); }
    bool writer_short() const override { return short_fn(); }
    void saved(double b) override { saved_total += b; }
};

struct Piece {
    std::int32_t offset, length;
    std::uint32_t flag;
    int method = -1;  // of a compressed block
    // For a plain piece this is its length, for a compressed block the number of bytes it unpacks
    // to.
    std::size_t produced = 0;  // bytes it stands for
};

// The output decoded: per file name its data pieces and its restored bytes.
struct Decoded {
    std::map<std::string, std::vector<Piece>> pieces;
    std::map<std::string, Bytes> data;
    // Record types in stream order, for checks on what comes last.
    std::vector<std::uint32_t> types;
};

// Unpacks a compressor's output. The key must be the one the stream was packed with. A compressed
// block is restored at the offset in its header, which is a place in the original file and not in
// the packed data.
Decoded decode(const std::string& out, const qor::cipher::Key& key = qor::cipher::blank_key()) {
    Decoded d;
    auto parsed = st::parse(qor::layout::CBytes(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    EXPECT_TRUE(parsed.complete);
    codec::DecompHandle dec;
    int err = 0;
    codec::decompression_init(dec, key, err);
    std::string name;
    for (auto& r : parsed.records) {
        d.types.push_back(r.type);
        // Data headers carry no file name, so the latest name record holds for the headers that
        // follow it.
        if (r.type == st::rec_name) name = *st::decode_name(r.payload);
        if (r.type != st::rec_data_header) continue;
        auto dh = *st::decode_data_header(r.payload);
        Piece p{dh.offset, dh.length, dh.flag, -1, static_cast<std::size_t>(std::max(dh.length, 0))};
        Bytes& file = d.data[name];
        if (dh.flag == st::data_plain) {
            // A negative offset is an end marker without bytes of its own. It is kept in the list
            // of pieces but must not touch the restored file.
            if (dh.offset >= 0) {
                // The file grows to reach the end of this piece but never shrinks, so a gap would
                // stay as zeros and fail the comparison.
                file.resize(std::max(file.size(), static_cast<std::size_t>(dh.offset + dh.length)));
                std::copy(r.data.begin(), r.data.end(), file.begin() + dh.offset);
            }
        } else {
            p.method = static_cast<int>(codec::block_layout::method.get(r.data.data()));
            std::size_t at = static_cast<std::size_t>(dh.offset);
            // Belongs to the whole block and not to one call: decompression reads and updates it,
            // and nonzero means that more bytes are to come. A block that gives 5000 bytes needs
            // at least three calls with this 2048-byte buffer.
            int progress = 0;
            p.produced = 0;
            Bytes out(2048);
            do {
                int len = 0;
                codec::decompression(*dec, r.data.data(), out.data(), dh.length, 0, 2048, len, progress, err);
                EXPECT_EQ(err, 0) << name;
                // Leaves the loop at once, since a progress value left nonzero by a failed call
                // could keep it turning.
                if (err) break;
                file.resize(std::max(file.size(), at + static_cast<std::size_t>(len)));
                std::copy(out.begin(), out.begin() + len, file.begin() + static_cast<std::ptrdiff_t>(at));
                at += static_cast<std::size_t>(len);
                p.produced += static_cast<std::size_t>(len);
            } while (progress);
        }
        d.pieces[name].push_back(p);
    }
    return d;
}

// The same length and seed give the same bytes again, so tests call this once for the input and
// once more for the expected result. Words from a short list repeat often and pack well.
Bytes text(std::size_t n, unsigned seed = 1) {
    static const char* words[] = {"backup ", "volume ", "index ", "tape\n", "of the ", "restore "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n)
        for (const char* c = words[rng() % 6]; *c; ++c) b.push_back(static_cast<std::uint8_t>(*c));
    // The last word usually runs past n and is cut here.
    b.resize(n);
    return b;
}

CompSettings lzw() {
    CompSettings s;
    s.packing = codec::pack_lzw;
    return s;
}

TEST(Compressor, WhichFilesAreCompressed) {
    // An ending counts when it is all small or all capital letters: "GIF" does, "Gif" does not,
    // and "gif" without a dot is no ending.
    EXPECT_EQ(check_file_name("a.tar.gz"), 1);
    EXPECT_EQ(check_file_name("photo.GIF"), 1);
    EXPECT_EQ(check_file_name("photo.Gif"), 0);
    EXPECT_EQ(check_file_name("gif"), 0);

    struct Case {
        const char* name;
        std::size_t size;
        bool compressed;
    };
    // The smallest file that is packed has 61 bytes; 60 stays plain. A file that fits in one block
    // has that block marked as its last, which is why the flag expected below is
    // data_compressed_last.
    const Case cases[] = {{"notes", 61, true},      {"small", 60, false},      {"photo.gif", 5000, false},
                          {"photo.GIF", 5000, false}, {"a.tar.gz", 5000, false}, {"photo.Gif", 5000, true}};
    StreamMaker m;
    for (const Case& c : cases) {
        m.file(c.name, text(c.size));
        m.end_file();
    }
    MemSource in(m.s, -1);
    MemSink out;
    Compressor comp(lzw(), in, out);
    EXPECT_EQ(comp.run(), CompEnd::input_ended);
    EXPECT_EQ(out.end_code, -1);
    Decoded d = decode(out.out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(d.pieces[c.name].size(), 1u);
        EXPECT_EQ(d.pieces[c.name][0].flag, c.compressed ? st::data_compressed_last : st::data_plain);
        EXPECT_EQ(d.data[c.name], text(c.size));
    }
}

TEST(Compressor, ALongFileBecomesBlocksLocatedByTheirFirstByte) {
    // Random bytes with LZW fill blocks before the input runs out.
    std::mt19937 rng(2);
    Bytes data(40000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    StreamMaker m;
    // The pieces add up to 40000. Blocks need not end where these pieces end, so the test follows
    // the offsets of the blocks instead.
    m.file("big", data, -1, {16384, 16384, 7232});
    m.end_file();
    MemSource in(m.s, -1);
    MemSink out;
    Compressor comp(lzw(), in, out);
    ASSERT_EQ(comp.run(), CompEnd::input_ended);
    Decoded d = decode(out.out);
    const auto& p = d.pieces["big"];
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p.front().offset, 0);
    for (std::size_t i = 0; i + 1 < p.size(); ++i) EXPECT_EQ(p[i].flag, st::data_compressed) << i;
    EXPECT_EQ(p.back().flag, st::data_compressed_last);
    EXPECT_EQ(d.data["big"], data);
    // Each block's location is where its data begins.
    for (std::size_t i = 0; i + 1 < p.size(); ++i)
        EXPECT_EQ(static_cast<std::size_t>(p[i + 1].offset), p[i].offset + p[i].produced) << i;
    // Bytes saved: what went in less the blocks that came out (negative here).
    double blocks = 0;
    for (const Piece& piece : p) blocks += piece.length;
    // Random bytes grow when packed, so the sum is below zero; it must be reported as it is and
    // not cut off at 0.
    EXPECT_DOUBLE_EQ(out.saved_total, 40000 - blocks);
}

TEST(Compressor, DynamicModePassesPlainWhileTheWriterIsShort) {
    const Bytes data = text(16384 * 6);
    StreamMaker m;
    m.file("dyn", data);
    m.end_file();
    MemSource in(m.s, -1);
    MemSink out;
    // Moves with every question put to the writer. When each piece asks once, questions 3 and 4
    // belong to the pieces numbered 2 and 3 from zero.
    int piece = 0;
    // Pieces 2 and 3 find the writer short of full buffers.
    out.short_fn = [&] { ++piece; return piece == 3 || piece == 4; };
    CompSettings s = lzw();
    s.dynamic = true;
    Compressor comp(s, in, out);
    ASSERT_EQ(comp.run(), CompEnd::input_ended);
    Decoded d = decode(out.out);
    EXPECT_EQ(d.data["dyn"], data);
    std::vector<std::uint32_t> flags;
    for (const Piece& p : d.pieces["dyn"]) flags.push_back(p.flag);
    // Each run of blocks ends with its flag-2 block before the plain pieces.
    const auto plain = std::find(flags.begin(), flags.end(), st::data_plain);
    ASSERT_NE(plain, flags.end());
    // The blocks packed so far must be closed before plain data follows.
    EXPECT_EQ(*(plain - 1), st::data_compressed_last);
    EXPECT_EQ(*(plain + 1), st::data_plain);
    EXPECT_EQ(flags.back(), st::data_compressed_last);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), st::data_plain), 2);
    for (const Piece& p : d.pieces["dyn"]) {
        if (p.flag == st::data_plain) {
            // Plain pieces keep the offsets they had in the input, which are multiples of 16384
            // here.
            EXPECT_EQ(p.offset % 16384, 0);
        }
    }
}

TEST(Compressor, RawDeviceCopyEndsWithItsMarkerAndEndOfBlock) {
    const Bytes data = text(30000);
    StreamMaker m;
    m.file("/dev/raw", data, st::stream_size_marker);
    // This header gives a length of 4096 but no bytes follow it.
    m.s += st::encode_data_header({st::raw_end_marker, 4096, st::data_plain});
    m.end_file();
    MemSource in(m.s, -2);
    MemSink out;
    Compressor comp(lzw(), in, out);
    ASSERT_EQ(comp.run(), CompEnd::input_ended);
    EXPECT_EQ(out.end_code, -2);
    Decoded d = decode(out.out);
    const auto& p = d.pieces["/dev/raw"];
    ASSERT_GE(p.size(), 2u);
    // The block still being filled has to be finished and marked as the last one before the end
    // marker is passed on.
    EXPECT_EQ(p[p.size() - 2].flag, st::data_compressed_last);
    EXPECT_EQ(p.back().offset, st::raw_end_marker);
    EXPECT_EQ(p.back().length, 4096);
    EXPECT_EQ(d.types.back(), st::rec_end_of_block);
    EXPECT_EQ(d.data["/dev/raw"], data);
}

TEST(Compressor, FilePositionsAreReportedPerStatusRecord) {
    StreamMaker m;
    m.file("one", text(5000));
    m.end_file();
    // Taken before the second file is added, this is the place of its status record in the input.
    const std::size_t second = m.s.size();
    m.file("two", text(100));
    m.end_file();
    MemSource in(m.s, -1);
    MemSink out;
    CompSettings s = lzw();
    s.file_positions = true;
    Compressor comp(s, in, out);
    ASSERT_EQ(comp.run(), CompEnd::input_ended);
    ASSERT_EQ(out.positions.size(), 2u);
    EXPECT_EQ(out.positions[0], std::make_pair(0.0, 0.0));
    EXPECT_EQ(out.positions[1].second, static_cast<double>(second));
    EXPECT_LT(out.positions[1].first, static_cast<double>(second));  // the first file shrank
    const std::size_t at = static_cast<std::size_t>(out.positions[1].first);
    // The reported output position must point at a status record; a record begins with its type as
    // a big-endian number.
    EXPECT_EQ(qor::layout::get_be32(out.out.data() + at), static_cast<std::uint32_t>(st::rec_status));
}

TEST(Compressor, EncipheringLeavesNoDataInTheClear) {
    const qor::cipher::Key key = qor::cipher::key_of("k1");
    StreamMaker m;
    m.file("small", text(60, 3));
    m.end_file();
    m.file("photo.gif", text(3000, 4));
    m.end_file();
    m.file("notes", text(40000, 5));
    m.end_file();
    for (bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic ? "dynamic" : "always");
        MemSource in(m.s, -1);
        MemSink out;
        // A short writer would make dynamic mode pass data plain. Here it must not, because
        // enciphered runs may put no plain piece at all.
        out.short_fn = [] { return true; };
        CompSettings s = lzw();
        s.dynamic = dynamic;
        s.cipher = codec::cipher_des;
        s.key = key;
        Compressor comp(s, in, out);
        ASSERT_EQ(comp.run(), CompEnd::input_ended);
        Decoded d = decode(out.out, key);
        for (const char* name : {"small", "photo.gif", "notes"}) {
            for (const Piece& p : d.pieces[name]) {
                EXPECT_NE(p.flag, st::data_plain) << name;
                // The tens digit of a method is the cipher and the last digit the packing: 13 is
                // DES with LZW, 10 is DES without packing. "small" is too short to pack, and
                // "notes" goes unpacked in dynamic mode because the writer is short, yet both are
                // enciphered.
                EXPECT_EQ(p.method / 10, codec::cipher_des) << name;
            }
        }
        EXPECT_EQ(d.pieces["small"][0].method, 10);
        EXPECT_EQ(d.pieces["notes"][0].method, dynamic ? 10 : 13);
        EXPECT_EQ(d.data["small"], text(60, 3));
        EXPECT_EQ(d.data["notes"], text(40000, 5));
        const Bytes t = text(60, 3);
        EXPECT_EQ(out.out.find(std::string(t.begin(), t.end())), std::string::npos);
    }
}

TEST(Compressor, ARecordThatCannotBeEndsTheStreamAndTheRun) {
    StreamMaker m;
    m.file("one", text(100));
    // A type the compressor does not know, placed where the end of the block should be.
    m.s += st::encode_record(4242, "junk");
    MemSource in(m.s, -1);
    MemSink out;
    Compressor comp(lzw(), in, out);
    EXPECT_EQ(comp.run(), CompEnd::bad_record);
    EXPECT_EQ(comp.bad_type(), 4242u);
    // The sink is still told that the stream is over, though the run stopped before the source ran
    // out.
    EXPECT_EQ(out.end_code, -1);
}

// A source whose buffers end in save marks at given stream offsets.
class MarkedSource : public MemSource {
public:
    // The marks must be in rising order of offset, because next_ only moves forward.
    MarkedSource(std::string s, std::vector<std::pair<std::size_t, int>> marks)
        : MemSource(std::move(s), -1), marks_(std::move(marks)) {}
    int get(std::uint8_t* dst, int count) override {
        // A mark is told when the read that crosses its place begins.
        while (next_ < marks_.size() && marks_[next_].first < at_ + static_cast<std::size_t>(count))
            save_mark(marks_[next_++].second);
        // Counts the bytes asked for on its own, since the position in MemSource is private. A
        // mark at 100 is told when a read of 8 begins at 96, as 100 is below 104.
        at_ += static_cast<std::size_t>(count);
        return MemSource::get(dst, count);
    }

private:
    std::vector<std::pair<std::size_t, int>> marks_;
    std::size_t next_ = 0, at_ = 0;
};

class MarkedSink : public MemSink {
public:
    std::vector<std::pair<std::size_t, int>> marks;  // output position, kind
    // Notes how much had been put when the mark arrived, so a mark that overtakes data, or falls
    // behind it, shows as a different number.
    void save_mark(int kind) override { marks.emplace_back(out.size(), kind); }
};

// A stream of many files, and save marks in it: one in the long file's data.
struct ManyFiles {
    StreamMaker m;
    std::map<std::string, Bytes> files;
    std::vector<std::pair<std::size_t, int>> marks;
    void add(const std::string& name, const Bytes& data, std::vector<std::size_t> pieces = {}) {
        m.file(name, data, -1, std::move(pieces));
        m.end_file();
        files[name] = data;
    }
    ManyFiles() {
        std::mt19937 rng(9);
        Bytes noise(50000);
        for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
        add("long", text(300000, 6));
        // Half of the stream so far. The stream holds just the one long file at this moment, so
        // the mark lands in the middle of its data.
        const std::size_t inside_long = m.s.size() / 2;
        // Uneven pieces, one of just 100 bytes, that add up to 50000. They keep the packer from
        // relying on pieces of one size.
        add("noise", noise, {16384, 100, 16384, 17132});
        for (int i = 0; i < 6; ++i)
            add("f" + std::to_string(i), text(1000 + 9000 * static_cast<std::size_t>(i), 20 + static_cast<unsigned>(i)));
        add("a.gz", text(20000, 7));
        add("zeros", Bytes(70000, 0));
        // In rising order, as MarkedSource needs them: near the start, inside the long file, and
        // 10 bytes before the end.
        marks = {{100, -1}, {inside_long, -2}, {m.s.size() - 10, -1}};
    }
};

struct Packed {
    std::string bytes;
    int end = 0;
    double saved = 0;
    std::vector<std::pair<double, double>> positions;
    std::vector<std::pair<std::size_t, int>> marks;
    // Compares all five members, so equal runs agree in bytes, end code, bytes saved, file
    // positions and marks.
    bool operator==(const Packed&) const = default;
};

// Takes the settings by value, so the key and file_positions set here do not reach the caller. The
// key is set without a cipher too, which is why callers decode with the same key in both cases.
Packed pack_many(const ManyFiles& f, CompSettings s, const std::function<bool()>& writer_short) {
    MarkedSource in(f.m.s, f.marks);
    MarkedSink out;
    out.short_fn = writer_short;
    s.key = qor::cipher::key_of("k2");
    s.file_positions = true;
    Compressor comp(s, in, out);
    EXPECT_EQ(comp.run(), CompEnd::input_ended);
    return Packed{out.out, out.end_code, out.saved_total, out.positions, out.marks};
}

TEST(Compressor, WorkersOnSeveralCoresPutOutWhatOnePackerDoes) {
    const ManyFiles f;
    struct Case {
        const char* what;
        codec::Packing packing;
        codec::Cipher cipher;
    };
    const Case cases[] = {
        {"LZW", codec::pack_lzw, codec::cipher_none},
        {"bytes", codec::pack_bytes, codec::cipher_none},
        {"words", codec::pack_words, codec::cipher_none},
        {"LZW with DES", codec::pack_lzw, codec::cipher_des},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CompSettings s;
        s.packing = c.packing;
        s.cipher = c.cipher;
        // The reference run, made before workers is changed. It is decoded and checked against the
        // files first, so the comparisons below are with a result known to be right.
        const Packed one = pack_many(f, s, [] { return false; });
        ASSERT_EQ(one.marks.size(), f.marks.size());
        EXPECT_EQ(decode(one.bytes, qor::cipher::key_of("k2")).data, f.files);
        // Little read-ahead makes the reader wait for the oldest file often;
        // with no smallest size every file goes to a worker.
        for (std::size_t read_ahead : {std::size_t{20000}, std::size_t{64} << 20}) {
            // With 65536 just "long", of 300000 bytes, and "zeros", of 70000, reach the smallest
            // size; with 0 the small files do too. A read-ahead of 20000 bytes holds little more
            // than one piece of 16384.
            for (std::int32_t smallest : {0, 65536}) {
                s.workers = 4;
                s.read_ahead = read_ahead;
                s.worker_file_min = smallest;
                // Compares inside EXPECT_TRUE, so a failure prints the two settings and not the
                // packed bytes.
                EXPECT_TRUE(pack_many(f, s, [] { return false; }) == one) << read_ahead << " " << smallest;
            }
        }
    }
}

TEST(Compressor, DynamicWorkersPassPlainOnlyWhenTheyHoldNothing) {
    const ManyFiles f;
    for (codec::Cipher cipher : {codec::cipher_none, codec::cipher_des}) {
        SCOPED_TRACE(cipher);
        CompSettings s;
        s.dynamic = true;
        s.cipher = cipher;
        // A writer never short: every piece is packed, as one packer does.
        const Packed one = pack_many(f, s, [] { return false; });
        s.workers = 4;
        s.read_ahead = 100000;
        // As the writer is never short, dynamic mode has no choice that depends on timing, and the
        // output can be compared byte for byte.
        EXPECT_TRUE(pack_many(f, s, [] { return false; }) == one);

        // A writer always short: the first piece finds the workers idle and
        // passes plain (packed plainly when enciphering); the rest as they come.
        const Packed p = pack_many(f, s, [] { return true; });
        ASSERT_EQ(p.marks.size(), f.marks.size());
        Decoded d = decode(p.bytes, qor::cipher::key_of("k2"));
        // How many pieces pass plain now depends on how fast the workers are. The test therefore
        // checks the restored files and the order of the flags, not the exact bytes.
        EXPECT_EQ(d.data, f.files);
        const Piece& first = d.pieces["long"].front();
        if (cipher == codec::cipher_none) EXPECT_EQ(first.flag, st::data_plain);
        else EXPECT_EQ(first.method, codec::method_of(cipher, codec::pack_plain));
        // Every run of blocks ends with its flag-2 block before a plain piece.
        for (const auto& [name, pieces] : d.pieces)
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                if (pieces[i].flag == st::data_plain) {
                    // The piece before a plain one may be plain or the closing block of a run, but
                    // not a block that promises more. With DES there are no plain pieces, so this
                    // finds nothing to check.
                    EXPECT_NE(pieces[i - 1].flag, st::data_compressed) << name;
                }
            }
    }
}

// A source that waits for its feeder every 10,000 bytes: what has come out
// by then is noted each time.
class WaitingSource : public MemSource {
public:
    // Keeps a reference to the sink, which must therefore be declared before the source and
    // outlive it.
    WaitingSource(std::string s, const MemSink& sink) : MemSource(std::move(s), -1), sink_(sink) {}
    int get(std::uint8_t* dst, int count) override {
        at_ += static_cast<std::size_t>(count);
        // True when a read passes a multiple of 10,000. A long read that passes two of them is
        // noted once: from 9000 a read of 16384 ends at 25384, and the count jumps from 0 to 2.
        if (at_ / 10000 != noted_) {
            noted_ = at_ / 10000;
            // Asks again until the answer is true. The size is noted after that, so it does not
            // depend on how far the workers happened to be.
            while (!about_to_wait()) {
            }
            out_sizes.push_back(sink_.out.size());
        }
        return MemSource::get(dst, count);
    }
    std::vector<std::size_t> out_sizes;

private:
    const MemSink& sink_;
    std::size_t at_ = 0, noted_ = 0;
};

TEST(Compressor, BeforeTheInputWaitsWorkersPutOutWhatOnePackerHad) {
    // (The file reader can wait for the index builder, which waits for the
    // file positions the compressor has not put out yet.)
    const ManyFiles f;
    std::vector<std::size_t> sizes[2];
    std::string outs[2];
    for (int k = 0; k < 2; ++k) {
        MemSink out;
        // Declared after out, whose size it reads during the run.
        WaitingSource in(f.m.s, out);
        CompSettings s = lzw();
        s.file_positions = true;
        s.workers = k == 0 ? 1 : 4;
        Compressor comp(s, in, out);
        ASSERT_EQ(comp.run(), CompEnd::input_ended);
        sizes[k] = in.out_sizes;
        outs[k] = out.out;
    }
    // Makes sure that the stops took place; two empty lists would also compare as equal.
    EXPECT_GT(sizes[0].size(), 20u);
    // Equal at every stop and not just at the end: output held back by the workers while the
    // source waits would make a number smaller.
    EXPECT_EQ(sizes[1], sizes[0]);
    EXPECT_TRUE(outs[1] == outs[0]);
}

TEST(Compressor, WorkersStopAtADamagedRecordAfterWhatCameBefore) {
    StreamMaker m;
    m.file("one", text(200000));
    m.end_file();
    m.file("two", text(100000, 2));
    // Follows the data of "two" directly, with no end-of-block record, so the file is still open
    // when the damaged record is met.
    m.s += st::encode_record(4242, "junk");
    for (int workers : {1, 3}) {
        MemSource in(m.s, -1);
        MemSink out;
        CompSettings s = lzw();
        s.workers = workers;
        Compressor comp(s, in, out);
        EXPECT_EQ(comp.run(), CompEnd::bad_record);
        EXPECT_EQ(comp.bad_type(), 4242u);
        EXPECT_EQ(out.end_code, -1);
        Decoded d = decode(out.out);
        // Workers may still hold packed data at that moment. It has to be put out before the run
        // returns, so both files are complete with one worker and with three.
        EXPECT_EQ(d.data["one"], text(200000));
        EXPECT_EQ(d.data["two"], text(100000, 2));
    }
}

}  // namespace
