// The index of a backup taken from its tape.  A backup that keeps its index
// on the volume writes a copy of the index file as the tape file behind the
// dump: the index header record, the start-of-dump copy, then every other
// record, the last block padded with zero bytes.  A restore told to read its
// index from the volume copies that tape file into a private file and is
// then guided by the copy as by an index file given by name.
//
// The copy is known by its first two records: an index header followed by a
// start-of-dump copy whose date is the date of the dump in front of it.
// The tape files between the dump's first and the copy (the rest of a dump
// whose partitions end in file marks, empty files) are passed over; another
// dump's start, another backup's index or the end of the recorded data ends
// the search without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mtload/volume.h"

namespace qor::restore {

enum class VolumeIndexEnd {
    copied,
    no_dump,       // the dump the query names was not found on the volume
    no_index,      // no copy of the dump's index follows it
    read_failed,   // the tape could not be read or moved (err)
    write_failed,  // the copy could not be written (err)
    stopped,       // the run was told to stop
};

struct VolumeIndexCopy {
    VolumeIndexEnd end = VolumeIndexEnd::no_index;
    int err = 0;
    std::int32_t dump_date = 0;
    int tape_file = -1;       // the tape file the copy was read from
    std::uint64_t bytes = 0;  // the copy's length, without the padding
};

// On the tape open at `tape`: positions at the dump `q` names, then finds
// the index copy behind it and writes it to `out` (at its start).  Reads are
// of `record_size` bytes at most, the size of the tape's records.  The
// tape's position afterwards is left where the search ended.
[[nodiscard]] VolumeIndexCopy copy_volume_index(int tape, vol::DumpQuery q, std::size_t record_size, int out,
                                                const vol::TapeCtl& ctl);

// The same on a tape of another host: `sock` is a connection to its load
// device server, which has opened `device` and placed it at the start of
// the dump the run names.  The copy is found by placing the tape at the
// tape files behind the dump.
[[nodiscard]] VolumeIndexCopy copy_remote_volume_index(int sock, const std::string& device, std::size_t record_size,
                                                       int out, const vol::TapeCtl& ctl);

}  // namespace qor::restore
