// char/ui/admin/: the Administration entry: privileges and date order,
// devices and changers, volume pools and their volumes with labelling,
// schedules and holidays; and what the other entries take from it: the
// database host, the destroy records, the list screens (admin_lists.h) and
// the owner choices of the save dialogs.  It may include shared/, the
// widgets, the definition store, the launchers, the scheduler's tables,
// common/, db/ and the records and stacker hooks the engines share; no
// other screen folder.
//
// The administration screens: the administration screen with the date
// order and the six privilege classes, the privilege editor, the date order
// dialog, the device list and definition screen, and the volume pool list
// and dialog.  The administration record is held in memory (glob_admin) and
// written back when the administration screen is left.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "char/ui/shared/rights.h"
#include "char/widgets/widgets.h"

namespace qor::ui {

// The database server host (the first word of qordbhost, or this host).
extern std::string kvlservhost;

// What a sub-screen runs when its frame is destroyed, so that its opener
// refreshes itself: {callback reason 4, procedure, client data}.
struct DestroyRecord {
    int reason = cr_destroy;
    CallbackProc proc = nullptr;
    void* client = nullptr;
};
// Adds the record to the frame (nothing for a null record).
void add_destroy_record(Frame* frame, const DestroyRecord* record);

// ---- the administration screen ----

struct AdminScreen;

// Opens the screen (the main menu's Administration button).
void kvladmin(Widget* parent, void* = nullptr, void* = nullptr);

// The texts of the screen, apart from the widgets: the date order text, one
// owner/group and one permission text per class.
[[nodiscard]] int date_order_message(std::int32_t order);
[[nodiscard]] std::string permission_text(std::int32_t mode);
// One group of the summary list: the heading, a blank, then the names
// joined by ", " on lines that end before column 75; continuation lines
// start under the first name.
[[nodiscard]] std::vector<std::string> summary_lines(std::string_view heading, const std::vector<std::string>& names);
// A holiday {year, month 0-11, day 0-30} as three two-digit numbers in the
// date order (dateorderind).
[[nodiscard]] std::string holiday_text(std::int32_t year, std::int32_t month, std::int32_t day, int order);

// ---- privilege editor and date order dialog ----

void kvleditpriv(Widget* parent, AdminScreen* screen);
void kvldateorder(Widget* parent, AdminScreen* screen);
// What the date order dialog stores: the working record's word, glob_admin
// and the program's date formats.
void store_date_order(std::uint8_t* working, std::int32_t order);

// ---- choice lists of users, groups and permission digits ----

// The message naming a permission digit (0..7).
[[nodiscard]] int digit_message(int digit);
// The digits a right set allows, in ascending order.
[[nodiscard]] std::vector<int> privilege_digits(bool read, bool write, bool execute);
// Option rows: every user or group of the system with a non-empty name
// (cut to `max_name` characters when that is 1 or more), value = its id,
// sorted by the text; the permission digits as catalogue texts.  The
// texts live in `texts`, which must outlive the rows.
struct MenuChoices {
    std::vector<BarItemDesc> rows;
    std::vector<std::string> texts;
};
[[nodiscard]] MenuChoices create_user_menu(int max_name, CallbackProc proc);
[[nodiscard]] MenuChoices create_group_menu(int max_name, CallbackProc proc);
[[nodiscard]] MenuChoices create_privilege_menu(bool read, bool write, bool execute, CallbackProc proc);

// The fields of the save dialogs: the name in row 1 (typed into `name`,
// at most kSavedNameChars characters without "<" or ">", or shown), then
// the owner user, its digit, the owner group, its digit and the others'
// digit, each a caption in column 2 and its field in column 18, the
// choices bound to `o`.
inline constexpr std::size_t kSavedNameChars = 31;
struct OwnerChoice {
    std::int32_t uid = 0, gid = 0;
    std::int32_t owner_digit = 0, group_digit = 0, other_digit = 0;
};
void add_save_fields(Frame* f, bool typed_name, char* name, void* client, OwnerChoice& o, char* changed);

// The user and group names of the system's databases (at most 31
// characters; empty for an unknown id), and the ids of names: this
// process's user, or its first group, for a name the database lacks.
[[nodiscard]] std::string name_of_user(std::int32_t uid);
[[nodiscard]] std::string name_of_group(std::int32_t gid);
[[nodiscard]] std::int32_t user_id_of(const std::string& name);
[[nodiscard]] std::int32_t group_id_of(const std::string& name);

// ---- devices ----

// The device list; needs read on class 5.
void kvllistdev(Widget* parent, const DestroyRecord* record, void* = nullptr);

// ---- volume pools ----

// The pool list; needs read on class 6.
void mainvolumepool(Widget* parent, const DestroyRecord* record, void* = nullptr);
// The megabytes a pool's volumes hold, from the sums of their capacities
// and free spaces in bytes: "%.1f", "0.0" when nothing is used.
[[nodiscard]] std::string used_megabytes(double capacity, double free_space);

// ---- the volumes of a pool ----

// The summary of a pool's volumes on the pool list's connection (which it
// leaves open); needs read on class 6.  The record runs when it closes.
void vpvolsummary(Widget* parent, int db, std::int32_t pool_id, const DestroyRecord* record);
// The pool's next free volume name, or empty (after the box a failure
// asks for) when there is none.
[[nodiscard]] std::string kvlGetNextVolid(Widget* parent, int db, std::int32_t pool_id);
// A volume record's capacity and free space in bytes.
[[nodiscard]] double volume_capacity(const std::uint8_t* v);
[[nodiscard]] double volume_free(const std::uint8_t* v);
// A volume's used bytes as the summary shows them: a whole number, "0%"
// when the capacity is 0 or less.
[[nodiscard]] std::string volume_used_text(double capacity, double free_space);
// The summary's date column: month/day/year whatever the date order;
// nothing for a date never set.
[[nodiscard]] std::string volume_date_text(std::int32_t when);
// The free space of a volume whose capacity changes: the new capacity less
// what was used before, within 0 and the new capacity.
[[nodiscard]] double volume_free_after(double capacity, double old_capacity, double old_free);

// ---- schedules and holidays ----

// The schedule list; needs read on class 7.
void kvllistsched(Widget* parent, const DestroyRecord* record, void* = nullptr);
// The holiday calendar; needs write on class 7.
void kvlholidays(Widget* parent, const DestroyRecord* record, void* = nullptr);
// The schedule editor for schedule `id` (-1 a new one); `closed` runs when
// it closes.
void kvlbldsched(Widget* parent, std::int32_t id, std::function<void()> closed);
// Wakes the scheduler daemon after a change it must take up; a failure is
// shown over `w`.
void wake_scheduler(Widget* w, int db);

}  // namespace qor::ui
