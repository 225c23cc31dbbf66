/*
 * Turns a stored backup definition into the engine's argument vector and writes the restore
 * defaults of a background run. kvldumpMakeArgs drives the build: device switches first, then one
 * pass over the switch slots, then what that pass gathered in Collected, the base run's time
 * filter, the device word and the templates. A slot's value is either handled by its code in
 * add_value or turned into words through get_sw_val and its tables. Records are read over the
 * definition's own connection. The error box and the cached server host are state shared by the
 * whole process.
 */
#include "char/launch/cmdline.h"

#include "common/cipher.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/defs/texts.h"
#include "common/catalog.h"
#include "common/paths.h"
#include "db/protocol.h"
#include "db/records_fields.h"
#include "engine/stacker.h"

namespace qor::launch {

namespace dev = db::rec::device;
using defs::SwitchSet;
using defs::getswitch;
using defs::getswitchval;

// ---------------------------------------------------------------- argument vectors

std::vector<char*> ArgVector::argv() {
    // The null element is made here and is not stored in words_: end() merely sets a flag. The
    // pointers lead into the stored strings, so a later push can leave them dangling.
    std::vector<char*> p;
    p.reserve(words_.size() + 1);
    for (auto& w : words_) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

// Name and value go in as separate elements, so a value with blanks stays one engine word. An
// empty value still adds its own, empty, element.
void kvladdcmdarg(Arg kind, ArgVector& v, std::string_view name, std::string_view value) {
    switch (kind) {
    case Arg::word: v.push(std::string(name)); break;
    case Arg::flag: v.push("-" + std::string(name)); break;
    case Arg::text:
    case Arg::number:  // the number given as its text
        v.push("-" + std::string(name));
        v.push(std::string(value));
        break;
    case Arg::end: v.end(); break;
    }
}

// The number is used for Arg::number alone. With another kind it is dropped, and Arg::text would
// be followed by an empty value.
void kvladdcmdarg(Arg kind, ArgVector& v, std::string_view name, std::int32_t value) {
    kvladdcmdarg(kind, v, name, kind == Arg::number ? std::to_string(value) : std::string());
}

// ---------------------------------------------------------------- switch words

namespace {

// One row of the backup switch word table.  A value of null is the
// switch's own value; `second` is the third word of kind 3.
struct Word {
    // `kind` is the number of words the switch adds, counting the switch itself, and is what
    // get_sw_val returns.
    int code, kind;
    const char* name;
    const char* value;
    const char* second;
};
// Tested by pointer, so it differs from "": null asks for the switch's own value, while "" is a
// literal text or an unused place.
constexpr const char* kOwn = nullptr;
// Searched from the top by code, so the rows need no order, but a second row with the same code
// would never be reached. Example: code 43 with the value "100" gives "-filesize", "Max", "100".
constexpr Word kBackupWords[] = {
    {0, 3, "filerange", "endbyte", kOwn},   {6, 3, "filerange", "startbyte", kOwn},
    {8, 2, "tapeformat", "tar", ""},        {9, 2, "tapeformat", "cpio", ""},
    {12, 2, "tapeformat", "cpioc", ""},     {107, 2, "tapeformat", "cpiob", ""},
    {20, 1, "quiet", "", ""},               {21, 2, "compress", "none", ""},
    {99, 2, "compress", "high", ""},        {100, 3, "compress", "high", "dynamic"},
    {22, 3, "filesys", "exclude", "lfs"},   {23, 3, "filesys", "exclude", "nfs"},
    {108, 3, "filesys", "exclude", "rofs"}, {24, 1, "updatetla", "", ""},
    {29, 2, "remotehost", kOwn, ""},        {37, 2, "expire", kOwn, ""},
    {39, 2, "promptdelay", kOwn, ""},       {40, 1, "deldiskfile", "", ""},
    {41, 2, "links", "hardtosoft", ""},     {56, 2, "links", "resolve", ""},
    {98, 2, "links", "softtohard", ""},     {43, 3, "filesize", "Max", kOwn},
    {44, 3, "filesize", "min", kOwn},       {47, 2, "pipename", kOwn, ""},
    {48, 2, "report", "position", ""},      {76, 1, "report", "", ""},
    {81, 2, "report", "statistics", ""},    {49, 1, "flat", "", ""},
    {53, 1, "anyuser", "", ""},             {54, 1, "overwrite", "", ""},
    {57, 3, "on", "diskerror", kOwn},       {92, 3, "on", "tapeerror", kOwn},
    {65, 2, "omessagedev", kOwn, ""},       {66, 2, "umessagedev", kOwn, ""},
    {86, 2, "omessageuser", kOwn, ""},      {87, 2, "umessageuser", kOwn, ""},
    {67, 2, "mailsummary", kOwn, ""},       {68, 2, "maildetail", kOwn, ""},
    {71, 2, "index", kOwn, ""},             {78, 1, "pretend", "", ""},
    {79, 1, "scratch", "", ""},             {82, 1, "noacl", "", ""},
    {84, 1, "background", "", ""},          {89, 2, "skipfile", "readlock", ""},
    {90, 2, "skipfile", "writelock", ""},   {106, 1, "raw", "", ""},
    {124, 1, "sparse", "", ""},             {126, 1, "fifo", "", ""},
    {200, 1, "append", "", ""},             {201, 2, "identifier", kOwn, ""},
    {203, 2, "delete", "confirm", ""},      {204, 1, "delete", "", ""},
    {205, 2, "index", "ontape", ""},        {211, 1, "parallel", "", ""},
};

// Compression by attribute: "dynamic" follows when the value says so.
constexpr Word kAttributeCompression[] = {
    {207, 2, "compress", "high", ""}, {208, 2, "compress", "medium", ""}, {209, 2, "compress", "low", ""}};

// The highest code in the two tables. get_sw_val turns away anything above it before searching, so
// a new row with a higher code needs this raised too.
constexpr int kMaxCode = 211;

// Drops the four-character kind word in front of a key; a text of four characters or fewer gives
// an empty key. stored_key_text writes four blanks in the same place, so its texts can be cut the
// same way.
std::string from_fifth(std::string_view own) { return std::string(own.size() > 4 ? own.substr(4) : ""); }

}  // namespace

// The strings are changed only where a code is found, and `second` only for a result of 3, so
// callers must go by the returned kind and not by what the strings hold.
int get_sw_val(int code, std::string& name, std::string& value, std::string& second) {
    if (code < 0 || code > kMaxCode) return 0;
    // Copied first because `value` is both input and output, and the branches below overwrite it
    // before the switch's own value is last needed.
    const std::string own = value;
    if (code == defs::code::encrypt) {
        // Whatever kind word the definition holds, its backups are
        // enciphered with AES: the old kinds are for the command line only.
        name = "encrypt";
        value = from_fifth(own);
        return 2;
    }
    for (const auto& w : kAttributeCompression) {
        if (w.code != code) continue;
        name = w.name;
        value = w.value;
        // The comparison needs the saved copy, as `value` already holds the level word. Code 208
        // gives "compress medium", and "compress medium dynamic" when the stored value is
        // kWithDynamic.
        if (own != defs::kWithDynamic) return 2;
        second = "dynamic";
        return 3;
    }
    for (const auto& w : kBackupWords) {
        if (w.code != code) continue;
        name = w.name;
        // A fixed middle word with the switch's own value behind it, as in code 57: "on",
        // "diskerror", then the stored value.
        if (w.kind == 3 && w.second == kOwn) {
            value = w.value;
            second = own;
        } else if (w.kind >= 2) {
            // Kind 1 rows pass both branches and leave `value` as it came; add_switch_words
            // ignores it for that kind.
            value = w.value == kOwn ? own : w.value;
            if (w.kind == 3) second = w.second;
        }
        return w.kind;
    }
    // A code without a row adds no argument, since add_switch_words does nothing for kind 0.
    return 0;
}

const char* date_format_word(int date_order) {
    return date_order == 2 ? "dmy" : date_order == 3 ? "ymd" : "mdy";
}

TimeFilter time_filter(std::string_view value, int date_order) {
    TimeFilter f;
    // Without a blank the whole text is the marker and the time stays 0, which is the start of the
    // epoch in local time. A marker other than the two tested below means lastmodify.
    const std::size_t blank = value.find(' ');
    const std::string_view marker = value.substr(0, blank);
    f.word = marker == "-TLA" ? "lastaccess" : marker == "-TLFSC" ? "lastfschange" : "lastmodify";
    long seconds = 0;
    if (blank != std::string_view::npos) seconds = std::strtol(std::string(value.substr(blank + 1)).c_str(), nullptr, 10);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_mon counts from 0 and tm_year from 1900, so the year 2024 arrives as 124 and becomes 24.
    const int d = tm.tm_mday, m = tm.tm_mon + 1, y = tm.tm_year % 100;
    // The orders must agree with date_format_word, whose word tells the engine how to read the
    // date. For 5 March 2024, 14:07:09, order 2 gives "05/03/24:14:07:09", order 3
    // "24/03/05:14:07:09" and any other "03/05/24:14:07:09".
    const auto [a, b, c] = date_order == 2 ? std::array{d, m, y} : date_order == 3 ? std::array{y, m, d} : std::array{m, d, y};
    char text[40];
    std::snprintf(text, sizeof text, "%02d/%02d/%02d:%02d:%02d:%02d", a, b, c, tm.tm_hour, tm.tm_min, tm.tm_sec);
    f.date = text;
    return f;
}

void add_time_filter(ArgVector& v, bool after, std::string_view value) {
    // Uses the same dateorderind that kvldumpMakeArgs passes as "dateformat", so the date and its
    // declared order match.
    const TimeFilter f = time_filter(value, defs::dateorderind);
    kvladdcmdarg(Arg::flag, v, f.word);
    kvladdcmdarg(Arg::word, v, after ? "gt" : "lt");
    kvladdcmdarg(Arg::word, v, f.date);
}

void add_switch_words(ArgVector& v, int kind, const std::string& name, const std::string& value,
                      const std::string& second) {
    if (kind >= 1) kvladdcmdarg(Arg::flag, v, name);
    if (kind >= 2) kvladdcmdarg(Arg::word, v, value);
    if (kind >= 3) kvladdcmdarg(Arg::word, v, second);
}

std::vector<std::string> blank_words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = text.find_first_not_of(' ', i);
        if (start == std::string_view::npos) break;
        // The last word has no blank after it; the minimum turns npos into the end of the text. "
        // a bb " gives "a" and "bb", and the trailing blank then ends the loop at the test above.
        // Tabs are not separators.
        const std::size_t stop = std::min(text.find(' ', start), text.size());
        out.emplace_back(text.substr(start, stop - start));
        i = stop;
    }
    return out;
}

// ---------------------------------------------------------------- error boxes

namespace {
// Null until a screen calls set_error_box; show_error then does nothing, even with a parent.
ErrorBox error_box = nullptr;
constexpr std::size_t kArgChars = 59;
}  // namespace

void set_error_box(ErrorBox box) noexcept { error_box = box; }

// The arguments are taken by value, so cutting them leaves the caller's strings whole.
void show_error(Widget* parent, int message, std::vector<std::string> args) {
    if (!parent || !error_box) return;
    for (auto& a : args)
        if (a.size() > kArgChars) a.resize(kArgChars);
    error_box(parent, message, args);
}

// ---------------------------------------------------------------- records the builder reads

namespace {

using Device = std::array<std::uint8_t, dev::kSize>;

// Gives the database status and not a yes or no, because the caller shows it in message 614.
// Callers pass a zeroed buffer and may go on using it after a failure.
int read_device(int connection, std::int32_t id, Device& d) {
    return defs::first_record(connection, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({id}), false, d);
}

// No value for any status but ICC_OK, so a pool that does not exist and a failed read look the
// same to the caller.
std::optional<std::string> pool_name(int connection, std::int32_t id) {
    namespace pool = db::rec::pool;
    std::array<std::uint8_t, pool::kSize> p{};
    if (defs::first_record(connection, pool::kType, pool::kVersion, pool::kIdIndex, defs::key_of({id}), false, p) !=
        db::ICC_OK)
        return std::nullopt;
    return pool::name.str(p.data());
}

struct Volume {
    std::string name;
    std::int32_t slot;
};
// As with pool_name, every failed read gives no value, and add_value then leaves the volume out of
// the volume text.
std::optional<Volume> volume(int connection, std::int32_t id) {
    namespace vol = db::rec::vol;
    std::array<std::uint8_t, vol::kSize> r{};
    if (defs::first_record(connection, vol::kType, vol::kVersion, vol::kIdIndex, defs::key_of({id}), false, r) !=
        db::ICC_OK)
        return std::nullopt;
    return Volume{vol::name.str(r.data()), vol::slot.get(r.data())};
}

// Reads leading digits and ignores what follows; a text without a number gives 0, which the
// callers' tests for 1 or more rely on.
std::int32_t number_of(std::string_view text) {
    return static_cast<std::int32_t>(std::strtol(std::string(text).c_str(), nullptr, 10));
}

// The set's own catalogue goes before the global one. The result can be null while dmpswitches is
// not loaded, which is why changer_word has a fallback.
const MsgCatalog* switch_words_of(const SwitchSet& set) {
    return set.switch_catalogue ? set.switch_catalogue : defs::dmpswitches.get();
}

// The engine word of a changer switch (catalogue entries 119 and 132).
std::string changer_word(const SwitchSet& set, int entry, const char* fallback) {
    const MsgCatalog* cat = switch_words_of(set);
    return cat ? msgretrieveswitch(cat, entry, nullptr) : std::string(fallback);
}

constexpr int kSlotEntry = 119, kDriveEntry = 132;
// Codes treated by hand in add_value or kvldumpAddDeviceSwitches. The range codes 6 and 0 also
// have rows in kBackupWords, because their values go on to get_sw_val once the path is cut.
constexpr int kTimeAfter = 1, kTimeBefore = 5, kScriptName = 122, kPremount = 75, kTemplateFiles = 111,
              kVolumes = 130, kSizeOverrideBuffer = 34, kSizeOverrideBlock = 35, kRangeStart = 6, kRangeEnd = 0;

// A path range's bound as the engine reads it: below the start directory
// (the screens keep it whole).  A path outside the start directory stays
// whole, and the engine refuses it when the run starts.
std::string below_start(const defs::BackupDefinition& def, const std::string& path) {
    // With the start directory "/home/a/", "/home/a/x/y" becomes "x/y".
    const std::string* dir = getswitch(def.switches, defs::code::start_directory)
                                 ? getswitchval(def.switches, defs::code::start_directory, 0)
                                 : nullptr;
    // A relative path is taken to be below the start directory already.
    if (!dir || path.empty() || path.front() != '/') return path;
    std::string_view top = *dir;
    while (top.size() > 1 && top.back() == '/') top.remove_suffix(1);
    // The root needs its own case: it ends in the slash that the test below expects after the
    // directory name.
    if (top == "/") return path.substr(1);
    // The slash test keeps a sibling out: with "/home/a", the path "/home/ab/x" stays whole. The
    // length test asks for something after the slash, so the directory itself also stays whole.
    if (path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/')
        return path.substr(top.size() + 1);
    return path;
}

}  // namespace

const std::string& server_host() {
    static std::string host;
    // Looked up once and kept for the life of the process, so a later change of the database host
    // is not seen.
    if (host.empty()) {
        // The install directory must be known before the host can be read from it, so the shared
        // kvlDir is filled here if nothing has done so yet.
        if (kvlDir[0] == '\0') get_path(kvlDir);
        host = read_database_host(kvlDir);
        if (host.empty()) host = defs::this_host();
    }
    return host;
}

// Blocks the caller while it polls: up to 12 pauses of 5 seconds, one minute, plus the time of the
// calls themselves.
int choose_changer_drive(const std::string& changer_path, int drives) {
    constexpr int kPasses = 13;
    constexpr unsigned kPause = 5;
    for (int pass = 0; pass < kPasses; ++pass) {
        for (int drive = 1; drive <= drives; ++drive) {
            // Built anew for each drive, since byte 8 is read back after the call and must not
            // carry over from the drive before.
            std::array<std::uint8_t, 40> request{};
            request[0] = 'd';
            layout::put_i32(request.data() + 4, drive);
            // A drive counts as free only if the call succeeds and byte 8 is 0; a failed call is
            // treated like a busy drive and tried again in the next pass.
            if (dump::mcd(changer_path, 4, request) == 0 && request[8] == 0) return drive;
        }
        // No pause after the last pass, when there is nothing left to wait for.
        if (pass + 1 < kPasses) sleep(kPause);
    }
    return 1;
}

// ---------------------------------------------------------------- device switches

void kvldumpAddDeviceSwitches(const defs::BackupDefinition& def, std::string_view run_host, ArgVector& v,
                              Widget* parent) {
    const auto* rec = def.record.data();
    const std::int32_t id = defs::bdefrec::device_id.get(rec);
    // A typed path has no device record, so no type or sizes can be added; an empty host counts as
    // the run host.
    if (id == db::rec::job::kDiskFile) {
        const std::string host = defs::bdefrec::device_host.str(rec);
        if (!host.empty() && host != run_host) kvladdcmdarg(Arg::text, v, "remotedevice", host);
        return;
    }
    // Zeroed so that after a failed read the sizes are 0 and the tests for 1 or more leave their
    // switches out.
    Device d{};
    if (const int icc = read_device(def.connection, id, d); icc != db::ICC_OK)
        show_error(parent, 614, {std::to_string(icc)});
    // The word is null for a type the engine has no word for, and "devtype" is then left out.
    if (const char* word = dev::device_type(dev::type.get(d.data())).word) kvladdcmdarg(Arg::text, v, "devtype", word);
    // Switch 34 takes precedence over the device record's size, as switch 35 does for the block
    // size below.
    if (const std::int32_t n = dev::buffer_size.get(d.data()); !getswitch(def.switches, kSizeOverrideBuffer) && n >= 1)
        kvladdcmdarg(Arg::number, v, "progbuffer", n);
    if (const std::int32_t n = dev::block_size.get(d.data()); !getswitch(def.switches, kSizeOverrideBlock) && n >= 1)
        kvladdcmdarg(Arg::number, v, "tapeblock", n);
    if (const std::string host = dev::host.str(d.data()); host != run_host)
        kvladdcmdarg(Arg::text, v, "remotedevice", host);
}

// ---------------------------------------------------------------- the command line

namespace {

// What the slot walk leaves for the later steps.
struct Collected {
    std::string volid;                      // pool name and volume names
    std::int32_t slot = 0;                  // changer slot of the first volume that has one
    std::vector<std::string> premount;      // values of switch 75
    std::vector<std::string> template_files;  // values of switch 111
};

bool qualified_file(int code) {
    return code == defs::code::index_file || code == defs::code::error_file || code == defs::code::list_file;
}

void add_value(const defs::BackupDefinition& def, const defs::SwitchSlot& s, std::string value, bool script,
               std::string_view run_host, ArgVector& v, std::string& index, Collected& c) {
    // The script form passes values as stored: its writer quotes every word
    // for the shell.
    if (!script) {
        // Must come before the expansion, which removes the host again if it is the run host. With
        // the server "db1", "/x/i" becomes "db1:/x/i" for a run on "web2" but stays "/x/i" for a
        // run on "db1".
        if (qualified_file(s.code) && value.find(':') == std::string::npos) value = server_host() + ":" + value;
        value = defs::kvlexpandpath(value, run_host);
    }
    // Cases that return are finished; those that break go on to the word tables below.
    switch (s.code) {
    case kTimeAfter:
    case kTimeBefore: add_time_filter(v, s.code == kTimeAfter, value); return;
    case kScriptName: return;
    case defs::code::index_file:
        // Handed back in the form the engine gets, so that kvldumpDefaultLoadSwitches can record
        // the same path.
        index = value;
        kvladdcmdarg(Arg::text, v, "index", value);
        return;
    case defs::code::error_file: kvladdcmdarg(Arg::text, v, "errorfile", value); return;
    case defs::code::list_file: kvladdcmdarg(Arg::text, v, "listfile", value); return;
    case defs::code::start_directory: kvladdcmdarg(Arg::text, v, "directory", value); return;
    case kTemplateFiles: c.template_files.push_back(value); return;
    case kPremount: c.premount.push_back(value); return;
    case kRangeStart:
    case kRangeEnd: value = below_start(def, value); break;
    case defs::code::volume_pool:
        // A pool name goes in front of what is already there, while volume names are added behind,
        // each after a blank. Pool "A" followed by pool "B" gives "B:A". A pool that cannot be
        // read is left out.
        if (auto name = pool_name(def.connection, number_of(value)))
            c.volid = c.volid.empty() ? *name : *name + ":" + c.volid;
        return;
    case kVolumes:
        if (auto vol = volume(def.connection, number_of(value))) {
            c.volid += " " + vol->name;
            // The first volume with a slot of 1 or more wins; later volumes add their names but do
            // not change the slot.
            if (c.slot < 1 && vol->slot >= 1) c.slot = vol->slot;
        }
        return;
    default: break;
    }
    std::string name, second;
    const int kind = get_sw_val(s.code, name, value, second);
    add_switch_words(v, kind, name, value, second);
}

void add_slot(const defs::BackupDefinition& def, const defs::SwitchSlot& s, bool script, std::string_view run_host,
              ArgVector& v, std::string& index, Collected& c) {
    // A run host switch naming this host adds no argument.
    if (s.code == defs::code::run_host && s.count > 0 && s.values[0] && *s.values[0] == defs::this_host()) return;
    if (s.count == 0) {
        std::string name, value, second;
        // add_switch_words takes the strings by reference and reads them after get_sw_val has
        // filled them, so the order in which the arguments are evaluated does not matter.
        add_switch_words(v, get_sw_val(s.code, name, value, second), name, value, second);
        return;
    }
    for (int i = 0; i < s.count; ++i) {
        const auto& value = s.values[static_cast<std::size_t>(i)];
        // The first missing or empty value ends the list, even if later places are filled.
        if (!value || value->empty()) break;
        // Each value goes through on its own, so a switch with several values is repeated on the
        // command line once for each.
        add_value(def, s, *value, script, run_host, v, index, c);
        if (s.code == kTimeAfter || s.code == kTimeBefore) break;  // only the first value
    }
}

// The newest completed run an incremental backup starts from: adds the
// time filter and gives the base run.
void add_base_run(const defs::BackupDefinition& def, std::int32_t job_id, ArgVector& v, std::int32_t& base) {
    constexpr std::int32_t kFull = 1, kIncremental = 2;
    const auto* rec = def.record.data();
    const std::int32_t kind = defs::bdefrec::kind.get(rec);
    // Set before any early return: a full backup, or an incremental one with no earlier run to
    // start from, is its own base.
    base = kind == kFull || kind == kIncremental ? job_id : 0;
    if (kind != kIncremental) return;
    std::int32_t run_base = 0;
    std::int32_t start = defs::kvllastdump(def.connection, defs::bdefrec::base.get(rec), &run_base);
    if (defs::bdefrec::own_runs.get(rec) != 0) {
        std::int32_t own_base = 0;
        // The definition's own last run counts only if it is newer than that of its base
        // definition. With the base run at 1000 and the own run at 2000, the filter starts from
        // 2000 and the base run follows it; a tie keeps the base definition's run.
        if (const std::int32_t own = defs::kvllastdump(def.connection, def.number(), &own_base); own > start) {
            start = own;
            run_base = own_base;
        }
    }
    // No earlier run was found, so no time filter is added and the backup is not limited by date.
    if (start <= 0) return;
    base = run_base;
    char text[64];
    const std::time_t t = start;
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, defs::dateorderafter.c_str(), &tm);
    kvladdcmdarg(Arg::flag, v, "lastmodify");
    kvladdcmdarg(Arg::word, v, "gt");
    kvladdcmdarg(Arg::word, v, text);
}

// The device word: the typed path, or the device's (chosen drive's) path
// with its sub-number, then the premounted devices and volumes.
std::string device_word(const defs::BackupDefinition& def, const Collected& c, ArgVector& v) {
    const auto* rec = def.record.data();
    const std::int32_t id = defs::bdefrec::device_id.get(rec);
    std::string word;
    // A typed path is used as it stands, with no changer switches and no sub-number.
    if (id < 0) {
        word = defs::bdefrec::device_name.str(rec);
    } else {
        // The read status is not shown here: kvldumpAddDeviceSwitches has already read the same
        // record and reported a failure.
        Device d{};
        (void)read_device(def.connection, id, d);
        // This and the drive switch are pushed from inside the function, so it must be called
        // before the caller adds the device word.
        if (dev::changer_kind.get(d.data()) != dev::kNoChanger && c.slot >= 1)
            kvladdcmdarg(Arg::number, v, changer_word(def.switches, kSlotEntry, "slot"), c.slot);
        int drive = 1;
        const std::int32_t drives = dev::drives.get(d.data());
        if (dev::multi_drive_model(dev::changer_model.get(d.data())) && drives > 1) {
            // May wait up to a minute for a free drive. The count is capped because the record has
            // paths for no more than kMaxDrives.
            drive = choose_changer_drive(dev::changer_path.str(d.data()), std::min(drives, dev::kMaxDrives));
            kvladdcmdarg(Arg::number, v, changer_word(def.switches, kDriveEntry, "drive"), drive);
        }
        // `drive` is still 1 for a device without several drives, which selects its first path.
        word = dev::drive_path(drive).str(d.data());
        if (const std::int32_t sub = defs::bdefrec::device_sub.get(rec); sub > 0) word += "/" + std::to_string(sub);
    }
    for (const auto& p : c.premount) {
        word += " ";
        // A number is a device id and is replaced by that device's path: "3" gives the path of
        // device 3. Any other text loses its first character and the rest is taken as the path.
        if (const std::int32_t n = number_of(p); n >= 1) {
            Device d{};
            if (read_device(def.connection, n, d) == db::ICC_OK) word += dev::path.str(d.data());
        } else if (!p.empty()) {
            word += p.substr(1);
        }
    }
    return word;
}

// The output formats that keep no index: tar and the three cpio forms.
constexpr int kForeignFormats[] = {8, 9, 12, 107};

std::string template_text(const defs::BackupDefinition& def, const Collected& c) {
    std::string text;
    // Includes, excludes and template files share one engine word, told apart by their prefix.
    // Includes "a b", exclude "c" and file "f" give "a b \c !f "; with none of them the text is
    // empty and the caller leaves the word out.
    for (const auto& w : blank_words(def.include.value_or(""))) text += w + " ";
    for (const auto& w : blank_words(def.exclude.value_or(""))) text += "\\" + w + " ";
    for (const auto& f : c.template_files) text += "!" + f + " ";
    return text;
}

}  // namespace

void kvldumpMakeArgs(const defs::BackupDefinition& def, ArgVector& v, std::int32_t job_id, std::string& index,
                     std::optional<std::string_view> run_host_given, std::int32_t* base_job, Widget* parent) {
    const bool script = job_id == kScriptForm;
    const std::string run_host(run_host_given.value_or(defs::this_host()));
    // Cleared first, as only an index switch sets it; an empty index afterwards means the run has
    // none.
    index.clear();
    kvladdcmdarg(Arg::word, v, "qorbackup");
    kvladdcmdarg(Arg::text, v, "dateformat", date_format_word(defs::dateorderind));
    kvldumpAddDeviceSwitches(def, run_host, v, parent);
    Collected c;
    // A definition stored with tar or cpio output and an index file (made
    // before the output dialog dropped it) still runs: without the index,
    // which the engine refuses with those formats.
    const bool foreign = std::any_of(std::begin(kForeignFormats), std::end(kForeignFormats),
                                     [&](int code) { return defs::getswitch(def.switches, code); });
    // Keeps the loop inside the slot array whatever count the switch set holds.
    const int used = std::clamp(def.switches.used, 0, defs::kSlots);
    for (int i = 0; i < used; ++i) {
        const defs::SwitchSlot& s = def.switches.slots[static_cast<std::size_t>(i)];
        // Skipping the slot also leaves `index` empty, so the job's restore defaults name no index
        // either.
        if (s.on && !(foreign && s.code == defs::code::index_file)) add_slot(def, s, script, run_host, v, index, c);
    }
    // Waits until all slots are walked, because pools and volumes may stand in any slot and
    // together form one value.
    if (!c.volid.empty()) kvladdcmdarg(Arg::text, v, "volid", c.volid);
    // kScriptForm is negative, so a script carries no job id.
    if (job_id > 0) kvladdcmdarg(Arg::number, v, "menuresponse", job_id);
    std::int32_t base = 0;
    add_base_run(def, job_id, v, base);
    if (base_job) *base_job = base;
    const std::string device = device_word(def, c, v);  // after its changer switches
    kvladdcmdarg(Arg::word, v, device);
    if (const std::string templates = template_text(def, c); !templates.empty())
        kvladdcmdarg(Arg::word, v, templates);
    kvladdcmdarg(Arg::end, v);
}

namespace {

// The job record keeps what checks the key, as a backup run of its own
// writes it, never the definition's key: four blanks and a key record of
// the key (a salt of its own: the restore checks the key against the
// volume's record).
std::string stored_key_text(std::string_view definition_text) {
    const std::string key = from_fifth(definition_text);
    cipher::DataKey k;
    auto r = cipher::new_key_record(key, k);
    // Making the record also yields the data key, which is not needed here, so it is wiped before
    // anything else is done.
    cipher::wipe(k.data(), k.size());
    // If no record could be made, the four blanks stand alone, which from_fifth reads as an empty
    // text.
    return r ? "    " + cipher::key_record_text(*r) : std::string("    ");
}

}  // namespace

int kvldumpDefaultLoadSwitches(int connection, const defs::BackupDefinition& def, std::string_view index,
                               std::string_view run_host, std::int32_t job_id) {
    (void)defs::kvllddel(1, connection, job_id);
    const SwitchSet& s = def.switches;
    // The first value of a switch, or an empty text if it has none.
    const auto value = [&](int code) {
        const std::string* t = getswitchval(s, code, 0);
        return t ? *t : std::string();
    };
    std::vector<std::pair<int, std::string>> rows;
    // The text is worked out before `on` is tested, so each text expression must also cope with a
    // switch that is off.
    const auto when = [&](bool on, int code, std::string text = {}) {
        if (on) rows.emplace_back(code, std::move(text));
    };
    // In these rows the first number is the backup switch and the second the restore switch it
    // becomes: backup switch 53 is stored as restore switch 59.
    when(getswitch(s, 53), 59);
    when(getswitch(s, 34), 78, value(34));
    when(getswitch(s, 9), 10);
    when(getswitch(s, 107), 109);
    when(getswitch(s, 12), 13);
    when(getswitch(s, 33), 32, value(33));
    when(getswitch(s, 35), 33, value(35));
    when(getswitch(s, 11) || getswitch(s, 10), 12);
    when(getswitch(s, 58), 63);
    when(getswitch(s, 8), 9);
    when(getswitch(s, 120), 122);
    when(getswitch(s, 76), 106);
    when(getswitch(s, 74), 90, value(74));
    // Written for every job, so at least one record follows and the returned status comes from a
    // real write.
    when(true, 77, getswitch(s, defs::code::run_host) ? value(defs::code::run_host) : std::string(run_host));
    // kvlexpandpath took the run host off the path, and a later restore may run elsewhere, so it
    // is put back: "/x/i" from a run on "web2" is stored as "web2:/x/i".
    when(!index.empty(), 87,
         index.find(':') == std::string_view::npos ? std::string(run_host) + ":" + std::string(index) : std::string(index));
    when(getswitch(s, defs::code::encrypt), 200, stored_key_text(value(defs::code::encrypt)));
    int icc = 0;
    namespace js = db::rec::jobswitch;
    for (const auto& [code, text] : rows) {
        std::array<std::uint8_t, js::kSize> r{};
        // Index 0 suffices because no restore code appears twice in the rows.
        js::value_index.set(r.data(), 0);
        js::code.set(r.data(), code);
        js::job_id.set(r.data(), job_id);
        js::value.set(r.data(), text);
        icc = kvldb_write_record(connection, js::kType, js::kVersion, r.data(), static_cast<int>(r.size()));
    }
    return icc;
}

}  // namespace qor::launch
