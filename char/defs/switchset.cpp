/*
 * Holds the switch sets of backup and restore commands and the functions that read and change
 * them. A set is a row of slots built from a fixed table; each slot has a code, an on flag and up
 * to `maximum` text values. The basic functions find a slot by its code, and the typed accessors
 * below translate between switches and the choices of a screen. Readers answer an unknown code
 * with a neutral result, while the functions that change a slot end the program on one. The put
 * functions first turn off the switches of their group, so an earlier choice cannot survive beside
 * the new one.
 */
#include "char/defs/switchset.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "engine/switches.h"

namespace qor::defs {

namespace {

struct SlotDef {
    // `code` is what lookups compare. `maximum` is the number of values the slot can hold, 0 for a
    // plain on/off switch, and `on` is the state in a freshly built set.
    int code, catalogue, label, group, maximum;
    bool on;
};

// Slot order is the order of the switches on a command line.
constexpr SlotDef dump_slots[] = {
    {130, 129, -1, -1, 32, false},
    {73, 72, 307, 321, 1, false},
    {72, 71, 308, 321, 1, false},
    {67, 66, 309, 321, 32, false},
    {68, 67, 310, 321, 32, false},
    {48, 47, 595, 321, 0, false},
    {81, 80, 593, 321, 0, false},
    {76, 75, 594, 321, 0, false},
    {74, 73, -1, -1, 1, false},
    {29, 28, -1, -1, 1, false},
    {20, 19, -1, -1, 0, true},
    {78, 77, -1, -1, 0, false},
    {85, 84, -1, -1, 0, false},
    {8, 8, -1, -1, 0, false},
    {9, 9, -1, -1, 0, false},
    {107, 102, -1, -1, 0, false},
    {12, 11, -1, -1, 0, false},
    {10, 10, -1, -1, 0, false},
    {106, 101, -1, -1, 0, false},
    {126, 110, -1, -1, 0, false},
    {71, 70, -1, -1, 1, false},
    {122, 111, -1, -1, 1, true},
    {84, 83, -1, -1, 0, true},
    {129, 128, 683, 322, 1, false},
    {207, 0, 1075, 322, 1, false},
    {208, 0, 1076, 322, 1, false},
    {209, 0, 1077, 322, 1, false},
    {211, 0, 1128, 322, 0, false},
    {201, 0, 1083, 322, 1, false},
    {75, 74, 319, 322, 32, false},
    {119, 119, 647, 322, 1, false},
    {100, 96, 512, 322, 0, false},
    {99, 95, 513, 322, 0, false},
    {21, 20, 514, 322, 0, false},
    {120, 120, 1063, 322, 0, false},
    {200, 0, 1069, 322, 0, false},
    {202, 0, 1070, 322, 1, false},
    {203, 0, 1071, 322, 0, false},
    {204, 0, 1072, 322, 0, false},
    {54, 53, 515, 322, 0, false},
    {40, 39, 516, 322, 0, false},
    {50, 49, 517, 322, 0, false},
    {51, 50, 518, 322, 0, false},
    {34, 33, 145, 322, 1, false},
    {35, 34, 146, 322, 1, false},
    {36, 35, 611, 322, 1, false},
    {32, 31, 612, 322, 1, false},
    {33, 32, -1, -1, 1, false},
    {80, 79, 521, 322, 0, false},
    {58, 57, 522, 322, 0, false},
    {37, 36, 520, 1112, 1, false},
    {57, 56, 581, 1112, 1, false},
    {79, 78, 515, 1112, 0, false},
    {92, 90, 523, 1112, 1, false},
    {93, 91, 524, 322, 0, false},
    {5, 5, 527, 525, 1, false},
    {1, 1, 526, 525, 1, false},
    {89, 88, 528, 525, 0, false},
    {90, 89, 529, 525, 0, false},
    {22, 21, 530, 525, 0, false},
    {23, 22, 532, 525, 0, false},
    {108, 103, 531, 525, 0, false},
    {43, 42, 536, 525, 1, false},
    {44, 43, 535, 525, 1, false},
    {111, 106, 537, 525, 1, false},
    {65, 64, 563, 562, 32, false},
    {86, 85, 564, 562, 32, false},
    {39, 38, 568, 562, 1, false},
    {66, 65, 565, 562, 32, false},
    {87, 86, 566, 562, 32, false},
    {47, 46, 567, 562, 1, false},
    {53, 52, 600, 562, 0, false},
    {56, 55, 574, 573, 0, false},
    {41, 40, 575, 573, 0, false},
    {98, 94, 576, 573, 0, false},
    {49, 48, 585, 573, 0, false},
    {124, 114, 578, 573, 0, false},
    {125, 121, -1, -1, 0, false},
    {82, 81, 579, 573, 0, false},
    {24, 23, 580, 573, 0, false},
    {123, 113, 582, 573, 0, false},
    {121, 112, 583, 573, 0, false},
    {6, 6, 534, 606, 1, false},
    {0, 0, 533, 606, 1, false},
    {206, 0, 1074, -1, 0, false},
    {205, 0, 1073, -1, 0, false},
};
static_assert(std::size(dump_slots) == 86);

constexpr SlotDef load_slots[] = {
    {89, 88, 307, 321, 1, false},
    {88, 87, 308, 321, 1, false},
    {72, 71, 309, 321, 32, false},
    {73, 72, 310, 321, 32, false},
    {16, 15, 595, 321, 0, false},
    {97, 96, 593, 321, 0, false},
    {106, 92, 594, 321, 0, false},
    {5, 5, 527, 525, 1, false},
    {1, 1, 526, 525, 1, false},
    {83, 82, 536, 525, 1, false},
    {84, 83, 535, 525, 1, false},
    {6, 6, 534, 525, 1, false},
    {0, 0, 533, 525, 1, false},
    {112, 110, 537, 525, 1, false},
    {132, 133, -1, -1, 1, true},
    {91, 90, 319, 322, 32, false},
    {39, 38, 517, 322, 0, false},
    {113, 111, 881, 322, 0, false},
    {78, 77, 145, 322, 1, false},
    {33, 32, 146, 322, 1, false},
    {34, 33, 611, 322, 1, false},
    {96, 95, 521, 322, 0, false},
    {63, 62, 522, 322, 0, false},
    {45, 44, 821, 322, 1, false},
    {54, 53, 822, 322, 0, false},
    {56, 55, 823, 322, 0, false},
    {46, 45, 523, 322, 0, false},
    {32, 31, -1, -1, 1, false},
    {90, 89, -1, -1, 1, false},
    {77, 76, -1, -1, 1, false},
    {76, 77, -1, -1, 1, false},
    {87, 86, -1, -1, 1, false},
    {25, 24, -1, -1, 0, true},
    {95, 94, -1, -1, 0, false},
    {70, 69, 563, 562, 1, false},
    {101, 100, 564, 562, 32, false},
    {80, 79, 568, 562, 1, false},
    {71, 70, 565, 562, 32, false},
    {102, 101, 566, 562, 32, false},
    {37, 36, 567, 562, 1, false},
    {59, 58, 600, 562, 0, false},
    {100, 99, -1, -1, 0, true},
    {52, 51, -1, -1, 0, false},
    {47, 46, -1, -1, 0, false},
    {51, 50, -1, -1, 0, false},
    {53, 52, -1, -1, 0, false},
    {81, 80, 831, 573, 0, false},
    {40, 39, 832, 573, 0, false},
    {41, 40, 833, 573, 0, false},
    {60, 59, 834, 573, 0, false},
    {35, 34, 575, 573, 0, false},
    {36, 35, 576, 573, 0, false},
    {14, 13, 835, 573, 0, false},
    {98, 97, 836, 573, 0, false},
    {128, 128, 851, 573, 0, false},
    {127, 127, 852, 573, 0, false},
    {38, 37, 585, 573, 0, false},
    {15, 14, 853, 573, 0, false},
    {48, 47, 837, 573, 0, false},
    {86, 85, 876, 873, 1, false},
    {82, 81, 877, 873, 1, false},
    {9, 9, 892, 322, 0, false},
    {10, 10, 893, 322, 0, false},
    {109, 106, 894, 322, 0, false},
    {13, 12, 895, 322, 0, false},
    {12, 11, 896, 322, 0, false},
    {206, 0, -1, -1, 0, false},
    {122, 122, 1006, 322, 0, false},
    {204, 0, -1, -1, 0, false},
    {205, 122, -1, -1, 0, false},
    {202, 0, -1, -1, 1, false},
    {200, 0, -1, -1, 1, false},
};
static_assert(std::size(load_slots) == 72);
// Lookups and offallswitches run over 75 slots although the table fills 72, so the three extra
// ones keep the defaults of SwitchSlot.
constexpr int kLoadCounted = 75;  // the last three counted slots are empty

// `used` is given apart from the table because it may exceed the number of rows. The table must
// not have more rows than the set has slots. Value storage is left empty until changeswitchval
// needs it.
SwitchSet make_set(std::span<const SlotDef> defs, int used) {
    SwitchSet s;
    s.used = used;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        SwitchSlot& slot = s.slots[i];
        slot.code = defs[i].code;
        slot.catalogue = defs[i].catalogue;
        slot.label = defs[i].label;
        slot.group = defs[i].group;
        slot.maximum = defs[i].maximum;
        slot.on = defs[i].on;
    }
    return s;
}

// The index of the first slot in use with the code, or -1; codes are looked
// up in slot order.
int slot_of(const SwitchSet& set, int code) {
    // The clamp keeps the loop inside the slot array even if the count in the set is out of range.
    const int n = std::clamp(set.used, 0, kSlots);
    for (int i = 0; i < n; ++i)
        if (set.slots[static_cast<std::size_t>(i)].code == code) return i;
    return -1;
}

const SwitchSlot* find(const SwitchSet& set, int code) {
    int i = slot_of(set, code);
    return i < 0 ? nullptr : &set.slots[static_cast<std::size_t>(i)];
}

SwitchSlot* find(SwitchSet& set, int code) {
    int i = slot_of(set, code);
    return i < 0 ? nullptr : &set.slots[static_cast<std::size_t>(i)];
}

// For callers that are about to change a slot: an unknown code is a programming error here, so it
// is printed and the program exits with status 1 instead of losing the setting silently.
SwitchSlot& must_find(SwitchSet& set, int code) {
    SwitchSlot* s = find(set, code);
    if (!s) {
        std::printf("Bad code value passed, switchnum=%d\n", code);
        std::fflush(stdout);
        std::exit(1);
    }
    return *s;
}

// The vector keeps its size, so a later changeswitchval can reuse it; resetting the count is what
// hides the old positions from readers.
void clear_values(SwitchSlot& s) {
    for (auto& v : s.values) v.reset();
    s.count = 0;
}

bool is_on(const SwitchSet& set, int code) { return getswitch(set, code) != 0; }

// Value 0 of a switch that is on, or none.
const std::string* first_value(const SwitchSet& set, int code) {
    return is_on(set, code) ? getswitchval(set, code, 0) : nullptr;
}

// The formats for which compression and encryption apply; the accessors for both treat any other
// format as having neither.
bool carries_data(int format) { return format == code::native || format == code::raw || format == code::fifo; }

void off_all(SwitchSet& set, std::initializer_list<int> codes) {
    for (int c : codes) offswitch(set, c);
}

}  // namespace

SwitchSet builtin_dump_set() { return make_set(dump_slots, static_cast<int>(std::size(dump_slots))); }
SwitchSet builtin_load_set() { return make_set(load_slots, kLoadCounted); }

SwitchSet dumpswitches = builtin_dump_set();
SwitchSet loadswitches = builtin_load_set();

// An unknown code reads the same as a switch that is off. getnumswitchvals tells them apart, with
// -1 for an unknown code and 0 for a slot without values.
int getswitch(const SwitchSet& set, int code) {
    const SwitchSlot* s = find(set, code);
    return s && s->on ? 1 : 0;
}

int getnumswitchvals(const SwitchSet& set, int code) {
    const SwitchSlot* s = find(set, code);
    return s ? s->count : -1;
}

const std::string* getswitchval(const SwitchSet& set, int code, int index) {
    const SwitchSlot* s = find(set, code);
    // The count can exceed the vector's size when no storage was made, so both are checked. A
    // position below the count may also be unset: writing index 2 first gives a count of 3, and
    // asking for value 0 or 1 then returns null.
    if (!s || index < 0 || index >= s->count || static_cast<std::size_t>(index) >= s->values.size()) return nullptr;
    const auto& v = s->values[static_cast<std::size_t>(index)];
    return v ? &*v : nullptr;
}

void onswitch(SwitchSet& set, int code) { must_find(set, code).on = true; }

void offswitch(SwitchSet& set, int code) {
    SwitchSlot& s = must_find(set, code);
    s.on = false;
    clear_values(s);
}

// The switch is turned on before the index is checked, so a call on a slot with maximum 0, or with
// an index out of range, still turns it on and merely drops the text.
void changeswitchval(SwitchSet& set, int code, std::string_view text, int index) {
    SwitchSlot& s = must_find(set, code);
    s.on = true;
    if (s.values.empty() && s.maximum > 0) s.values.resize(static_cast<std::size_t>(s.maximum));
    // -1 appends: with two values stored the text goes to index 2 and the count becomes 3. Once
    // the slot is full the index equals the maximum and the text is dropped.
    if (index == -1) index = s.count;
    if (index < 0 || index >= s.maximum) return;
    s.values[static_cast<std::size_t>(index)] = std::string(text);
    // Overwriting an earlier value must not shorten the list, hence the larger of the two.
    s.count = std::max(s.count, index + 1);
}

// Turns off the slots in use, including those that start on; it does not bring back the built-in
// state. A caller that wants such a switch must set it again.
void offallswitches(SwitchSet& set) {
    const int n = std::clamp(set.used, 0, kSlots);
    for (int i = 0; i < n; ++i) {
        SwitchSlot& s = set.slots[static_cast<std::size_t>(i)];
        s.on = false;
        clear_values(s);
    }
}

// ---------------------------------------------------------------- typed accessors

int dmpcomptype(const SwitchSet& set, int format, int& dynamic) {
    // This return comes before `dynamic` is set, so for such a format the caller's variable keeps
    // its value.
    if (!carries_data(format)) return code::compress_none;
    dynamic = 0;
    // If several compression switches are on, the order of these two lists decides. The three in
    // this list report no dynamic part, whatever value they carry.
    for (int c : {code::compress_dynamic, code::compress_high, code::compress_none})
        if (is_on(set, c)) return c;
    for (int c : {code::compress_attr_high, code::compress_attr_medium, code::compress_attr_low}) {
        if (!is_on(set, c)) continue;
        const std::string* v = getswitchval(set, c, 0);
        dynamic = v && *v == kWithDynamic ? 1 : 0;
        return c;
    }
    // With none of the six switches on, a format that carries data counts as compress_attr_high
    // without the dynamic part.
    return code::compress_attr_high;
}

void dmpputcomptype(SwitchSet& set, int format, int compression, int dynamic) {
    const std::initializer_list<int> all = {code::compress_dynamic,    code::compress_high,
                                            code::compress_none,       code::compress_attr_high,
                                            code::compress_attr_medium, code::compress_attr_low};
    // The set must hold all six codes, since offswitch ends the program on a missing one. A
    // compression that is not in the list, or a format without data, leaves them all off.
    off_all(set, all);
    if (carries_data(format) && std::find(all.begin(), all.end(), compression) != all.end())
        changeswitchval(set, compression, dynamic ? kWithDynamic : kWithoutDynamic, 0);
}

// `protect` selects which question is asked: the unprotected case has one switch, the protected
// case two, of which overwrite_delete wins if both are on. -1 means no overwriting was chosen.
int dmpoverwriteaction(const SwitchSet& set, int protect) {
    if (!protect) return is_on(set, code::overwrite_unprotected) ? code::overwrite_unprotected : -1;
    if (is_on(set, code::overwrite_delete)) return code::overwrite_delete;
    if (is_on(set, code::overwrite_protected)) return code::overwrite_protected;
    return -1;
}

// Clears the switches of both cases, then accepts an action that fits `protect`; a mismatched
// action, like -1, leaves them off.
void dmpputoverwriteaction(SwitchSet& set, int protect, int action) {
    off_all(set, {code::overwrite_unprotected, code::overwrite_delete, code::overwrite_protected});
    if (!protect && action == code::overwrite_unprotected) onswitch(set, action);
    if (protect && (action == code::overwrite_delete || action == code::overwrite_protected)) onswitch(set, action);
}

// cross_volumes covers both cases and is tested first; cross_unprotected counts just when
// `protect` is 0.
int dmpvolcrossaction(const SwitchSet& set, int protect) {
    if (is_on(set, code::cross_volumes)) return code::cross_volumes;
    if (!protect && is_on(set, code::cross_unprotected)) return code::cross_unprotected;
    return -1;
}

void dmpputvolcrossaction(SwitchSet& set, int protect, int action) {
    off_all(set, {code::cross_volumes, code::cross_unprotected});
    if (action == code::cross_volumes || (!protect && action == code::cross_unprotected)) onswitch(set, action);
}

int dmpgetretention(const SwitchSet& set, int days_default) {
    const std::string* v = first_value(set, code::retention);
    return v ? sw::number_of(*v) : days_default;
}

// Less than one day removes the switch, so dmpgetretention then returns the caller's default; 30
// is stored as the text "30".
void dmpputretention(SwitchSet& set, int days) {
    offswitch(set, code::retention);
    if (days >= 1) changeswitchval(set, code::retention, std::to_string(days), 0);
}

// The first letter decides: a value starting with 's' gives 1, and anything else, even a missing
// value, gives 2. -1 means the switch is off.
int dmpgetharderraction(const SwitchSet& set) {
    if (!is_on(set, code::hard_error)) return -1;
    const std::string* v = getswitchval(set, code::hard_error, 0);
    return v && !v->empty() && (*v)[0] == 's' ? 1 : 2;
}

// hard_error_copy is turned off too, so neither of the pair outlives the new choice. An action
// other than 1 or 2 leaves both off.
void dmpputharderraction(SwitchSet& set, int action) {
    off_all(set, {code::hard_error, code::hard_error_copy});
    if (action == 1) changeswitchval(set, code::hard_error, "skip", 0);
    if (action == 2) changeswitchval(set, code::hard_error, "quit", 0);
}

// links_softtohard applies to native and tar; in another format it reads as -1 even while the
// switch is on. putdmplinkaction refuses to set it there by the same rule.
int getdmplinkaction(const SwitchSet& set, int format) {
    if (is_on(set, code::links_resolve)) return code::links_resolve;
    if (is_on(set, code::links_hardtosoft)) return code::links_hardtosoft;
    if (is_on(set, code::links_softtohard) && (format == code::native || format == code::tar))
        return code::links_softtohard;
    return -1;
}

void putdmplinkaction(SwitchSet& set, int action, int format) {
    off_all(set, {code::links_resolve, code::links_hardtosoft, code::links_softtohard});
    if (action == code::links_resolve || action == code::links_hardtosoft ||
        (action == code::links_softtohard && (format == code::native || format == code::tar)))
        onswitch(set, action);
}

// The sign carries the mode: "4" gives 4, "express 3" gives -3, and "express" without a number
// gives 0. With the switch off or without a value the answer is 1.
int dmpgetcartridge(const SwitchSet& set) {
    const std::string* v = first_value(set, code::cartridge);
    if (!v) return 1;
    if (!v->empty() && (*v)[0] == 'e') {
        // "express <n>": the number after the first blank, negated.
        auto blank = v->find(' ');
        return blank == std::string::npos ? 0 : -sw::number_of(std::string_view(*v).substr(blank + 1));
    }
    return sw::number_of(*v);
}

void dmpputcartridge(SwitchSet& set, std::string_view text) {
    offswitch(set, code::cartridge);
    changeswitchval(set, code::cartridge, text, 0);
}

int getvolpool(const SwitchSet& set) {
    const std::string* v = first_value(set, code::volume_pool);
    return v ? sw::number_of(*v) : -1;
}

// Pool ids start at 1; a smaller one removes the switch, and getvolpool then answers -1.
void putvolpool(SwitchSet& set, int pool_id) {
    offswitch(set, code::volume_pool);
    if (pool_id >= 1) changeswitchval(set, code::volume_pool, std::to_string(pool_id), 0);
}

// `out` is written just when the switch is on. A switch that is on without a value gives an empty
// text and still returns 1.
int dmpgetidentifier(const SwitchSet& set, std::string& out) {
    if (!is_on(set, code::identifier)) return -1;
    const std::string* v = getswitchval(set, code::identifier, 0);
    out = v ? *v : std::string();
    return 1;
}

// The old identifier is removed before the test, so an empty text clears it and returns -1.
int dmpputidentifier(SwitchSet& set, std::string_view text) {
    offswitch(set, code::identifier);
    if (text.empty()) return -1;
    changeswitchval(set, code::identifier, text, 0);
    return 1;
}

int dmpgetencrypt(const SwitchSet& set, int format, std::string& out) {
    if (!carries_data(format) || !is_on(set, code::encrypt)) return -1;
    const std::string* v = getswitchval(set, code::encrypt, 0);
    out = v ? *v : std::string();
    return 1;
}

int dmpputencrypt(SwitchSet& set, int format, std::string_view text) {
    // Removed before the format is checked, so choosing a format without encryption also discards
    // a value stored for an earlier one.
    offswitch(set, code::encrypt);
    if (text.empty() || !carries_data(format)) return -1;
    changeswitchval(set, code::encrypt, text, 0);
    return 1;
}

// A value starting with 'a' gives 1, any other or none gives 2, matching the "ask" and "quit" that
// dmpputnohard stores.
int dmpgetnohard(const SwitchSet& set) {
    if (!is_on(set, code::no_hard_error)) return -1;
    const std::string* v = getswitchval(set, code::no_hard_error, 0);
    return v && !v->empty() && (*v)[0] == 'a' ? 1 : 2;
}

void dmpputnohard(SwitchSet& set, int action) {
    offswitch(set, code::no_hard_error);
    if (action == 1) changeswitchval(set, code::no_hard_error, "ask", 0);
    if (action == 2) changeswitchval(set, code::no_hard_error, "quit", 0);
}

// The first format switch found on, in the order of kFormats, wins; with none on the format is
// native.
int getdmpfrmt(const SwitchSet& set) {
    for (int f : kFormats)
        if (is_on(set, f)) return f;
    return code::native;
}

void putdumpformat(SwitchSet& set, int format) {
    // Turning the others off first matters because getdmpfrmt stops at the first one it finds.
    // `format` must be a code the set holds, or onswitch ends the program.
    for (int f : kFormats) offswitch(set, f);
    onswitch(set, format);
}

int getdumpformatlabel(const SwitchSet& set) {
    switch (getdmpfrmt(set)) {
    case code::tar: return 27;
    case code::cpio: return 156;
    case code::cpioc: return 157;
    case code::cpiob: return 288;
    case code::raw: return 615;
    case code::fifo: return 616;
    // Native has no case of its own and lands here, as does a set with no format switch on, since
    // getdmpfrmt reports that as native.
    default: return 28;
    }
}

}  // namespace qor::defs
