/*
 * Turns the restore definition held in globals (loadswitches, loadinclude, loadexclude,
 * kvldumpfile) into a job record, and then into either stored rows for the daemon or a running
 * command. kvlloadrun reads or creates the record and its mode picks the branch:
 * store_restore_job, or kvlloadMakeArgs followed by start_command. Arguments are appended to one
 * ArgVector, so the order of the calls is the order of the words on the command line. The switches
 * are walked before the device argument is built, because that walk collects the index flag and
 * the further devices it needs. The globals must be filled beforehand, and building a command line
 * can change loadswitches.
 */
#include "char/launch/loadrun.h"

#include <algorithm>

#include "char/defs/backupdef.h"
#include "char/defs/dbsearch.h"
#include "char/defs/privilege.h"
#include "char/defs/reclayouts.h"
#include "char/defs/restoredef.h"
#include "char/defs/texts.h"
#include "char/launch/wakeup.h"
#include "common/catalog.h"
#include "db/protocol.h"

namespace qor::launch {

// Stays -1 until a job record has been read or written; a call that fails before that point leaves
// the previous id here.
std::int32_t kvlldloadrecid = -1;

namespace dev = db::rec::device;
using defs::getswitch;
using defs::getswitchval;
using defs::loadswitches;

// ---------------------------------------------------------------- switch words

namespace {

// Code 10 gives "tapeformat cpio" whatever value the switch has, because its fixed word is set;
// code 90 has a null fixed word and gives "directory" followed by the switch's own value.
struct LoadWord {
    int code, kind;
    const char* name;
    const char* fixed;  // the further word of kinds 2 and 3; null: the value
};
// The engine reads a range's ends as "startbyte" and "endbyte", for a file
// range as for a byte range.
constexpr LoadWord kLoadWords[] = {
    {0, 3, "filerange", "endbyte"},   {6, 3, "filerange", "startbyte"},       {9, 2, "tapeformat", "tar"},
    {10, 2, "tapeformat", "cpio"},    {13, 2, "tapeformat", "cpioc"},     {109, 2, "tapeformat", "cpiob"},
    {15, 1, "updatetlm", ""},         {16, 2, "report", "position"},      {97, 2, "report", "statistics"},
    {106, 1, "report", ""},           {25, 1, "quiet", ""},               {35, 2, "links", "hardtosoft"},
    {36, 2, "links", "softtohard"},   {37, 2, "pipename", nullptr},       {38, 1, "flat", ""},
    {40, 1, "confirm", ""},           {41, 2, "collision", "newer"},      {81, 2, "collision", "replace"},
    {204, 2, "collision", "skip"},    {205, 2, "collision", "large"},     {48, 2, "scope", "structures"},
    {60, 2, "scope", "contents"},     {51, 1, "endpoints", ""},           {52, 1, "tapeerrors", ""},
    {53, 1, "statsonly", ""},         {54, 1, "noleot", ""},              {59, 1, "anyuser", ""},
    {70, 2, "omessagedev", nullptr},  {71, 2, "umessagedev", nullptr},    {101, 2, "omessageuser", nullptr},
    {102, 2, "umessageuser", nullptr}, {72, 2, "mailsummary", nullptr},   {73, 2, "maildetail", nullptr},
    {76, 2, "remotedevice", nullptr}, {77, 2, "remotehost", nullptr},     {80, 2, "promptdelay", nullptr},
    {82, 3, "byterange", "endbyte"},  {86, 3, "byterange", "startbyte"},      {83, 3, "filesize", "Max"},
    {84, 3, "filesize", "min"},       {87, 2, "index", nullptr},          {90, 2, "directory", nullptr},
    {95, 1, "pretend", ""},           {98, 1, "noacl", ""},               {100, 1, "background", ""},
    {127, 2, "shiftcase", "downshift"}, {128, 2, "shiftcase", "upshift"}, {201, 2, "index", "ontape"},
    {202, 2, "identifier", nullptr},
};
// The highest code in kLoadWords. A new row with a higher code needs this raised too, or
// get_ldsw_val returns 0 before it looks at the table.
constexpr int kMaxLoadCode = 205;
// Has no row in kLoadWords: its value must be cut before use, so get_ldsw_val answers it ahead of
// the table.
constexpr int kEncrypt = 200;

// Restore switch codes the launcher handles itself.
constexpr int kTimeAfter = 1, kTimeBefore = 5, kErrorFile = 88, kListFile = 89, kDeviceList = 91,
              kTemplateFiles = 112, kNeverPassed = 45, kIndex = 87, kRunHost = 77, kMessageDevice = 70, kQuiet = 25,
              kBackground = 100, kIdentifier = 202, kDriveEntry = 133;

}  // namespace

// `value` is both input and output. Code 86 with the value "100" comes back as name "byterange",
// value "startbyte", second "100" and the result 3. When the result is 0 none of the three strings
// has been touched.
int get_ldsw_val(int code, std::string& name, std::string& value, std::string& second) {
    // "DES abcd" becomes "abcd"; a value of four characters or fewer holds no key text and becomes
    // empty, but the result is still 2.
    if (code == kEncrypt) {
        // The key text follows its four-character kind; a restore reads
        // every kind with the key alone.
        value = value.size() > 4 ? value.substr(4) : std::string();
        name = "encrypt";
        return 2;
    }
    if (code < 0 || code > kMaxLoadCode) return 0;
    for (const auto& w : kLoadWords) {
        if (w.code != code) continue;
        name = w.name;
        // The switch's value has to move to `second` before the fixed word overwrites it.
        if (w.kind == 3) {
            second = value;
            value = w.fixed;
        } else if (w.kind == 2 && w.fixed) {
            value = w.fixed;
        }
        return w.kind;
    }
    // A code inside the range but without a row ends here, with the same result as one outside the
    // range.
    return 0;
}

// ---------------------------------------------------------------- device switches

namespace {

using Device = std::array<std::uint8_t, dev::kSize>;

// Both callers pass a zeroed record and carry on whatever the status is.
int read_device(int connection, std::int32_t id, Device& d) {
    return defs::first_record(connection, dev::kType, dev::kVersion, dev::kIdIndex, defs::key_of({id}), false, d);
}

// Switch 77 names the host the restore runs on; when it is off, or on without a value, this host
// is meant.
std::string run_host_of_restore() {
    if (getswitch(loadswitches, kRunHost))
        if (const std::string* h = getswitchval(loadswitches, kRunHost, 0)) return *h;
    return defs::this_host();
}

}  // namespace

void kvlloadAddDeviceSwitches(int connection, std::string_view run_host, ArgVector& v) {
    const defs::RestoreSource& src = defs::kvldumpfile;
    // A disk file has no device record to read, so its host is the only thing to pass on. An empty
    // source host counts as the run host and adds nothing.
    if (src.device == db::rec::job::kDiskFile) {
        if (!src.host.empty() && src.host != run_host) kvladdcmdarg(Arg::text, v, "remotedevice", src.host);
        return;
    }
    Device d{};
    (void)read_device(connection, src.device, d);
    // The engines know the floppy by its word, as every other type.
    if (const char* word = dev::device_type(dev::type.get(d.data())).word) kvladdcmdarg(Arg::text, v, "devtype", word);
    // Words 267 and 268 of the source override the buffer and block settings; zero or a negative
    // number adds no argument.
    if (const std::int32_t n = src.word(267); n > 0) kvladdcmdarg(Arg::number, v, "progbuffer", n);
    if (const std::int32_t n = src.word(268); n > 0) kvladdcmdarg(Arg::number, v, "tapeblock", n);
    if (const std::string host = dev::host.str(d.data()); host != run_host)
        kvladdcmdarg(Arg::text, v, "remotedevice", host);
}

// ---------------------------------------------------------------- volume list

int kvlldGetVolumeInfo(int connection, std::int32_t job_id, std::vector<std::string>& names, std::string& pool) {
    namespace vu = db::rec::voluse;
    namespace vol = db::rec::vol;
    namespace pr = db::rec::pool;
    // Cleared first, so that a caller that gets -1 sees no names and no pool from an earlier call.
    names.clear();
    pool.clear();
    std::vector<std::pair<std::int32_t, std::int32_t>> uses;  // sequence, volume id
    {
        // The search lives only in this block: the volume ids are gathered first, and the lookups
        // below use the same connection after it has ended.
        defs::Search s(connection, vu::kType, vu::kVersion, vu::kJobIndex, defs::key_of({job_id}), false);
        if (s.status() != db::ICC_OK) return -1;
        std::array<std::uint8_t, vu::kSize> r{};
        while (s.next(r) == db::ICC_OK) uses.emplace_back(vu::sequence.get(r.data()), vu::volume_id.get(r.data()));
    }
    std::vector<std::pair<std::int32_t, std::string>> found;
    bool pool_known = false;
    for (const auto& [sequence, id] : uses) {
        std::array<std::uint8_t, vol::kSize> r{};
        // A volume whose record cannot be read is left out, so the result may be smaller than the
        // number of use records.
        if (defs::first_record(connection, vol::kType, vol::kVersion, vol::kIdIndex, defs::key_of({id}), false, r) !=
            db::ICC_OK)
            continue;
        found.emplace_back(sequence, vol::name.str(r.data()));
        // The pool comes from the first volume, in search order and not in sequence order, that
        // has a pool id of 1 or more and a readable pool record. Later volumes do not change it.
        if (const std::int32_t p = vol::pool_id.get(r.data()); !pool_known && p >= 1) {
            std::array<std::uint8_t, pr::kSize> pr_rec{};
            if (defs::first_record(connection, pr::kType, pr::kVersion, pr::kIdIndex, defs::key_of({p}), false,
                                   pr_rec) == db::ICC_OK) {
                pool = pr::name.str(pr_rec.data());
                pool_known = true;
            }
        }
    }
    // Only the sequence numbers are compared; volumes with equal numbers stay in the order the
    // search gave them.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : found) names.push_back(std::move(f.second));
    return static_cast<int>(names.size());
}

// ---------------------------------------------------------------- the command line

namespace {

// What add_slot meets among the switches but cannot put on the command line there and then,
// because those words belong in or after the device argument.
struct Remembered {
    // Set by switch 87 when it has a value and the run is not a verify; device_argument then
    // leaves the tape file number off the path.
    bool index_given = false;
    std::vector<std::string> devices;    // values of switch 91
    std::vector<std::string> templates;  // values of switch 112
};

// Puts one switch that is on into the command line, once for each of its values. In the value loop
// `continue` goes on to the next value, while `return` drops the rest of the switch.
void add_slot(const defs::SwitchSlot& s, int mode, std::string_view run_host, ArgVector& v, Remembered& r) {
    if (s.code == kIndex) {
        if (mode == kVerifyNow || s.count == 0) return;
        r.index_given = true;
    }
    // Only the first value is compared: a restore that runs on this host needs no host argument.
    if (s.code == kRunHost && s.count > 0 && s.values[0] && *s.values[0] == defs::this_host()) return;
    // The tape format switches in this range are not passed on, although kLoadWords has words for
    // them; 109 lies outside the range and does go through.
    if (s.code >= 9 && s.code <= 13) return;
    // A switch without values still yields its word, and its fixed word where the table has one:
    // code 38 gives "flat", code 41 gives "collision newer".
    if (s.count == 0) {
        std::string name, value, second;
        add_switch_words(v, get_ldsw_val(s.code, name, value, second), name, value, second);
        return;
    }
    for (int i = 0; i < s.count; ++i) {
        const auto& text = s.values[static_cast<std::size_t>(i)];
        // The first missing or empty value ends the list; values stored behind it are not looked
        // at.
        if (!text || text->empty()) break;
        std::string value = *text;
        // A plain file name gets the server's host in front, so "out.log" becomes the host, a
        // colon and "out.log"; a value that already has a colon is kept. This comes before the
        // expansion, which therefore sees the complete name.
        if ((s.code == kErrorFile || s.code == kListFile) && value.find(':') == std::string::npos)
            value = server_host() + ":" + value;
        value = defs::kvlexpandpath(value, run_host);
        switch (s.code) {
        case kTimeAfter:
        case kTimeBefore: add_time_filter(v, s.code == kTimeAfter, value); continue;
        case kNeverPassed: return;
        case kTemplateFiles: r.templates.push_back(value); continue;
        case kDeviceList: r.devices.push_back(value); continue;
        case kErrorFile: kvladdcmdarg(Arg::text, v, "errorfile", value); continue;
        case kListFile: kvladdcmdarg(Arg::text, v, "listfile", value); continue;
        default: break;
        }
        std::string name, second;
        add_switch_words(v, get_ldsw_val(s.code, name, value, second), name, value, second);
    }
}

// The device argument: the restore source's device (the chosen drive of a
// changer) or the job's device name, then the further devices and volumes.
std::string device_argument(int connection, const JobRecord& job, bool index_given, const Remembered& r,
                            ArgVector& v) {
    // A source device of 0 or more is looked up as a device record; a negative one takes the path
    // from the job or the source instead.
    const defs::RestoreSource& src = defs::kvldumpfile;
    std::string word;
    if (src.device >= 0) {
        Device d{};
        (void)read_device(connection, src.device, d);
        int drive = 1;
        const std::int32_t drives = dev::drives.get(d.data());
        // Only a changer model with several drives, and a record that counts more than one, leads
        // to a choice; every other device uses drive 1.
        if (dev::multi_drive_model(dev::changer_model.get(d.data())) && drives > 1) {
            drive = choose_changer_drive(dev::changer_path.str(d.data()), std::min(drives, dev::kMaxDrives));
            // The switch set's own catalogue is preferred to the general restore one; with
            // neither, the plain word "drive" is used.
            const MsgCatalog* cat = loadswitches.switch_catalogue ? loadswitches.switch_catalogue
                                                                  : defs::ldswitches.get();
            kvladdcmdarg(Arg::number, v, cat ? msgretrieveswitch(cat, kDriveEntry, nullptr) : std::string("drive"),
                         drive);
        }
        word = dev::drive_path(drive).str(d.data());
        // File 3 on a device gives its path followed by "/3". Nothing is added when no file number
        // is recorded or an index switch was passed.
        if (const std::int32_t file = db::rec::job::first_tape_file.get(job.data()); file > 0 && !index_given)
            word += "/" + std::to_string(file);
    } else {
        word = db::rec::job::device_name.str(job.data());
        // A job without a device name restores from the source the screens
        // chose (a disk file that no backup run recorded).
        if (word.empty()) word = src.path;
    }
    for (const auto& value : r.devices) {
        word += " ";
        // A value that starts with a positive number is a device id and is replaced by that
        // device's path; any other value is taken as text, without its first character.
        if (const long n = std::strtol(value.c_str(), nullptr, 10); n > 0) {
            std::array<std::uint8_t, dev::list::kSize> d{};
            if (defs::first_record(connection, dev::kType, dev::kShortVersion, dev::kIdIndex,
                                   defs::key_of({static_cast<std::int32_t>(n)}), false, d) == db::ICC_OK)
                word += dev::list::path.str(d.data());
        } else {
            word += value.substr(1);
        }
    }
    return word;
}

}  // namespace

// The sequence is program, fixed switches, device switches, volumes, the user's switches, device
// argument, includes, excludes, template files and the end mark. `source_job` serves only to find
// the volumes.
void kvlloadMakeArgs(int connection, int mode, const JobRecord& job, std::int32_t source_job, ArgVector& v) {
    const std::string run_host = run_host_of_restore();
    kvladdcmdarg(Arg::word, v, mode == kVerifyNow ? "qorverify" : "qorrestore");
    if (mode == kVerifyNow) kvladdcmdarg(Arg::flag, v, "compare");
    kvladdcmdarg(Arg::text, v, "dateformat", date_format_word(defs::dateorderind));
    // The job's id goes to the command, so a new job must have been written, and so have its id,
    // before this is called.
    kvladdcmdarg(Arg::number, v, "menuresponse", db::rec::job::job_id.get(job.data()));
    kvladdcmdarg(Arg::flag, v, "nonest");
    kvlloadAddDeviceSwitches(connection, run_host, v);
    // Without switch 202 the command runs silently: its messages go to /dev/null and the quiet and
    // background switches are turned on. This changes the global set itself, and must come before
    // the slot loop below, which turns these switches into words.
    if (!getswitch(loadswitches, kIdentifier)) {
        defs::offswitch(loadswitches, kMessageDevice);
        defs::changeswitchval(loadswitches, kMessageDevice, "/dev/null", 0);
        defs::onswitch(loadswitches, kQuiet);
        defs::onswitch(loadswitches, kBackground);
    }
    std::vector<std::string> names;
    std::string pool;
    if (kvlldGetVolumeInfo(connection, source_job, names, pool) > 0 || !pool.empty()) {
        std::string text = pool;
        // Volumes A and B of pool P give "P:A B"; without a pool the text is ":A B".
        for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? ":" : " ") + names[i];
        if (!text.empty()) kvladdcmdarg(Arg::text, v, "volid", text);
    }
    Remembered r;
    // Keeps a count outside 0 to kSlots from indexing past the slot array.
    const int used = std::clamp(loadswitches.used, 0, defs::kSlots);
    for (int i = 0; i < used; ++i) {
        const defs::SwitchSlot& s = loadswitches.slots[static_cast<std::size_t>(i)];
        if (s.on) add_slot(s, mode, run_host, v, r);
    }
    // device_argument may append the drive switch to `v` itself. It is evaluated before the word
    // is added, so that switch lands ahead of the device. It must follow the slot loop, which
    // fills `r`.
    kvladdcmdarg(Arg::word, v, device_argument(connection, job, r.index_given, r, v));
    for (const auto& w : blank_words(defs::loadinclude)) kvladdcmdarg(Arg::word, v, w);
    // Includes, excludes and template files share one list of words and are told apart by their
    // first character: none, "\" or "!".
    for (const auto& w : blank_words(defs::loadexclude)) kvladdcmdarg(Arg::word, v, "\\" + w);
    for (const auto& t : r.templates) kvladdcmdarg(Arg::word, v, "!" + t);
    kvladdcmdarg(Arg::end, v);
}

// ---------------------------------------------------------------- the launcher

namespace {

// A new restore job from its source backup run (or the restore source when
// the run is not known); refused (message 740) without a device.
bool new_restore_job(int connection, std::int32_t start_time, std::int32_t source_job, JobRecord& rec,
                     Widget* parent) {
    namespace j = db::rec::job;
    namespace v2 = defs::jobrec::v2;
    // Whatever is not set below stays zero. Without a source run that includes the device name,
    // which device_argument then replaces with the source's path.
    rec.fill(0);
    auto* r = rec.data();
    std::vector<std::uint8_t> src(v2::kSize);
    // The source run is read in the short record version. Its device id and tape file are read
    // through the same fields as the new record's; the others need the v2 fields.
    if (defs::first_record(connection, j::kType, defs::jobrec::kShortVersion, j::kIdIndex, defs::key_of({source_job}),
                           false, src) == db::ICC_OK) {
        const auto* s = src.data();
        j::perm_owner.set(r, v2::perm_owner.get(s));
        j::perm_group.set(r, v2::perm_group.get(s));
        j::perm_other.set(r, v2::perm_other.get(s));
        j::device_id.set(r, j::device_id.get(s));
        j::first_tape_file.set(r, j::first_tape_file.get(s));
        j::user.set(r, v2::owner.get(s));
        j::group.set(r, v2::group.get(s));
        j::device_name.set(r, v2::device_name.get(s));
        j::host.set(r, v2::host.get(s));
    } else {
        for (const auto& p : {j::perm_owner, j::perm_group, j::perm_other}) p.set(r, 7);
        j::user.set(r, "root");
        j::group.set(r, "root");
        j::device_id.set(r, defs::kvldumpfile.device);
        j::first_tape_file.set(r, defs::kvldumpfile.word(266));
    }
    // For a restore job the definition field holds the id of the backup run it reads from.
    defs::jobrec::definition.set(r, source_job);
    defs::jobrec::word7.set(r, -1);
    j::start_time.set(r, start_time);
    j::state.set(r, start_time != 0 ? kQueuedLater : kQueued);
    j::kind.set(r, kRestoreJob);
    // Not pending yet, even for a job meant for the daemon: the switches and texts are still to be
    // stored, and a pending job could be taken without them.
    j::pending.set(r, kNotPending);
    // Tests the device that came out of either branch above, and before the record is written, so
    // a refused job leaves nothing behind.
    if (j::device_id.get(r) == j::kNoDevice) {
        show_error(parent, kMsgNoDevice);
        return false;
    }
    return true;
}

// Replaces the job's stored switches and texts, and marks the job pending only after that, so the
// daemon does not meet a pending job whose rows are still being written. The result is -1 whether
// it worked or not; the message box is the only sign of failure.
int store_restore_job(Widget* parent, int mode, int connection, JobRecord& rec) {
    const std::int32_t id = db::rec::job::job_id.get(rec.data());
    (void)defs::kvllddel(1, connection, id);
    const int stored = defs::kvlstoreload(connection, id, loadswitches, &defs::loadinclude, &defs::loadexclude);
    db::rec::job::pending.set(rec.data(), mode == kStoreJob ? kNotPending : kPending);
    int icc = modify_job(connection, rec);
    // The status of storing the rows counts only when the job record itself could be saved;
    // otherwise the record's own error is shown.
    if (icc == db::ICC_OK) icc = stored;
    if (icc != db::ICC_OK) {
        // A job without all its records is not left for the daemon to run.
        show_error(parent, kMsgJobRecord, {std::to_string(icc)});
        db::rec::job::pending.set(rec.data(), kNotPending);
        (void)modify_job(connection, rec);
        return -1;
    }
    // A failed wake-up does not undo the storing: the job keeps its pending mark and the operator
    // is only told.
    if (kvlsigback(connection) != 0) show_error(parent, kMsgNoWakeup);
    return -1;
}

}  // namespace

int kvlloadrun(Widget* parent, int mode, std::int32_t start_time, int connection, std::int32_t& job_id,
               std::int32_t source_job) {
    Connection own;
    if (connection == -1) {
        if (const int icc = own.open(); icc != db::ICC_OK) {
            show_error(parent, kMsgNoDatabase, {std::to_string(icc)});
            return -1;
        }
        connection = own.fd();
    }
    JobRecord rec{};
    if (job_id != -1) {
        if (const int icc = read_job(connection, job_id, true, rec); icc != db::ICC_OK) {
            show_error(parent, kMsgJobRecord, {std::to_string(icc)});
            return -1;
        }
    } else {
        if (!new_restore_job(connection, start_time, source_job, rec, parent)) return -1;
        if (const int icc = write_job(connection, rec); icc != db::ICC_OK) {
            show_error(parent, kMsgJobRecord, {std::to_string(icc)});
            return -1;
        }
        // The id is read back from the record after the write. The caller has it even when the
        // start below fails, and can still find the failed job.
        job_id = db::rec::job::job_id.get(rec.data());
    }
    kvlldloadrecid = job_id;
    // Modes -1 and 7 or more are stored; the others, such as 0 or 4, go on to start a command.
    if (mode == kStoreJob || mode >= kFirstPendingMode) return store_restore_job(parent, mode, connection, rec);

    ArgVector v(30);
    kvlloadMakeArgs(connection, mode, rec, source_job, v);
    pid_t pid = -1;
    // The program named here must match the first word that kvlloadMakeArgs chose from the same
    // mode.
    if (start_command(mode == kVerifyNow ? "qorverify" : "qorrestore", v.argv(), false, pid) != 0) {
        // Nothing will ever update the job: it failed.
        db::rec::job::state.set(rec.data(), db::rec::job::kFailed);
        (void)modify_job(connection, rec);
        return -1;
    }
    return static_cast<int>(pid);
}

}  // namespace qor::launch
