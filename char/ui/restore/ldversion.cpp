// The file versions dialog of the restore screens: every version of one
// file across the chosen backups with the volume and date of its backup and
// its time and size (or its link target); the operator picks one and
// includes the file from exactly that backup, or looks at a version's
// details, stepping through the versions.
#include <array>
#include <cstring>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/launch/jobs.h"
#include "char/ui/restore/restoredefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/runstats.h"
#include "db/records_fields.h"

namespace qor::ui {

namespace {

namespace R = db::rec;
using filelist::status_word;

constexpr int kTitle = 827, kCountLabel = 828, kListTitle = 829, kListLabel = 830, kInclude = 92, kCancel = 13,
              kDetail = 97, kHelp = 2, kHelpTopic = 66;
constexpr int kDetailTitle = 838, kDetailLabel = 839, kNext = 325, kPrevious = 850, kQuit = 1;
constexpr int kFileHeading = 843, kSymlinkHeading = 844, kOtherHeading = 845, kVolumeLine = 1118,
              kBackupLine = 846, kSizeLine = 848, kOwnerLine = 849, kModifiedLine = 840, kAccessedLine = 841,
              kChangedLine = 842, kLinkLine = 847;
// Values of the kind word in a file's status. The two link kinds show a target instead of time and
// size; kind 2 changes only the heading of the detail screen and is otherwise treated like a plain
// file.
constexpr int kSymlink = 0, kHardLink = 1, kSecondHeadingKind = 2;
constexpr std::size_t kLineWidth = 63, kDetailWidth = 76, kVolumeChars = 6, kMaxArgument = 59;
// Must equal the number of DetailLine values, since it sizes the labels, their texts and the table
// of screen rows, all indexed by that enum.
constexpr std::size_t kDetailLines = 10;


std::string cut(const std::string& s) { return s.substr(0, kMaxArgument); }

// ---------------------------------------------------------------- lookups

// The volume name and the backup date of a version, blank when the
// database does not have them.
void look_up_backup(int db, FileVersion& v) {
    v.volume_name.clear();
    v.backup_date.clear();
    if (db < 0) return;
    std::array<std::uint8_t, R::voluse::kSize> use{};
    // The volume is reached in two steps: the use records of the backup job are searched for the
    // one whose sequence equals v.volume, and its volume id then leads to the volume record with
    // the name.
    db::Search uses(db, R::voluse::kType, R::voluse::kVersion, R::voluse::kJobIndex, db::key_of({v.job_id}), false);
    bool found = false;
    while (uses.status() == 0 && uses.next(use) == 0)
        if (R::voluse::sequence.get(use.data()) == v.volume) {
            found = true;
            break;
        }
    (void)uses.close();
    std::array<std::uint8_t, R::vol::kSize> vol{};
    if (found && db::first_record(db, R::vol::kType, R::vol::kVersion, R::vol::kIdIndex,
                                  db::key_of({R::voluse::volume_id.get(use.data())}), false, vol) == 0)
        v.volume_name = R::vol::name.str(vol.data()).substr(0, kVolumeChars);
    // The backup run's own record, by its id.
    std::array<std::uint8_t, R::job::kSize> job{};
    // Looked up whether or not a volume was found, so a version can have a backup date and still a
    // blank volume name.
    if (db::first_record(db, R::job::kType, R::job::kVersion, R::job::kIdIndex, db::key_of({v.job_id}), false, job) ==
        0)
        v.backup_date = kvlstrftime(defs::dateorder.c_str(), R::job::start_time.get(job.data()));
}

// Sizes come as signed 32-bit words, so a file of 2 GB or more appears negative. Reading the same
// bits as unsigned restores it: -2147483648 becomes 2147483648. The double is needed because the
// value no longer fits a signed 32-bit integer.
std::string size_text(std::int32_t size) {
    return size >= 0 ? stats::itos(size) : stats::dtos(static_cast<double>(static_cast<std::uint32_t>(size)));
}

// Overwrites part of a line without ever lengthening it: text is clipped at the width and at the
// line's end, and a column past the end writes nothing. This keeps the list columns aligned
// whatever the field lengths.
void put_at(std::string& line, std::size_t col, const std::string& text, std::size_t width) {
    if (col >= line.size()) return;
    const std::string t = text.substr(0, std::min(width, line.size() - col));
    line.replace(col, t.size(), t);
}

// ---------------------------------------------------------------- versions dialog

struct Versions {
    std::vector<FileVersion> versions;
    // Two separate selections: highlighted follows the list cursor, while chosen is the version
    // explicitly marked, or -1 for none. Both index versions, which keeps its size while the
    // dialog is open.
    int highlighted = 0, chosen = -1;
    IncludeVersion include = nullptr;
    void* client = nullptr;
    ListEntry* entries = nullptr;
    Frame* frame = nullptr;
    Label* count = nullptr;
    List* list = nullptr;
};

// Takes a zero-based number and shows it one-based, so 0 of 3 versions reads as 1 and 3. It
// overwrites message arguments 0 and 1.
std::string count_text(int number, std::size_t count) {
    msgsetarg(0, std::to_string(number + 1));
    msgsetarg(1, std::to_string(count));
    return msgretrievechar(kvlmessages, kCountLabel, nullptr, nullptr, msgargs);
}

void show_count(Versions* s) {
    const std::string text = count_text(s->highlighted, s->versions.size());
    kvlChangeLabel(s->count, 2, reinterpret_cast<std::intptr_t>(text.c_str()));
}

// Fills in each version's volume, date and size text and builds the list lines from them. The
// detail screen reads those same fields, so this must have run before it opens. If the database
// cannot be opened, the list still appears, with volume and backup date blank.
void kvlldversionbuildlist(Versions* s) {
    launch::Connection own;
    const int db = own.open() == 0 ? own.fd() : -1;
    const int n = static_cast<int>(s->versions.size());
    auto* entries = new ListEntry[static_cast<std::size_t>(n)];
    for (int i = 0; i < n; ++i) {
        FileVersion& v = s->versions[static_cast<std::size_t>(i)];
        look_up_backup(db, v);
        // Set before version_line is called, which takes the size from this text and not from the
        // status.
        v.size_text = size_text(status_word(v.status, filelist::sw_size));
        const std::string line = version_line(v, i == s->chosen);
        kvlListAddEntry(entries, i, i, 0, 2, 1, {{reinterpret_cast<std::intptr_t>(line.c_str()), -1}});
    }
    ListEntry* old = s->entries;
    s->entries = entries;
    // On the first call the list does not exist yet and is later created with s->entries. On later
    // calls it gets the new array before the old one is freed, so it is not left showing freed
    // entries.
    if (s->list) kvlListChangeDisplay(s->list, n, -1, nullptr, entries, nullptr, nullptr, s->highlighted);
    if (old) kvlFreeListStrucDirect(old, n);
}

void close_versions(Versions* s) {
    (void)kvlDestroyWidget(s->frame);
    kvlFreeListStrucDirect(s->entries, static_cast<int>(s->versions.size()));
    delete s;
}

// Choosing toggles: with version 2 chosen, choosing 2 again clears the choice and choosing 4 moves
// it there. The lines are rebuilt because the mark is part of their text.
void kvlldversionListChoiceCB(Widget*, void* client, void* call) {
    auto* s = static_cast<Versions*>(client);
    const int index = static_cast<ListChooseData*>(call)->index;
    if (index < 0) return;
    s->chosen = s->chosen == index ? -1 : index;
    s->highlighted = index;
    kvlldversionbuildlist(s);
}

void kvlldversionListHighlightCB(Widget*, void* client, void* call) {
    auto* s = static_cast<Versions*>(client);
    // A negative index from the list is taken as 0, so highlighted stays usable as an index for
    // the count and the detail screen.
    s->highlighted = std::max(static_cast<ListMovedData*>(call)->index, 0);
    show_count(s);
}

void kvlldversionOk(Widget*, void* client, void*) {
    auto* s = static_cast<Versions*>(client);
    // An explicit choice wins over the cursor; with none made, the highlighted version is the one
    // included.
    const int pick = s->chosen >= 0 ? s->chosen : s->highlighted;
    if (pick < 0 || pick >= static_cast<int>(s->versions.size())) return;
    // Version, callback and client are copied before close_versions frees them, so the callback
    // runs with the dialog already gone.
    const FileVersion v = s->versions[static_cast<std::size_t>(pick)];
    const IncludeVersion include = s->include;
    void* include_client = s->client;
    close_versions(s);
    if (include) include(include_client, v);
}

void kvlldversionCancel(Widget*, void* client, void*) { close_versions(static_cast<Versions*>(client)); }

// ---------------------------------------------------------------- detail screen

struct Detail {
    // Borrowed from the versions dialog, which must stay open while this screen is; quitting the
    // detail screen frees only the Detail record.
    const Versions* versions = nullptr;
    int current = 0;
    Frame* frame = nullptr;
    std::array<Label*, kDetailLines> lines{};
};

// The order matters: kvllddetailbldscreen treats the range from dl_size to dl_changed as the lines
// of a non-link file and hides it as a block for links.
enum DetailLine { dl_heading, dl_count, dl_volume, dl_backup, dl_size, dl_owner, dl_modified, dl_accessed, dl_changed,
                  dl_link };

std::string message_line(int number, std::initializer_list<std::string> args) {
    int i = 0;
    for (const std::string& a : args) msgsetarg(i++, cut(a));
    return msgretrievechar(kvlmessages, number, nullptr, nullptr, msgargs).substr(0, kDetailWidth);
}

// Uses the owner text kept in the status, or the numeric ids when there is none, so user 200 in
// group 1 shows as "200/1".
std::string owner_text(const FileVersion& v) {
    const std::string owner = filelist::status_text(v.status);
    if (!owner.empty()) return owner;
    return std::to_string(status_word(v.status, filelist::sw_uid)) + "/" +
           std::to_string(status_word(v.status, filelist::sw_gid));
}

// Fills all ten lines for the current version and then decides which are visible, so stepping
// between a link and a plain file switches the layout in place. d->current must be a valid index;
// it is not checked here.
void kvllddetailbldscreen(Detail* d) {
    const auto& all = d->versions->versions;
    const FileVersion& v = all[static_cast<std::size_t>(d->current)];
    const int kind = status_word(v.status, filelist::sw_kind);
    const bool link = kind == kSymlink || kind == kHardLink;
    const char* date = defs::dateorder.c_str();
    std::array<std::string, kDetailLines> text;
    const int heading = kind == kSymlink ? kSymlinkHeading : kind == kSecondHeadingKind ? kOtherHeading : kFileHeading;
    text[dl_heading] = message_line(heading, {v.name});
    text[dl_count] = message_line(kCountLabel, {std::to_string(d->current + 1), std::to_string(all.size())});
    text[dl_volume] = message_line(kVolumeLine, {v.volume_name, v.backup_date});
    text[dl_backup] = message_line(kBackupLine, {v.ident});
    text[dl_size] = message_line(kSizeLine, {v.size_text});
    text[dl_owner] = message_line(kOwnerLine, {owner_text(v) + "    " + mode_text(status_word(v.status, filelist::sw_mode))});
    text[dl_modified] = message_line(kModifiedLine, {kvlstrftime(date, status_word(v.status, filelist::sw_mtime))});
    text[dl_accessed] = message_line(kAccessedLine, {kvlstrftime(date, status_word(v.status, filelist::sw_atime))});
    text[dl_changed] = message_line(kChangedLine, {kvlstrftime(date, status_word(v.status, filelist::sw_ctime))});
    text[dl_link] = message_line(kLinkLine, {v.link});
    for (std::size_t i = 0; i < kDetailLines; ++i) {
        kvlChangeLabel(d->lines[i], 2, reinterpret_cast<std::intptr_t>(text[i].c_str()));
        const bool file_line = i >= dl_size && i <= dl_changed;
        // For a link, the size, owner and time lines are hidden and the link line is shown; for
        // other kinds it is the reverse. Heading, count, volume and backup stay visible in both
        // cases.
        const bool shown = i == dl_link ? link : !file_line || !link;
        if (shown) kvlFrameRealize(d->frame, d->lines[i]);
        else kvlFrameUnrealize(d->frame, d->lines[i]);
    }
}

// Stops at the last version, as Previous stops at the first; neither wraps around. Stepping leaves
// the highlight in the versions list where it was.
void kvllddetailNext(Widget*, void* client, void*) {
    auto* d = static_cast<Detail*>(client);
    if (d->current + 1 >= static_cast<int>(d->versions->versions.size())) return;
    ++d->current;
    kvllddetailbldscreen(d);
}

void kvllddetailPrevious(Widget*, void* client, void*) {
    auto* d = static_cast<Detail*>(client);
    if (d->current == 0) return;
    --d->current;
    kvllddetailbldscreen(d);
}

void kvllddetailQuit(Widget*, void* client, void*) {
    auto* d = static_cast<Detail*>(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void kvllddetail(const Versions* s) {
    auto* d = new Detail;
    d->versions = s;
    d->current = s->highlighted;
    d->frame = kvlCreateFrame(kDetailTitle, 19, 80, 2, 0, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    // The link line takes the place of the size line.
    const int rows[kDetailLines] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 6};
    for (std::size_t i = 0; i < kDetailLines; ++i)
        d->lines[i] = kvlCreateLabel(d->frame, 2, reinterpret_cast<std::intptr_t>(""), -1, 0, 0, 0, rows[i], 2,
                                     static_cast<int>(kDetailWidth), 1, true);
    (void)kvlCreateLabel(d->frame, 1, kDetailLabel, 0, 0, 0, 300, 12, 2, 0, 1, true);
    const BarItemDesc items[] = {{kNext, nullptr, d, kvllddetailNext, 1, 0, 0},
                                 {kPrevious, nullptr, d, kvllddetailPrevious, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0},
                                 {kQuit, nullptr, d, kvllddetailQuit, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 4);
    (void)kvlRealizeWidget(d->frame);
    // The labels are created empty; this puts in the text of the highlighted version and hides the
    // lines it does not use.
    kvllddetailbldscreen(d);
}

void kvlldversionDetail(Widget*, void* client, void*) {
    auto* s = static_cast<Versions*>(client);
    if (!s->versions.empty()) kvllddetail(s);
}

}  // namespace

// Shows the nine permission bits as owner/group/others, so 0750 gives "rwx/r-x/---". Higher mode
// bits are ignored.
std::string mode_text(std::int32_t mode) {
    std::string t = "---/---/---";
    static constexpr std::array<std::pair<int, char>, 9> bits{{{0400, 'r'}, {0200, 'w'}, {0100, 'x'}, {040, 'r'},
                                                              {020, 'w'}, {010, 'x'}, {04, 'r'}, {02, 'w'}, {01, 'x'}}};
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (mode & bits[i].first) t[i + i / 3] = bits[i].second;
    return t;
}

// Builds one fixed line of 63 characters: mark in column 0, volume from 1, backup date from 8,
// then either a link target from 19 or the modification time from 29 and the size at the right
// edge.
std::string version_line(const FileVersion& v, bool chosen) {
    std::string line(kLineWidth, ' ');
    if (chosen) line[0] = '~';
    put_at(line, 1, v.volume_name, kVolumeChars);
    // The date may run on towards the end of the line; the fields written after it overwrite what
    // reaches into their columns, so for a link only the part before column 19 remains.
    put_at(line, 8, v.backup_date, kLineWidth);
    const int kind = status_word(v.status, filelist::sw_kind);
    if (kind == kSymlink) {
        // The arrow and target fill the rest exactly: 3 + 41 characters from column 19 end at 63,
        // as do 2 + 42 for a hard link.
        put_at(line, 19, "-->" + v.link.substr(0, 41), kLineWidth);
    } else if (kind == kHardLink) {
        put_at(line, 19, "->" + v.link.substr(0, 42), kLineWidth);
    } else {
        put_at(line, 29, kvlstrftime(defs::dateorder.c_str(), status_word(v.status, filelist::sw_mtime)), 18);
        const std::string size = v.size_text.substr(0, 15);
        // Right-aligns the size: "12345" starts at column 58. The cut to 15 characters keeps it
        // from starting before column 48, clear of the time, which ends at column 46.
        put_at(line, kLineWidth - size.size(), size, size.size());
    }
    return line;
}

// Takes the versions by value and keeps them until the dialog closes. An empty set opens nothing,
// which lets the code below use the first version's name for the heading; a chosen index outside
// the versions counts as no choice.
void kvlldversion(Widget*, std::vector<FileVersion> versions, int chosen, IncludeVersion include, void* client) {
    if (versions.empty()) return;
    auto* s = new Versions;
    s->versions = std::move(versions);
    s->chosen = chosen >= 0 && chosen < static_cast<int>(s->versions.size()) ? chosen : -1;
    s->include = include;
    s->client = client;
    s->frame = kvlCreateFrame(kTitle, 15, 66, 4, 7, 2);
    if (!s->frame) {
        delete s;
        return;
    }
    (void)kvlCreateLabel(s->frame, 2, reinterpret_cast<std::intptr_t>(s->versions.front().name.c_str()), -1, 0, 0, 0,
                         1, 2, 60, 1, true);
    const std::string count = count_text(0, s->versions.size());
    s->count = kvlCreateLabel(s->frame, 2, reinterpret_cast<std::intptr_t>(count.c_str()), -1, 0, 0, 0, 2, 2, 40, 1,
                              true);
    // Comes before the list is created, because the list takes its first entries from s->entries.
    kvlldversionbuildlist(s);
    const int columns[] = {0};
    const std::string heading = widget_text(kListTitle, nullptr, nullptr);
    s->list = kvlCreateList(s->frame, 0, 0, 0, 0, 4, 1, 64, 6, static_cast<int>(s->versions.size()), 1, columns,
                            s->entries, heading.c_str(), 0, 0, true);
    kvlListAddChooseChar(s->list, '*');
    kvlListNumLeadChars(s->list, 1);
    kvlAddCallback(s->list, cr_choose, kvlldversionListChoiceCB, s);
    kvlAddCallback(s->list, cr_moved, kvlldversionListHighlightCB, s);
    (void)kvlCreateLabel(s->frame, 1, kListLabel, 0, 0, 0, 300, 11, 2, 0, 1, true);
    const BarItemDesc items[] = {{kInclude, nullptr, s, kvlldversionOk, 1, 0, 0},
                                 {kCancel, nullptr, s, kvlldversionCancel, 0, 0, 0},
                                 {kDetail, nullptr, s, kvlldversionDetail, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kHelpTopic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(s->frame, items, 4);
    (void)kvlRealizeWidget(s->frame);
}

}  // namespace qor::ui
