// The help file: an index of 4096 big-endian offsets (one per topic, -1 for
// none) followed by one record per topic holding its short title, long
// title, references and text.  Topics are read through a cache of five
// records; in help-editing mode changed topics are appended and the index
// rewritten, and the file is compacted into a fresh copy at exit.
//
// The file is changed so that a crash at any moment leaves it readable:
// a topic's record is written and synced before the index points at it, and
// the compacted copy is written whole and synced under a name of its own
// before it replaces the file (the previous file stays as `oldhelp`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "char/widgets/widgets.h"

inline constexpr int kHelpTopics = 4096;
inline constexpr int kHelpIndexSize = kHelpTopics * 4;
inline constexpr int kHelpFirstNewTopic = 1001;
inline constexpr int kHelpMaxText = 32767;  // with its zero byte
inline constexpr std::uint16_t kHelpNoTarget = 65535;
// Help files and exports: every operator reads them, only their writer
// changes them (the umask may narrow them further).
inline constexpr unsigned kHelpFileMode = 0644;

// 1 in help-editing mode (the start-up's -edithelp).
extern int edithelp;
// The open help file, -1 when there is none.
extern int hlpfd;

// One topic as the file holds it (references in host order here).
struct HelpRecord {
    std::string short_title, long_title;
    std::vector<HelpRef> refs;
    std::string text;
};
// The record's bytes in the file's layout (big-endian, lengths counting
// the zero bytes); texts longer than the layout allows are cut.
[[nodiscard]] std::vector<std::uint8_t> encode_help_record(const HelpRecord& r);
// The record at the start of `bytes`, or nothing when it is cut short or
// its lengths are impossible.
[[nodiscard]] std::optional<HelpRecord> decode_help_record(std::span<const std::uint8_t> bytes);

// Opens <install dir>/help (for writing too in help-editing mode) and reads
// its index; a missing or short file gives an empty index.
void hlpinit();
// Closes the file and empties the cache (the program's end).
void hlpclose();

// Whether the index holds a record for the topic.
[[nodiscard]] bool hlphasrecord(int topic);
[[nodiscard]] std::string hlpreadshorttitle(int topic);
[[nodiscard]] std::string hlpreadlongtitle(int topic);
[[nodiscard]] std::string hlpreadtext(int topic);
[[nodiscard]] int hlpreadnumentries(int topic);
[[nodiscard]] std::vector<HelpRef> hlpreadentries(int topic);

// Writes a topic (-1: the first free number from 1001 on); a part not given
// (null, or -1 references) is kept from the topic's present record.  The
// topic's number, or -1 with errno set when it could not be written.
int hlpputhelp(int topic, const char* short_title, const char* long_title, int nrefs, const HelpRef* refs,
               const char* text);
// The lowest topic whose short title is exactly `short_title`, or -1.
[[nodiscard]] int hlpgetcb(const std::string& short_title);
// Compacts the help file (help-editing mode); 0, or an errno value when the
// file was left as it was.
int hlpcompress();
