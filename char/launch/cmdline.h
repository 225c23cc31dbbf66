// The backup command line: a stored backup definition (its record image and
// switch set) turned into the argument vector of `qorbackup`, one engine
// word per element and never text for a shell; and the restore defaults a
// background run leaves in its job for a later restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "char/defs/backupdef.h"

struct Widget;

namespace qor::launch {

// ---------------------------------------------------------------- argument vectors

// A growing argument vector: every element its own copy; ended by a null
// element once `end` is added.
class ArgVector {
public:
    explicit ArgVector(std::size_t capacity = 80) { words_.reserve(capacity); }
    [[nodiscard]] const std::vector<std::string>& words() const noexcept { return words_; }
    [[nodiscard]] bool ended() const noexcept { return ended_; }
    // The null-terminated vector for exec; valid while this object is
    // unchanged.
    [[nodiscard]] std::vector<char*> argv();

    void push(std::string word) { words_.push_back(std::move(word)); }
    void end() { ended_ = true; }

private:
    std::vector<std::string> words_;
    bool ended_ = false;
};

// Kinds of kvladdcmdarg.
enum class Arg {
    word = 1,    // the name as it is
    flag = 2,    // "-" and the name
    text = 3,    // "-name", then the value
    number = 4,  // "-name", then the value in decimal
    end = 5,     // the terminating null element
};
void kvladdcmdarg(Arg kind, ArgVector& v, std::string_view name = {}, std::string_view value = {});
void kvladdcmdarg(Arg kind, ArgVector& v, std::string_view name, std::int32_t value);

// ---------------------------------------------------------------- switch words

// What a backup switch passes to the engine: kind 0 nothing, 1 the name, 2
// the name and a value, 3 the name, a value and a second word.  `value`
// holds the switch's own value on entry; the name carries no "-".
[[nodiscard]] int get_sw_val(int code, std::string& name, std::string& value, std::string& second);

// Time filters of switches 1 ("gt") and 5 ("lt"): a marker, a blank, and a
// time in seconds; the switch word and the date text in the date order.
struct TimeFilter {
    std::string word;  // lastmodify, lastaccess or lastfschange
    std::string date;  // dd/dd/dd:hh:mm:ss in the configured order
};
[[nodiscard]] TimeFilter time_filter(std::string_view value, int date_order);
// The three arguments of a time filter value: the switch, "gt" (switch 1,
// after) or "lt" (switch 5, before), and the date in the program's order.
void add_time_filter(ArgVector& v, bool after, std::string_view value);
// The arguments a switch word kind stands for: the switch ("-" and the
// name) from kind 1, the value from kind 2, the second word for kind 3.
void add_switch_words(ArgVector& v, int kind, const std::string& name, const std::string& value,
                      const std::string& second);
// The words of a text between blanks (runs of blanks are one gap).
[[nodiscard]] std::vector<std::string> blank_words(std::string_view text);
// "mdy", "dmy" or "ymd" after a date order (1, 2, 3; any other is mdy).
[[nodiscard]] const char* date_format_word(int date_order);

// ---------------------------------------------------------------- error boxes

// How the launchers show an error over their parent widget: the screens set
// one; without a parent (the background runner) nothing is shown.  Texts
// passed as arguments are cut to 59 characters.
using ErrorBox = void (*)(Widget* parent, int message, const std::vector<std::string>& args);
void set_error_box(ErrorBox box) noexcept;
void show_error(Widget* parent, int message, std::vector<std::string> args = {});

// ---------------------------------------------------------------- the backup command line

// The job id of the script form: values as stored (unexpanded, files not
// host-qualified), each word still one element; the script writer quotes
// every word for the shell.
inline constexpr std::int32_t kScriptForm = -2;

// The device switches of a definition: "devtype", "progbuffer" and
// "tapeblock" from its device record, and "remotedevice" when the device (or
// a typed device's host) is not on the run host.  A device record that
// cannot be read shows message 614 with its status; the switches go on with
// what was read.
void kvldumpAddDeviceSwitches(const defs::BackupDefinition& def, std::string_view run_host, ArgVector& v,
                              Widget* parent = nullptr);

// The whole command line of a definition, ended by the null element: the
// job id (above 0) is passed as "menuresponse", kScriptForm asks for the
// script form.  `index` gets the final index path (empty without an index); the
// run host defaults to this host; `base_job` gets the run an incremental
// backup is based on (the job itself for full and incremental backups, 0
// otherwise).  The definition's connection reads its device, pool and
// volume records.
void kvldumpMakeArgs(const defs::BackupDefinition& def, ArgVector& v, std::int32_t job_id, std::string& index,
                     std::optional<std::string_view> run_host = std::nullopt, std::int32_t* base_job = nullptr,
                     Widget* parent = nullptr);

// The restore defaults of a background run: the job's include, exclude and
// switch records replaced by the restore switches that match the backup's.
// The status of the last write, or 0.
[[nodiscard]] int kvldumpDefaultLoadSwitches(int connection, const defs::BackupDefinition& def,
                                             std::string_view index, std::string_view run_host, std::int32_t job_id);

// The database server host: the first word of the install directory's
// qordbhost, else this host.
[[nodiscard]] const std::string& server_host();

// The media changer's free drive of a changer with several drives (1 when
// all stay busy through 13 passes, 5 seconds apart).
[[nodiscard]] int choose_changer_drive(const std::string& changer_path, int drives);

}  // namespace qor::launch
