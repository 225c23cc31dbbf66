// Switch sets: the options of a backup or restore definition as a table of
// switches named by a switch code, each with an on flag and a list of value
// texts.  The option screens turn switches on and off and edit their values,
// the definition store saves them as switch records, and the job launchers
// turn them into engine command lines with each switch's word taken from the
// switch catalogue.
//
// A set is an ordinary C++ object: copying one copies its value texts, so a
// definition's own copy of the built-in backup set never shares them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct MsgCatalog;

namespace qor::defs {

inline constexpr int kSlots = 200;
inline constexpr int kListValues = 32;  // maximum of a list switch

struct SwitchSlot {
    // Allocated with `maximum` entries on first use (empty until then); an
    // entry without a text is none.
    std::vector<std::optional<std::string>> values;
    int catalogue = 0;  // switch catalogue entry: the command-line word and its code; 0 none
    int label = -1;     // label message in the message catalogue, -1 none
    int code = 0;
    int group = -1;  // group heading message, -1 = not listed on the option screens
    bool on = false;
    int maximum = 0;  // 0 a plain flag, 1 one value, 32 a list
    int count = 0;    // values in use
};

struct SwitchSet {
    const MsgCatalog* switch_catalogue = nullptr;   // dmp_switch or ld_switch
    const MsgCatalog* message_catalogue = nullptr;  // qor_msg
    int used = 0;                                   // slots in use
    std::array<SwitchSlot, kSlots> slots{};
};

// The built-in sets as the program starts: 86 backup slots; 75 counted
// restore slots of which the last three are empty.
[[nodiscard]] SwitchSet builtin_dump_set();
[[nodiscard]] SwitchSet builtin_load_set();

// The program's two sets (the backup set is the template every in-memory
// backup definition copies; the restore screens edit the restore set).
extern SwitchSet dumpswitches;
extern SwitchSet loadswitches;

// Reading accessors: an absent code (no slot holds it) answers 0, -1 or none.
[[nodiscard]] int getswitch(const SwitchSet& set, int code);
[[nodiscard]] int getnumswitchvals(const SwitchSet& set, int code);
[[nodiscard]] const std::string* getswitchval(const SwitchSet& set, int code, int index);

// Changing accessors: an absent code prints "Bad code value passed,
// switchnum=<code>" and ends the program with status 1.
void onswitch(SwitchSet& set, int code);
void offswitch(SwitchSet& set, int code);  // values freed, count 0
// Turns the switch on and stores a copy of the text as value `index` (-1:
// append); an index not below the slot's maximum stores nothing.
void changeswitchval(SwitchSet& set, int code, std::string_view text, int index);

// Every slot in use turned off.
void offallswitches(SwitchSet& set);

// Switch codes of the typed accessors (backup set).
namespace code {
inline constexpr int native = 85, tar = 8, cpio = 9, cpioc = 12, cpiob = 107, format10 = 10, raw = 106, fifo = 126;
inline constexpr int compress_dynamic = 100, compress_high = 99, compress_none = 21;
inline constexpr int compress_attr_high = 207, compress_attr_medium = 208, compress_attr_low = 209;
inline constexpr int overwrite_unprotected = 79, overwrite_delete = 40, overwrite_protected = 54;
inline constexpr int cross_volumes = 50, cross_unprotected = 51;
inline constexpr int retention = 37;
inline constexpr int hard_error = 92, hard_error_copy = 93, no_hard_error = 57;
inline constexpr int links_resolve = 56, links_hardtosoft = 41, links_softtohard = 98;
inline constexpr int cartridge = 119, volume_pool = 129, identifier = 201, encrypt = 202;
inline constexpr int run_host = 29, index_file = 71, error_file = 72, list_file = 73, start_directory = 74;
inline constexpr int quiet = 20, background = 84;
}  // namespace code

inline constexpr std::string_view kWithDynamic = "with dynamic";
inline constexpr std::string_view kWithoutDynamic = "w/o dynamic";

// Typed accessors on a backup set; `format` is one of the format codes.
[[nodiscard]] int dmpcomptype(const SwitchSet& set, int format, int& dynamic);
void dmpputcomptype(SwitchSet& set, int format, int compression, int dynamic);
[[nodiscard]] int dmpoverwriteaction(const SwitchSet& set, int protect);
void dmpputoverwriteaction(SwitchSet& set, int protect, int action);
[[nodiscard]] int dmpvolcrossaction(const SwitchSet& set, int protect);
void dmpputvolcrossaction(SwitchSet& set, int protect, int action);
[[nodiscard]] int dmpgetretention(const SwitchSet& set, int days_default);
void dmpputretention(SwitchSet& set, int days);
[[nodiscard]] int dmpgetharderraction(const SwitchSet& set);  // 1 skip, 2 quit, -1 none
void dmpputharderraction(SwitchSet& set, int action);
[[nodiscard]] int getdmplinkaction(const SwitchSet& set, int format);
void putdmplinkaction(SwitchSet& set, int action, int format);
[[nodiscard]] int dmpgetcartridge(const SwitchSet& set);
void dmpputcartridge(SwitchSet& set, std::string_view text);
[[nodiscard]] int getvolpool(const SwitchSet& set);
void putvolpool(SwitchSet& set, int pool_id);
[[nodiscard]] int dmpgetidentifier(const SwitchSet& set, std::string& out);  // 1, or -1 when off
[[nodiscard]] int dmpputidentifier(SwitchSet& set, std::string_view text);
[[nodiscard]] int dmpgetencrypt(const SwitchSet& set, int format, std::string& out);
[[nodiscard]] int dmpputencrypt(SwitchSet& set, int format, std::string_view text);
[[nodiscard]] int dmpgetnohard(const SwitchSet& set);  // 1 ask, 2 quit, -1 none
void dmpputnohard(SwitchSet& set, int action);

// The output format group: the first format that is on (85 when none is),
// one format turned on alone, and the label message of the format.
inline constexpr std::array<int, 8> kFormats = {code::native, code::tar, code::cpio, code::cpioc,
                                                code::cpiob, code::format10, code::raw, code::fifo};
[[nodiscard]] int getdmpfrmt(const SwitchSet& set);
void putdumpformat(SwitchSet& set, int format);
[[nodiscard]] int getdumpformatlabel(const SwitchSet& set);

// The number of files of a definition, which no part of the system counts.
[[nodiscard]] inline int getnumfiles() { return 0; }

}  // namespace qor::defs
