#include "mtload/index_on_volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/mtio.h>
#include <unistd.h>
#include <vector>

#include "common/device.h"
#include "common/indexfile.h"
#include "common/layout.h"
#include "common/stream.h"
#include "tests/fixture/fixture.h"

using namespace qor::restore;
namespace dev = qor::dev;
namespace ix = qor::indexfile;

namespace {

constexpr std::size_t bs = 1024;

std::string start_of_dump(std::uint32_t type, std::int32_t date) {
    std::string payload(ix::start_of_dump_size - qor::stream::record_header_size, '\0');
    qor::layout::put_be32(reinterpret_cast<std::uint8_t*>(payload.data()) + 12, static_cast<std::uint32_t>(date));
    return qor::stream::encode_record(type, payload);
}

// An index of `length` bytes for the dump of `date`: the header (its text
// sized to make up the length), the start-of-dump copy and one name.
std::string index_of(std::int32_t date, std::size_t length) {
    const std::string rest = start_of_dump(ix::rec_start_of_dump, date) +
                             qor::stream::encode_record(qor::stream::rec_name, std::string("wanted\0", 7));
    return ix::encode_header(std::string(length - rest.size() - qor::stream::record_header_size, 'h')) + rest;
}

// A tape file's contents: blocks of `bs`, the last padded with zeros.
std::vector<std::string> blocks_of(std::string data) {
    data.resize((data.size() + bs - 1) / bs * bs, '\0');
    std::vector<std::string> out;
    for (std::size_t at = 0; at < data.size(); at += bs) out.push_back(data.substr(at, bs));
    return out;
}

std::string dump_of(std::int32_t date) { return start_of_dump(qor::stream::rec_start_of_dump, date) + std::string(3000, 'd'); }

// A simulated tape of the given tape files, each ended by a file mark.
void make_tape(qortest::InstallDir& inst, const std::vector<std::string>& files) {
    qortest::write_file(inst / "simtape", "/dev/nst0 t.img\n");
    dev::Volume fd(dev::dev_open("/dev/nst0", O_WRONLY));
    ASSERT_TRUE(fd);
    for (const auto& f : files) {
        for (const auto& b : blocks_of(f)) ASSERT_EQ(dev::dev_write(fd.get(), b.data(), b.size()), static_cast<ssize_t>(bs));
        ASSERT_EQ(dev::dev_mtop(fd.get(), MTWEOF, 1), 0);
    }
}

}  // namespace

// The copy is found behind the dump's tape files, whatever lies between,
// and comes back without its padding; without a copy of the dump's own
// index the search ends empty, never with another dump's.
TEST(IndexOnVolume, TheCopyBehindTheDumpIsTakenAndNoOther) {
    const std::int32_t date = 1700000000, later = 1700086400;
    const std::string idx = index_of(date, 1500), idx_tail = index_of(date, 1020), other = index_of(later, 1500);
    // A partition's tape file holds the dump's data on from any byte: this
    // one begins with the start of dump's type.
    const std::string middle = qor::stream::encode_record(qor::stream::rec_start_of_dump, std::string(5000, 'x'));
    const std::string capacity = qor::stream::encode_record(71799, std::string(4, '\0'));
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::int32_t identifier;
        VolumeIndexEnd end;
        std::string copy;
        int tape_file;
    } cases[] = {
        {"behind partitions and an empty file", {dump_of(date), middle, "", idx, capacity}, 0, VolumeIndexEnd::copied, idx, 3},
        {"padding shorter than a record header", {dump_of(date), idx_tail}, 0, VolumeIndexEnd::copied, idx_tail, 1},
        {"the second dump's", {dump_of(later), other, dump_of(date), idx}, 1, VolumeIndexEnd::copied, idx, 3},
        {"no copy before the end of the data", {dump_of(date), capacity}, 0, VolumeIndexEnd::no_index, "", -1},
        {"the next dump's is not taken", {dump_of(date), dump_of(later), other}, 0, VolumeIndexEnd::no_index, "", -1},
        {"another backup's index", {dump_of(date), other}, 0, VolumeIndexEnd::no_index, "", -1},
        {"no such dump", {dump_of(date), idx}, 3, VolumeIndexEnd::no_dump, "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qortest::InstallDir inst;
        make_tape(inst, c.files);
        qortest::TempDir work("qorixv");
        const std::string copy = work / "copy";
        const int out = ::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(out, 0);
        dev::Volume tape(dev::dev_open("/dev/nst0", O_RDONLY));
        ASSERT_TRUE(tape);
        vol::DumpQuery q;
        q.identifier = c.identifier;
        const VolumeIndexCopy got = copy_volume_index(tape.get(), q, bs, out, {});
        ::close(out);
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.tape_file, c.tape_file);
        if (c.end != VolumeIndexEnd::copied) continue;
        EXPECT_EQ(got.dump_date, date);
        EXPECT_EQ(got.bytes, c.copy.size());
        EXPECT_EQ(qortest::read_file(copy), c.copy);
        std::int32_t checked = 0;
        EXPECT_EQ(ix::check_index(copy, checked), 0);
        EXPECT_EQ(checked, date);
    }
}
