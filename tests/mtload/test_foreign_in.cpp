// Foreign volumes through the dispatch loop into a real target directory:
// tar headers at their edges, the hand-made fbackup volume of the format's
// table, and AOS/VS records as the dump's file reader writes them.
#include "mtload/foreign_in.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mtdump/filelist.h"
#include "mtdump/foreign_out.h"
#include "mtdump/freader.h"
#include "tests/fixture/fixture.h"
#include "tests/mtdump/stream_sink.h"
#include "tests/mtload/restore_helpers.h"

using namespace qor::restore;
using restoretest::Collect;
using restoretest::MemSource;
namespace fs = std::filesystem;
namespace out = qor::dump::foreign;

namespace {

// Keeps the directory and the collected messages together, so that a new Target per case starts
// with nothing restored and all counts at zero.
struct Target {
    qortest::TempDir dir{"qorforin"};
    Collect rep;
    PassResult run(const std::string& volume, RecordReader& records, Restorer& r) {
        MemSource src;
        src.bytes = volume;
        EXPECT_EQ(r.open(), 0);
        // The last argument hands the loop a reader for foreign records; the restorer must already
        // be open. Callers build the restorer and the record reader on this same reporter, or the
        // counts in rep would miss messages.
        return run_pass(src, r, rep, PassSettings{}, &records);
    }
    PassResult tar(const std::string& volume) {
        RestoreSettings s;
        s.target = dir.path();
        Restorer r(s, rep);
        // The records keep working with the restorer through this pointer, so they are declared
        // after it and destroyed before it.
        MemberRecords records(tar_reader(rep), rep, &r);
        return run(volume, records, r);
    }
};

// A ustar member header (our writer's) and its data padded to 512.
std::string tar_member(const std::string& name, char type, const std::string& data = "", std::uint32_t mode = 0644) {
    out::Member m;
    m.name = name;
    m.typeflag = type;
    m.mode = mode;
    m.mtime = 1500000000;
    m.size = static_cast<std::int64_t>(data.size());
    std::string h;
    std::vector<out::Clamped> clamped;
    EXPECT_EQ(out::ustar_header(m, h, clamped), out::Refusal::none);
    std::string padded = data;
    // Rounds up to whole 512-byte blocks: 4 bytes become (4 + 511) / 512 * 512 = 512, while no
    // data stays at 0 and adds no block.
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return h + padded;
}

// Rewrites a header's checksum field after a change.
void reseal(std::string& h, std::size_t at, bool unsigned_sum = false) {
    // A tar checksum counts its own eight bytes as spaces, 8 * 32 = 256, which is why the sum
    // starts there and the loop leaves out 148 to 155. The signed and unsigned sums differ only
    // for bytes above 0x7F: 0xC3 adds 195 unsigned but -61 signed.
    std::int64_t sum = 256;
    for (std::size_t i = 0; i < 500; ++i)
        if (i < 148 || i >= 156) sum += unsigned_sum ? static_cast<unsigned char>(h[at + i]) : static_cast<signed char>(h[at + i]);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", static_cast<unsigned>(sum));
    // Six octal digits, a zero byte and a space fill the field exactly, so nothing behind it
    // moves. Even 500 bytes of 255 plus 256 make 127756, which is below 8^6 and fits six digits.
    h.replace(at + 148, 8, std::string(buf, 6) + std::string("\0 ", 2));
}

// Two 512-byte blocks of zeros mark the end of a tar archive.
const std::string tar_end(1024, '\0');

}  // namespace

TEST(ForeignIn, TarMembersAtTheirEdges) {
    // The paths in dirs and files must exist afterwards, but others are not looked for. The two
    // counts are numbers of messages, so two extended headers in one volume still expect
    // header_members of 1.
    struct Case {
        const char* name;
        std::string volume;
        std::vector<std::string> dirs, files;  // expected below the target
        int refused = 0;
        int header_members = 0;
    };
    // The name needs bytes above 0x7F, or both ways of summing would agree. These two add 364
    // unsigned and -148 signed, so the sums lie 512 apart.
    std::string unsigned_sum = tar_member("caf\xC3\xA9", '0', "x");
    reseal(unsigned_sum, 0, true);
    std::string slash_file = tar_member("d", '0');
    // The slash overwrites the zero byte that ended "d", and the rest of the name field is still
    // zero. The type flag stays that of a file, so the name alone makes it a directory. The
    // changed byte spoils the checksum, hence the reseal.
    slash_file.replace(0, 2, std::string("d/", 2));
    reseal(slash_file, 0);
    const Case cases[] = {
        {"only a deep file", tar_member("a/b/c.txt", '0', "deep") + tar_end, {"a", "a/b"}, {"a/b/c.txt"}},
        {"a sum of unsigned bytes", unsigned_sum + tar_end, {}, {"caf\xC3\xA9"}},
        {"a name ending in / is a directory", slash_file + tar_end, {"d"}, {}},
        {"extended headers are passed over, said once",
         tar_member("PaxHeaders/f", 'x', "20 path=whatever\n") + tar_member("PaxHeaders/g", 'x', "1") +
             tar_member("f", '0', "data") + tar_end,
         {}, {"f"}, 0, 1},
        {"names out of the target are refused", tar_member("../evil", '0', "x") + tar_member("ok", '0', "y") + tar_end,
         {}, {"ok"}, 1},
        {"a leading slash is taken off", tar_member("/abs/f", '0', "z") + tar_end, {"abs"}, {"abs/f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target t;
        PassResult res = t.tar(c.volume);
        EXPECT_EQ(res.end, PassEnd::end_of_dump);
        for (const auto& d : c.dirs) EXPECT_TRUE(fs::is_directory(t.dir / d)) << d;
        for (const auto& f : c.files) EXPECT_TRUE(fs::is_regular_file(t.dir / f)) << f;
        EXPECT_EQ(t.rep.count(msg_outside_target), c.refused);
        EXPECT_EQ(t.rep.count(msg_header_members), c.header_members);
        // Looks beside the target, where "../evil" would have landed had the name been followed.
        EXPECT_FALSE(fs::exists(t.dir.path() + "/../evil"));
    }
}

// The hand-made fbackup volume: a label, a file of 1,500 bytes (548 bytes
// passed over behind it), a directory whose stated size of 1,500 bytes is
// passed over whole (2,048), a file in it and the end block.
TEST(ForeignIn, FbackupVolumeRestoresAsTabled) {
    // Lays the text at offset 32 of a 1024-byte block. It may hold at most 992 bytes; a longer one
    // would lengthen the block and shift everything behind it. The explicit lengths keep the zero
    // bytes that end the tags and the magic.
    auto block = [](const char* tag1, const char* tag2, const std::string& text) {
        std::string b(1024, '\0');
        b.replace(0, 4, std::string(tag1, 3) + '\0');
        b.replace(4, 4, std::string(tag2, 3) + '\0');
        b.replace(8, 12, std::string("BLOCK MAGIC\0", 12));
        b.replace(32, text.size(), text);
        return b;
    };
    // The path starts at 32 + 36 = 68 in the block. Path and keys each end in a zero byte, and one
    // more zero, an empty string, closes the list.
    auto header = [&](const std::string& path, const std::vector<std::string>& keys) {
        std::string text(36, '\0');
        text += path + '\0';
        for (const auto& k : keys) text += k + '\0';
        return block("BOH", "EOH", text + '\0');
    };
    std::string label(2048, '\0');
    label.replace(0, 14, std::string("FBACKUP LABEL\0", 14));
    label.replace(146, 2, "10");  // 10 bytes of the label's own, rounded to 1,024
    const std::string data(1500, 'q');
    std::string vol = label + std::string(1024, 'L');
    // The modes are decimal with the file type included: 33188 is 0100644, 16877 is 040755 and
    // 33152 is 0100600, as the checks on st_mode expect below.
    vol += header("/top/file", {"st_size:1500", "st_mode:33188", "st_mtime:1500000000", "loginname:root"});
    vol += data + std::string(548, 'P');
    vol += header("/top/dir", {"st_size:1500", "st_mode:16877", "st_mtime:1500000100"});
    // If these bytes were not passed over, the next member header would be sought inside them and
    // the inner file would never be found.
    vol += std::string(2048, 'D');
    vol += header("/top/dir/inner", {"st_size:3", "st_mode:33152", "st_mtime:1500000200"});
    vol += "abc" + std::string(1021, 'P');
    vol += block("EOB", "EOT", "");

    Target t;
    RestoreSettings s;
    s.target = t.dir.path();
    Restorer r(s, t.rep);
    MemberRecords records(fbackup_reader(t.rep), t.rep, &r);
    PassResult res = t.run(vol, records, r);
    EXPECT_EQ(res.end, PassEnd::end_of_dump);
    EXPECT_EQ(qortest::read_file(t.dir / "top/file"), data);
    EXPECT_EQ(qortest::read_file(t.dir / "top/dir/inner"), "abc");
    struct stat sf{}, sd{}, si{};
    ASSERT_EQ(stat((t.dir / "top/file").c_str(), &sf), 0);
    ASSERT_EQ(stat((t.dir / "top/dir").c_str(), &sd), 0);
    ASSERT_EQ(stat((t.dir / "top/dir/inner").c_str(), &si), 0);
    EXPECT_EQ(sf.st_mode, 0100644u);
    EXPECT_EQ(sd.st_mode, 040755u);
    EXPECT_EQ(si.st_mode, 0100600u);
    EXPECT_EQ(sf.st_mtime, 1500000000);
    // Creating "inner" changes the directory's own time, so the stated one survives only if it is
    // set after the directory's contents are restored.
    EXPECT_EQ(sd.st_mtime, 1500000100);

    // A damaged member header is said so (and is bad input for the loop).
    Target bad;
    Restorer r2(s, bad.rep);
    MemberRecords broken(fbackup_reader(bad.rep), bad.rep, &r2);
    std::string v2 = vol;
    // The first member header follows the 2048-byte label and its 1024 further bytes, and its
    // magic stands 8 bytes in. The replacement has the same length, so only the magic is wrong and
    // no block moves.
    v2.replace(2048 + 1024 + 8, 5, "XXXXX");
    EXPECT_EQ(bad.run(v2, broken, r2).end, PassEnd::damaged);
    EXPECT_EQ(bad.rep.count(msg_fbackup_damaged), 1);
}

// AOS/VS records written by the file reader's own entry loop and read back
// by the restore: a directory with a file and a symbolic link.
TEST(ForeignIn, AosvsRecordsWrittenByTheFileReaderRestore) {
    qortest::TempDir src{"qorvssrc"};
    const std::string dir = src / "d", file = src / "d/f", link = src / "d/l";
    fs::create_directory(dir);
    const std::string data(40000, 'v');
    qortest::write_file(file, data);
    fs::create_symlink("f", link);
    timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
    // The time is set after the data is written, since writing would change it again. It is an
    // even number of whole seconds.
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);

    std::string list;
    // The list nests by its second number: the directory is 1, its contents 2, and an end entry
    // with 1 closes it. The symbolic link's entry carries path and link target in one string,
    // parted by ">".
    list += qor::dump::encode_entry(qor::dump::fl_directory, 1, 0, 0, dir);
    list += qor::dump::encode_entry(qor::dump::fl_file, 2, 40000, 0, file);
    list += qor::dump::encode_entry(qor::dump::fl_symlink, 2, 0, 0, link + ">f");
    list += qor::dump::encode_entry(qor::dump::fl_end_dir, 1, 0, 0, "");
    list += qor::dump::encode_entry(qor::dump::fl_end_list, 0, 0, 0, "");
    const std::string list_path = src / "list";
    qortest::write_file(list_path, list);

    struct Quiet : qor::dump::BuildReporter {
        void syserr(int, int, std::string_view) override {}
        void message(int, int, const std::vector<std::string>&) override {}
        std::optional<std::string> ask(int, int, int) override { return std::nullopt; }
    } quiet;
    struct Hooks : qor::dump::ReaderHooks {
        void print(std::string_view) override {}
    } hooks;
    qortest::StreamSink sink;
    qor::dump::BuildOptions bo;
    bo.tape_format = qor::fmt_aosvs;
    bo.update_atime = true;
    qor::dump::RecordBuilder builder(bo, sink, quiet);
    // The date record a dump starts with: 1 January 2001, 12:00:00.
    std::string date(16, '\0');
    const std::uint16_t words[] = {0x000E, 15, 0, 0, 12, 1, 1, 101};
    // Eight big-endian words of two bytes fill the 16 bytes. The 12 is the hour, and 101 counts
    // the years from 1900.
    for (std::size_t i = 0; i < 8; ++i) qor::layout::put_be16(date.data() + 2 * i, words[i]);
    // Put into the sink before the loop runs, so that the builder's records follow at offset 16,
    // where the check below looks for the first of them.
    sink.out = date;
    qor::dump::EntryLoop loop(builder, hooks, {});
    int fd = open(list_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(loop.filereader(fd, -1), qor::dump::LoopEnd::list_end);
    close(fd);
    // Ends the dump, so it comes after the last entry and before the sink is read back; the
    // restore expects an end of dump.
    builder.eod_block();
    EXPECT_EQ(sink.out.substr(16, 2), "\x04\x2E") << "a file status record follows the date";

    Target t;
    RestoreSettings s;
    s.target = t.dir.path();
    Restorer r(s, t.rep);
    AosvsRecords records;
    PassResult res = t.run(sink.out, records, r);
    EXPECT_EQ(res.end, PassEnd::end_of_dump);
    EXPECT_TRUE(res.start_of_dump);
    EXPECT_EQ(qortest::read_file(t.dir / "d/f"), data);
    EXPECT_EQ(fs::read_symlink(t.dir / "d/l"), "f");
    struct stat sf{};
    ASSERT_EQ(stat((t.dir / "d/f").c_str(), &sf), 0);
    EXPECT_LE(std::abs(sf.st_mtime - 1500000000), 2) << "AOS/VS keeps times to 2 seconds";
    EXPECT_EQ(sf.st_mode & 0777, 0644u);
}

TEST(ForeignIn, CpioInodeTableLinksFurtherNamesToTheFirst) {
    qor::restore::InodeTable t;
    std::string target;
    EXPECT_FALSE(t.chkhardlink(1, 7, 1, "single", target)) << "one link never enters the table";
    EXPECT_EQ(t.size(), 0u);
    // Trace of the pair (1, 9) with 3 links: "a" is entered and restored as a file, then "b" and
    // "c" are linked to it. With the third name all links are accounted for and the entry goes.
    EXPECT_FALSE(t.chkhardlink(1, 9, 3, "a", target));  // restored as a file
    EXPECT_FALSE(t.chkhardlink(2, 9, 2, "other", target)) << "another device";
    for (const char* further : {"b", "c"}) {
        // Cleared each time, so a call that left the target alone could not pass on the value from
        // the call before.
        target.clear();
        EXPECT_TRUE(t.chkhardlink(1, 9, 3, further, target)) << further;
        EXPECT_EQ(target, "a") << further;
    }
    EXPECT_EQ(t.size(), 1u) << "only the other device's entry is left";
    // The pair stands for a new file now.
    EXPECT_FALSE(t.chkhardlink(1, 9, 2, "d", target));
}
