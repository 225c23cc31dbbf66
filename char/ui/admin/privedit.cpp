// The two dialogs that edit the administration screen's working record:
// the privilege editor (owner, group and permission digits of each class)
// and the date order dialog; and the choice lists of users, groups and
// permission digits they and the save dialogs offer.  OK puts the change
// into glob_admin at once; the database record is written when the
// administration screen is left.
#include <algorithm>
#include <grp.h>
#include <pwd.h>

#include "char/defs/privilege.h"
#include "char/ui/admin/admin.h"
#include "char/ui/admin/admin_screen.h"
#include "char/widgets/helpview.h"
#include "common/users.h"

namespace qor::ui {

namespace adminrec = db::rec::admin;

namespace {

constexpr int kOk = 9, kCancel = 13, kHelp = 2;
constexpr int kPrivTitle = 749, kPrivHelp = 60, kFirstClassLabel = 711;
constexpr int kDateTitle = 741, kDateLabel = 742, kDateHelp = 56;
// The classes stand two rows apart from kFirstRow on, each row holding a user, a group and three
// digits.
constexpr int kFirstRow = 6, kUserCol = 21, kGroupCol = 39, kNameWidth = 16;
constexpr int kDigitCols[] = {57, 63, 69};
constexpr std::size_t kMaxDigitText = 15, kMaxStoredName = 31;
// Read and write, 4 + 2; offered adds the same with execute, 7.
constexpr int kAdministratorDigit = 6;


// Both dialogs need write on the administration class of the screen's
// working record; a refusal is said over the opener.
bool may_change_settings(Widget* parent, const AdminScreen* screen) {
    // The right is looked up in the screen's working record, so privileges changed with OK count
    // before they reach the database.
    if (class_have_priv(screen->working.data(), adminrec::kFirstClass, defs::kWrite)) return true;
    refuse_user(parent);
    return false;
}

// Ids of the user and group databases by name, from their start to their end.
template <class Entry, class Open, class Next, class Close, class Get>
MenuChoices system_menu(int max_name, CallbackProc proc, Open open, Next next, Close close, Get get) {
    // Names are copied out at once, because the system reuses its buffer for the next entry.
    std::vector<std::pair<std::string, std::int32_t>> found;
    open();
    while (Entry* e = next()) {
        auto [name, id] = get(e);
        if (name && *name) {
            std::string text(name);
            // A max_name below 1 means no cut. The cut comes before sorting, so the order is that
            // of the names as shown.
            if (max_name >= 1 && text.size() > static_cast<std::size_t>(max_name)) text.resize(max_name);
            found.emplace_back(std::move(text), id);
        }
    }
    close();
    // Names that are equal after the cut keep the order of the system database.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    MenuChoices m;
    m.texts.reserve(found.size());
    for (auto& [text, id] : found) {
        m.texts.push_back(text);
        m.rows.push_back({0, nullptr, nullptr, proc, 0, 1, static_cast<int>(id)});
    }
    // The rows point into the strings of m.texts, so they are linked once that vector is complete;
    // growth could move the strings and leave the pointers dangling. For the same reason the texts
    // must not be changed while the rows are in use.
    for (std::size_t i = 0; i < m.rows.size(); ++i) m.rows[i].text = m.texts[i].c_str();
    return m;
}

}  // namespace

// An id without an entry gives an empty name; longer names are cut to the 31 characters of
// kMaxStoredName.
std::string name_of_user(std::int32_t uid) {
    const passwd* p = getpwuid(static_cast<uid_t>(uid));
    return p && p->pw_name ? std::string(p->pw_name).substr(0, kMaxStoredName) : std::string();
}

std::string name_of_group(std::int32_t gid) {
    const group* g = getgrgid(static_cast<gid_t>(gid));
    return g && g->gr_name ? std::string(g->gr_name).substr(0, kMaxStoredName) : std::string();
}

std::int32_t user_id_of(const std::string& name) {
    const passwd* p = getpwnam(name.c_str());
    // A name the system does not know, the empty one included, is taken as the current user's id,
    // so a choice always starts from some id.
    return p ? static_cast<std::int32_t>(p->pw_uid) : userid;
}

std::int32_t group_id_of(const std::string& name) {
    const group* g = getgrnam(name.c_str());
    // An unknown group becomes the first in grpids, or 0 when that list is empty.
    return g ? static_cast<std::int32_t>(g->gr_gid) : (grpids.empty() ? 0 : grpids.front());
}

int digit_message(int digit) {
    // A table, because the message numbers do not follow the digits in order: 5 gives 348 but 6
    // gives 746. The mask keeps the index within the eight entries.
    static constexpr int messages[] = {346, 347, 743, 744, 745, 348, 746, 349};
    return messages[digit & 7];
}

// Lists, in rising order, the digits that make sense for the rights in question. Write without
// read is offered just where read plays no part: read and write give 0, 4, 6; write and execute
// give 0, 1, 2, 3; all three give 0, 1, 4, 5, 6, 7.
std::vector<int> privilege_digits(bool read, bool write, bool execute) {
    std::vector<int> d{0};
    if (execute) d.push_back(1);
    if (write && !read) d.push_back(2);
    if (write && execute && !read) d.push_back(3);
    if (read) {
        d.push_back(4);
        if (execute) d.push_back(5);
        if (write) d.push_back(6);
        if (write && execute) d.push_back(7);
    }
    return d;
}

MenuChoices create_user_menu(int max_name, CallbackProc proc) {
    return system_menu<passwd>(max_name, proc, setpwent, getpwent, endpwent, [](passwd* p) {
        return std::pair<const char*, std::int32_t>{p->pw_name, static_cast<std::int32_t>(p->pw_uid)};
    });
}

MenuChoices create_group_menu(int max_name, CallbackProc proc) {
    return system_menu<group>(max_name, proc, setgrent, getgrent, endgrent, [](group* g) {
        return std::pair<const char*, std::int32_t>{g->gr_name, static_cast<std::int32_t>(g->gr_gid)};
    });
}

// The value of each row is the digit itself, not its position, so an option bound to a number
// stores the digit directly.
MenuChoices create_privilege_menu(bool read, bool write, bool execute, CallbackProc proc) {
    MenuChoices m;
    for (int d : privilege_digits(read, write, execute)) {
        std::string text = widget_text(digit_message(d), nullptr, nullptr);
        if (text.size() > kMaxDigitText) text.resize(kMaxDigitText);
        m.texts.push_back(std::move(text));
        m.rows.push_back({0, nullptr, nullptr, proc, 0, 1, d});
    }
    // Linked after the loop, because m.texts grows without a reserve and its strings may move on
    // the way.
    for (std::size_t i = 0; i < m.rows.size(); ++i) m.rows[i].text = m.texts[i].c_str();
    return m;
}

// Adds the name and the five owner and permission rows of a save dialog from row 1 down. The
// choices write straight into o, which the caller must fill beforehand and keep alive as long as
// the frame.
void add_save_fields(Frame* f, bool typed_name, char* name, void* client, OwnerChoice& o, char* changed) {
    constexpr int kNameLabel = 887, kOwnerLabel = 344, kOwnerDigitLabel = 345, kGroupLabel = 350,
                  kGroupDigitLabel = 351, kOtherDigitLabel = 352, kFieldCol = 18, kNameWidth = 22;
    constexpr int kNameChars = static_cast<int>(kSavedNameChars);
    (void)kvlCreateLabel(f, 1, kNameLabel, 0, 0, 0, 300, 1, 2, 0, 1, true);
    // A typed name gets an entry field bound to the caller's buffer; otherwise the name is shown
    // as a fixed label.
    if (typed_name)
        (void)kvlCreateEntry(f, 0, 0, 0, 1, kFieldCol, kNameChars, kNameChars, 3, "<>", name, name, changed, true);
    else
        (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(name), -1, 0, 0, 0, 1, kFieldCol, kNameChars, 1,
                             true);
    // One list of digits serves the owner, group and other rows.
    const MenuChoices users = create_user_menu(kNameWidth, nullptr), groups = create_group_menu(kNameWidth, nullptr),
                      digits = create_privilege_menu(true, true, true, nullptr);
    const struct {
        int label;
        const MenuChoices& choices;
        int width;
        std::int32_t* bound;
    } rows[] = {{kOwnerLabel, users, kNameWidth, &o.uid},
                {kOwnerDigitLabel, digits, 0, &o.owner_digit},
                {kGroupLabel, groups, kNameWidth, &o.gid},
                {kGroupDigitLabel, digits, 0, &o.group_digit},
                {kOtherDigitLabel, digits, 0, &o.other_digit}};
    int row = 2;
    for (const auto& r : rows) {
        (void)kvlCreateLabel(f, 1, r.label, 0, 0, 0, 300, row, 2, 0, 1, true);
        // An empty user or group list gets no option, and the bound id keeps the caller's value.
        if (!r.choices.rows.empty())
            (void)kvlCreateOption(f, 0, 0, r.width ? 0 : 300, row, kFieldCol, r.width, r.choices.rows.data(),
                                  static_cast<int>(r.choices.rows.size()), client, r.bound, changed, true);
        // Advanced even when an option was left out, so the captions below keep their places.
        ++row;
    }
}

// ---- privilege editor ----

namespace {

// Holds a copy of the working record and, beside it, the ids and digits the options are bound to.
// Cancel drops all of it without a trace in the screen.
struct PrivEditor {
    std::array<std::uint8_t, adminrec::kSize> rec{};
    std::array<std::int32_t, kAdminClasses> gids{}, uids{};
    // Three digits per class, one class after the other: the group digit of class index 2 is at 3
    // * 2 + 1 = 7.
    std::array<std::int32_t, 3 * kAdminClasses> digits{};
    AdminScreen* screen = nullptr;
    Frame* frame = nullptr;
    char changed = 0;
};

// Every class may need execute (the device operations ask for it on the
// devices class), so every digit offers it; the administrator always keeps
// read and write on the administration class.
enum class Digits { administrator, full };

// Just the owner digit of class 2 is restricted; its group and other digits have the full choice.
Digits digits_of(int k, int which) { return k == 2 && which == 0 ? Digits::administrator : Digits::full; }

std::vector<int> offered(Digits d) {
    if (d == Digits::administrator) return {kAdministratorDigit, kAdministratorDigit | 1};
    return privilege_digits(true, true, true);
}

// A stored digit the choice cannot show is taken as the largest offered
// one that grants nothing more (the first offered when none fits), so that
// what the dialog shows is what OK stores.
std::int32_t shown_digit(std::int32_t digit, const std::vector<int>& choices) {
    // The test in the loop looks for bits a choice has and the stored digit lacks. With the full
    // choice a stored 3 becomes 1 and a stored 2 becomes 0. With the administrator's 6 and 7, a
    // stored 4 fits neither and becomes 6.
    std::int32_t best = choices.front();
    for (int c : choices)
        if ((c & ~digit) == 0) best = std::max(best, c);
    return best;
}

// The frame goes before the editor, because its options are bound to the arrays inside e.
void close_editor(PrivEditor* e) {
    (void)kvlDestroyWidget(e->frame);
    delete e;
}

void kvleditprivOk(Widget*, void* client, void*) {
    auto* e = static_cast<PrivEditor*>(client);
    // Without a change nothing is stored. This matters because take_record may have put other ids
    // or digits in place of ones it could not show, and merely opening the dialog must not save
    // them.
    if (e->changed) {
        for (int i = 0; i < kAdminClasses; ++i) {
            const int k = adminrec::kFirstClass + i;
            const auto* d = &e->digits[static_cast<std::size_t>(3 * i)];
            // Packs the three digits like a file mode: 6, 4 and 0 become 384 + 32 + 0 = 416, which
            // is octal 640.
            adminrec::mode(k).set(e->rec.data(), (d[0] & 7) << 6 | (d[1] & 7) << 3 | (d[2] & 7));
            // The record keeps names, not ids, so the chosen ids are turned back into names here.
            adminrec::owner(k).set(e->rec.data(), name_of_user(e->uids[static_cast<std::size_t>(i)]));
            adminrec::group(k).set(e->rec.data(), name_of_group(e->gids[static_cast<std::size_t>(i)]));
        }
        e->screen->changed = 1;
        // The working record and glob_admin get the same image, so the running program and the
        // screen agree on the privileges.
        e->screen->working = e->rec;
        defs::glob_admin = e->rec;
    }
    close_editor(e);
}

void kvleditprivCancel(Widget*, void* client, void*) { close_editor(static_cast<PrivEditor*>(client)); }

// The reverse of what kvleditprivOk does: names become ids and each mode is split into three
// digits, all in the form the options need.
void take_record(PrivEditor* e) {
    e->rec = e->screen->working;
    for (int i = 0; i < kAdminClasses; ++i) {
        const int k = adminrec::kFirstClass + i;
        const auto at = static_cast<std::size_t>(i);
        e->uids[at] = user_id_of(adminrec::owner(k).str(e->rec.data()));
        e->gids[at] = group_id_of(adminrec::group(k).str(e->rec.data()));
        const std::int32_t mode = adminrec::mode(k).get(e->rec.data());
        // Shifts by 6, 3 and 0 bring owner, group and other down in turn: octal 640 gives 6, 4, 0.
        // shown_digit then fits each one to the choices of its place.
        for (int which = 0; which < 3; ++which)
            e->digits[static_cast<std::size_t>(3 * i + which)] =
                shown_digit(mode >> (6 - 3 * which) & 7, offered(digits_of(k, which)));
    }
}

// Expects the ids and digits from take_record, since the options are bound to them.
void build_editor(PrivEditor* e) {
    Frame* f = e->frame;
    const struct {
        int row, col, number;
    } headings[] = {{2, 57, 753}, {3, 2, 750},  {3, 21, 751}, {3, 39, 752}, {3, 57, 754},
                    {4, 2, 760},  {4, 21, 759}, {4, 39, 758}, {4, 57, 757}};
    for (const auto& h : headings) (void)kvlCreateLabel(f, 1, h.number, 0, 0, 0, 300, h.row, h.col, 0, 1, true);
    // Read once and shared by all classes, which spares a walk through the system databases for
    // each row.
    const MenuChoices users = create_user_menu(kNameWidth, nullptr), groups = create_group_menu(kNameWidth, nullptr);
    // Indexed by the values of Digits: place 0 is the administrator list, filled just below, and
    // place 1 the full one. A change in the order of the enum has to be followed here.
    std::array<MenuChoices, 2> digit_lists{MenuChoices{}, create_privilege_menu(true, true, true, nullptr)};
    MenuChoices& own = digit_lists[static_cast<std::size_t>(Digits::administrator)];
    for (const int d : offered(Digits::administrator)) own.texts.push_back(widget_text(digit_message(d), nullptr, nullptr));
    // Texts and digits both come from offered in the same order, so index i pairs them. The rows
    // are added after the texts are complete, as they point into them.
    for (std::size_t i = 0; i < own.texts.size(); ++i)
        own.rows.push_back({0, own.texts[i].c_str(), nullptr, nullptr, 0, 1, offered(Digits::administrator)[i]});
    for (int i = 0; i < kAdminClasses; ++i) {
        const int k = adminrec::kFirstClass + i, row = kFirstRow + 2 * i;
        const auto at = static_cast<std::size_t>(i);
        (void)kvlCreateLabel(f, 1, kFirstClassLabel + i, 0, 0, 0, 300, row, 2, 0, 1, true);
        if (!users.rows.empty())
            (void)kvlCreateOption(f, 0, 0, 0, row, kUserCol, kNameWidth, users.rows.data(),
                                  static_cast<int>(users.rows.size()), e, &e->uids[at], &e->changed, true);
        if (!groups.rows.empty())
            (void)kvlCreateOption(f, 0, 0, 0, row, kGroupCol, kNameWidth, groups.rows.data(),
                                  static_cast<int>(groups.rows.size()), e, &e->gids[at], &e->changed, true);
        for (int which = 0; which < 3; ++which) {
            const MenuChoices& m = digit_lists[static_cast<std::size_t>(digits_of(k, which))];
            (void)kvlCreateOption(f, 0, 0, 300, row, kDigitCols[which], 0, m.rows.data(), static_cast<int>(m.rows.size()),
                                  e, &e->digits[static_cast<std::size_t>(3 * i + which)], &e->changed, true);
            // A slash follows the first two digits, four columns after each, at 61 and 67.
            if (which < 2)
                (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>("/"), -1, 0, 0, 0, row,
                                     kDigitCols[which] + 4, 1, 1, true);
        }
    }
    const BarItemDesc items[] = {{kOk, nullptr, e, kvleditprivOk, 1, 0, 0},
                                 {kCancel, nullptr, e, kvleditprivCancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kPrivHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 3);
}

}  // namespace

void kvleditpriv(Widget* parent, AdminScreen* screen) {
    if (!may_change_settings(parent, screen)) return;
    auto* e = new PrivEditor;
    e->screen = screen;
    // Needs e->screen and has to run before build_editor, which binds its options to the values
    // set here.
    take_record(e);
    e->frame = kvlCreateFrame(kPrivTitle, 21, 78, 1, 1, 2);
    if (!e->frame) {
        delete e;
        return;
    }
    build_editor(e);
    // Hangs the screen's own record on the frame, so the screen is told when the editor goes away.
    add_destroy_record(e->frame, &screen->priv_record);
    (void)kvlRealizeWidget(e->frame);
}

// ---- date order dialog ----

void store_date_order(std::uint8_t* working, std::int32_t order) {
    // Sets one field in both records and leaves the rest alone, unlike the privilege editor, which
    // replaces them whole. The last call makes the new order take effect in the running program.
    adminrec::date_order.set(working, order);
    adminrec::date_order.set(defs::glob_admin.data(), order);
    defs::set_date_order(order);
}

namespace {

struct DateOrderDialog {
    AdminScreen* screen = nullptr;
    // Replaced by the stored order before the dialog is built.
    std::int32_t value = 1;
    char changed = 0;
    Frame* frame = nullptr;
};

// As in the other dialog, the frame goes first because its option is bound to d.
void close_date_order(DateOrderDialog* d) {
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void kvldateorderOk(Widget*, void* client, void*) {
    auto* d = static_cast<DateOrderDialog*>(client);
    // Without a change neither the records nor the screen's changed flag are touched, so the visit
    // alone causes no save.
    if (d->changed) {
        d->screen->changed = 1;
        store_date_order(d->screen->working.data(), d->value);
    }
    close_date_order(d);
}

void kvldateorderCancel(Widget*, void* client, void*) { close_date_order(static_cast<DateOrderDialog*>(client)); }

}  // namespace

void kvldateorder(Widget* parent, AdminScreen* screen) {
    if (!may_change_settings(parent, screen)) return;
    auto* d = new DateOrderDialog;
    d->screen = screen;
    // Taken from the working record, so the dialog opens with an order chosen earlier in this
    // visit even if it is not yet in the database.
    d->value = adminrec::date_order.get(screen->working.data());
    d->frame = kvlCreateFrame(kDateTitle, 7, 67, 3, 2, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    Label* l = kvlCreateLabel(d->frame, 1, kDateLabel, 0, 0, 0, 300, 2, 3, 0, 1, true);
    // Each choice carries the adminrec constant as its value, so d->value can go into the record
    // without conversion.
    const BarItemDesc choices[] = {{date_order_message(adminrec::kMonthDayYear), nullptr, nullptr, nullptr, 0, 0,
                                    adminrec::kMonthDayYear},
                                   {date_order_message(adminrec::kDayMonthYear), nullptr, nullptr, nullptr, 0, 0,
                                    adminrec::kDayMonthYear},
                                   {date_order_message(adminrec::kYearMonthDay), nullptr, nullptr, nullptr, 0, 0,
                                    adminrec::kYearMonthDay}};
    (void)kvlCreateOption(d->frame, 0, 102, 300, 2, reinterpret_cast<std::intptr_t>(l), 0, choices, 3, d, &d->value,
                          &d->changed, true);
    const BarItemDesc items[] = {{kOk, nullptr, d, kvldateorderOk, 1, 0, 0},
                                 {kCancel, nullptr, d, kvldateorderCancel, 0, 0, 0},
                                 {kHelp, nullptr, help_topic_client(kDateHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
    // Tells the administration screen when this dialog closes, through the record it keeps for
    // that.
    add_destroy_record(d->frame, &screen->screen_record);
    (void)kvlRealizeWidget(d->frame);
}

}  // namespace qor::ui
