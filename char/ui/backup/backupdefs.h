// char/ui/backup/: the Backup entry: the definition list and editor with
// their dialogs (directory and host, output type and destination with its
// premount list, filters, templates, options, index, quick editor, volume
// mount, save, print as a script); the dialogs it shares with the restore
// side (directory and host, interaction, reports, the premount list) and
// the filter checks are shared/'s.  It may include shared/, admin/,
// monitor/ (a started job's status), the launchers, the definition store,
// common/, db/ and what the engines share; not restore/.
//
// The backup definition screens: the list of stored definitions behind the
// main menu's Backup entry, the editor of one definition with its grouped
// option summary, and the save dialog that stores a definition under its
// own or a new name with its owner, group and permission digits.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "char/defs/backupdef.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_lists.h"

namespace qor::ui {

// The list screen's context; editors opened from it rebuild it when they
// close.
struct DumpList : ListScreen {
    DestroyRecord refresh;  // {destroy, kvllistdumprebuild, this}
    std::unique_ptr<defs::BackupDefinition> run;  // the definition the list's Execute queues
};

// Opens the list (the main menu's Backup entry).
void kvllistdump(Widget* parent, void* = nullptr, void* = nullptr);
// Reads the list again and redisplays it, the current entry kept in range.
void kvllistdumprebuild(Widget* w, void* list, void* call);

// The editor's in-memory definition with the screen handles it refreshes.
struct DumpEditor {
    defs::BackupDefinition def;
    DumpList* list = nullptr;  // the list that opened the editor, or none
    bool may_read = false, may_write = false, may_execute = false;
    Frame* frame = nullptr;
    std::vector<Label*> values;  // start directory, run host, format, kind, device, index file
    List* summary = nullptr;
    ListEntry* entries = nullptr;
    int count = 0;
};

// Opens the editor on a stored definition, or on a new one (number -1).
void kvlbuilddump(Widget* parent, std::int32_t number, DumpList* list);
// The refresh every dialog calls after changing the definition.
void kvlBuildDumpChangeScreenCB(Widget* w, void* editor, void* call);

// Execute (mode 1: queued for the scheduler daemon) or Preview (mode 2:
// started at once) of a definition whose rights were checked; the status
// screen of the job opens when the launcher succeeded, with `on_close` run
// when it closes.  A job id of 0 or more names a job already written for
// the definition, which the launcher takes instead of making one.
void kvlBuildDumpRunDump(Widget* w, int mode, defs::BackupDefinition& def, const DestroyRecord* on_close,
                         std::int32_t job = -1);

// The lines of a definition's option summary, in order; headings are
// centred in 80 columns.  Pool, device and run names are read through the
// definition's connection.
[[nodiscard]] std::vector<std::string> kvlBuildDumpBuildOptions(const defs::BackupDefinition& def);

// The rights on the class and, for a stored definition (number 1 or more),
// on the definition itself.
[[nodiscard]] bool may_on_definition(int connection, std::int32_t number, int wanted);

// Choice rows of every other stored definition that has a kind of its own
// (the bases an incremental backup may have), by name; value its number.
[[nodiscard]] MenuChoices base_definition_choices(int db, std::int32_t own_number);

// The output type dialog on the editor's definition.
void kvlbkuptype(Widget* parent, void* editor, void* call);

// The save dialog: Save (under the stored name; the Save as form for a
// definition never stored) and Save as.
void kvldumpsaveOldName(Widget* w, void* editor, void* call);
void kvldumpsaveNewName(Widget* w, void* editor, void* call);

// Print as a script: the dialog that writes the editor's definition as a
// shell script running the same backup.
void kvldumpprint(Widget* parent, void* editor, void* call);
// A word as the shell reads it back unchanged: as it is when it holds only
// characters the shell gives no meaning, else in single quotes.
[[nodiscard]] std::string shell_word(std::string_view word);
// The script of a command line: ":", a comment with the time `now` in the
// ctime form, an empty line, every word quoted and followed by a blank, and
// "&" with two newlines.
[[nodiscard]] std::string backup_script_text(const std::vector<std::string>& words, std::time_t now);

// The index file dialog (own output format only).
void kvldumpindex(Widget* parent, void* editor, void* call);

// The directory and host dialog on the editor's definition.
void kvlchangedir(Widget* parent, void* editor, void* call);

// The option dialogs on the editor's definition: file control, volume
// protection and interaction.
void kvlfilectl(Widget* parent, void* editor, void* call);
void kvlprotect(Widget* parent, void* editor, void* call);
void kvlinteract(Widget* parent, void* editor, void* call);

}  // namespace qor::ui
