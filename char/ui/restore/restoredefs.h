// The restore definition screens around the main restore screen: the
// definition screen with its grouped option summary, the dialogs that set
// groups of restore switches (file control, partial restore, filters), the
// restore source screen and the index file dialog; the dialogs the backup
// editor shares (directory and host, interaction, reports) are shared/'s.  They all work on the program's restore definition: the restore
// switch set `loadswitches`, the restore source `kvldumpfile` and the index
// text `kvlindex`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/defs/filelist.h"
#include "char/defs/restoredef.h"
#include "char/launch/ldjobs.h"
#include "char/ui/restore/loadtemplates.h"
#include "char/widgets/widgets.h"

namespace qor::ui {

// What the definition screen shows of the restore screens' choice of
// backups: the chosen host, how many backups are chosen and how many of
// them have an index, and the choice mode (3 every indexed run of the host,
// 2 every run, 0 one run with its incrementals, 1 one by one).
struct ChosenSummary {
    std::string host;
    int backups = 0;
    int indexed = 0;
    int mode = 3;
};

// The display lines of the restore templates that head the summary; the
// template table sets it once it exists (no lines until then).
using TemplateLines = std::vector<std::string> (*)();
extern TemplateLines restore_template_lines;

// ---- the definition screen ----

// Opens the screen over `parent`; `connection` reads device names.
void kvlbuildload(Widget* parent, int connection, const ChosenSummary& chosen);
// The summary lines: the template lines, then per listed group that is on
// a heading (centred) whenever the group changes, and one line per switch.
[[nodiscard]] std::vector<std::string> kvlBuildLoadBuildOptions(int connection);
// Rebuilds and redisplays the summary of the open screen (nothing when no
// screen is open); the option dialogs call it after OK.
void kvlBuildLoadOptionsChangeCB();
// Relabels host and directory and rebuilds the summary.
void kvlBuildLoadChangeDirCB(Widget* w, void* client, void* call);

// ---- option dialogs of the restore switch set ----

void kvlldfilectl(Widget* parent, void* client, void* call);
void kvlldpartial(Widget* parent, void* client, void* call);

// The overwrite rule (1..8) of the file control dialog from the switches,
// and the switches a rule turns on.
[[nodiscard]] int overwrite_rule(const defs::SwitchSet& set);
void put_overwrite_rule(defs::SwitchSet& set, int rule);

// The partial restore's check: 0 when the two bounds may be stored, else
// the message to show (487 empty, 555 too large, 879 first above last);
// `bad` gets the text the message names.
[[nodiscard]] int check_byte_range(bool first_on, const std::string& first, bool last_on, const std::string& last,
                                   std::string& bad);

// ---- index file ----

// The index file dialog; OK stores the text into kvlindex and, when it is
// not empty, into switch 87.
void getindex(Widget* parent, void* client, void* call);
void kvlindex_store(const std::string& text);

// ---- restore source ----

// `client` points to the opener's database connection (an int).
void getdumpfile(Widget* parent, void* client, void* call);

// ---- execute ----

// The execute dialog over the restore screens' chosen runs (which must
// outlive it: the operator's verified keys are marked in them) and a copy
// of their templates.
void kvlldDelayed(Widget* parent, std::vector<launch::ChosenBackup>& chosen,
                  std::vector<launch::RestoreTemplate> templates);

// Six two-character fields a dialog types a moment into: year, month, day,
// hour, minute, second (shown with the date in the configured order).
struct DateFields {
    char text[6][3] = {};
};
[[nodiscard]] DateFields date_fields_of(std::int32_t time_value);
[[nodiscard]] DateFields date_fields_now();
// The six fields as entries of `f` in `row` from column `col`, the date in
// the configured order, "/", " " and ":" between them; the entries and the
// separators are appended to `widgets`.
void add_date_entries(Frame* f, int row, int col, DateFields& fields, char* changed, std::vector<Widget*>& widgets);
// The field numbers of the date in the order a date order shows them.
[[nodiscard]] std::array<int, 3> date_field_order(int order);
// 0 with the local time of the fields (a year below 30 in 2000-2029), 404
// for a date that does not exist, 511 for a time of day that does not;
// `shown` gets the date as typed, in the configured order.
[[nodiscard]] int check_typed_date(const DateFields& fields, std::int32_t& time_value, std::string& shown);

// ---- filters ----

// The restore filters: two time bounds (switch 5 before, switch 1 after)
// with the kind of time each compares, the largest and smallest file size
// (83, 84), the first and last path of a range (6, 0) and a file of further
// templates (112).
struct RestoreFilters {
    struct Time {
        std::int32_t on = 0, kind = 2;  // 1 access, 2 modification, 3 status change
        DateFields when;
    };
    std::array<Time, 2> times;
    std::int32_t largest_on = 0, smallest_on = 0, first_on = 0, last_on = 0, pattern_on = 0;
    std::string largest, smallest, first, last, pattern;
};
// The filters of a restore switch set; a bound not set starts at today's
// midnight, the sizes at 2147483647 and 0.
[[nodiscard]] RestoreFilters read_restore_filters(const defs::SwitchSet& s);
// 0, or the message of the first field that is on and refused (487 empty,
// 404 no such date, 511 no such time of day, 555 a size above 2147483647,
// 885 a path not beginning with "/"); `bad` gets the text it names.
[[nodiscard]] int check_restore_filters(const RestoreFilters& f, std::string& bad);
// Every filter's switches off, then set from the filters that are on.
void write_restore_filters(const RestoreFilters& f, defs::SwitchSet& s);
// The filter dialog of the restore definition screen; OK writes the
// switches into loadswitches and rebuilds the screen's summary.
void kvlldfilter(Widget* parent, void* client, void* call);

// ---- save ----

// What the save dialog stores: the restore being defined (the globals)
// under the definition's name with its owner, group and permission digits;
// `stored(client, as_new)` runs once the database has taken it (the
// restore screens rebuild their list of backups).
struct RestoreSave {
    int connection = -1;
    defs::RestoreDefinition* def = nullptr;
    void (*stored)(void* client, bool as_new) = nullptr;
    void* client = nullptr;
};
// Always as a new definition; under the current name (as a new one while
// the definition has no name).
void kvlloadsaveNewName(Widget* w, const RestoreSave& save);
void kvlloadsaveOldName(Widget* w, const RestoreSave& save);
void kvlloadsaveas(Widget* w, const RestoreSave& save, bool as_new);

// ---- template editors ----

// A version rule resolved in the main restore screen's tree and file list:
// 0 with the backup of the version the rule picks, else the message to show
// (1020 no such directory, 1021 no such file, 1022 no version fits).
struct VersionFound {
    int message = 0;
    std::string ident, extra;
};
using FindVersion = VersionFound (*)(void* client, const std::string& path, const std::string& choice);

// What the template editors work on: the program's table (replaced at the
// list editor's OK), the chosen backups' index rows, the number of chosen
// backups and of those with an index, what runs after OK, the main restore
// screen's lookup (none while it shows no tree) and the path a new entry
// starts from (empty: the restore directory and "/#").
struct TemplateEditing {
    std::vector<LoadTemplate>* table = nullptr;
    const std::vector<master::ListEntry>* indx = nullptr;
    int backups = 0, index_entries = 0;
    void (*done)(void* client) = nullptr;
    void* done_client = nullptr;
    FindVersion find = nullptr;
    void* find_client = nullptr;
    std::string default_path;
};
void kvlldtempexplode(Widget* parent, const TemplateEditing& editing);
// The add/modify dialog over `table` (the list editor's copy): `entry` -1
// adds after the last; `stored(client)` runs once an entry is stored.
void kvlldtempAddModify(int entry, std::vector<LoadTemplate>& table, const TemplateEditing& editing,
                        void (*stored)(void*), void* client);
// A typed path as a stored template: "/" put in front, "*" as "+" (and as
// "+/#" where it names a whole last level, or a level with more than "#"
// below it); 0, or the switch catalogue's message 64 (a "#" that is not a
// level of its own) or 173 (an empty level).  `pattern`: the path has a
// wildcard.
[[nodiscard]] int stored_template(std::string_view typed, std::string& stored, bool& pattern);

// ---- file versions ----

// One version of a file as the versions dialog shows it: what the index
// entry recorded, the backup it comes from (its identifying and extra text
// as the restore templates name it, its run and the file's volume
// sequence), and the texts the dialog fills in.
struct FileVersion {
    filelist::StatusBlock status{};
    std::string name, link;  // link: a link's target, empty when none
    std::string ident, extra;
    std::int32_t index_row = 0, job_id = 0, volume = 0;
    std::string volume_name, backup_date, size_text;
};
// What Include does with the version picked: the main restore screen adds
// the include template of its file from exactly that backup and refreshes.
using IncludeVersion = void (*)(void* client, const FileVersion& version);
// The dialog over the versions of one file; `chosen` is the version chosen
// before (-1 none).
void kvlldversion(Widget* parent, std::vector<FileVersion> versions, int chosen, IncludeVersion include,
                  void* client);
// A version's line in the list: "~" for the chosen one, the volume name
// from column 1, the backup date from column 8, then "-->" or "->" and the
// target of a link from column 19, or the modification time from column 29
// and the size ending at column 62.
[[nodiscard]] std::string version_line(const FileVersion& v, bool chosen);
// The permissions of a mode as "rwx/r-x/---".
[[nodiscard]] std::string mode_text(std::int32_t mode);

}  // namespace qor::ui
