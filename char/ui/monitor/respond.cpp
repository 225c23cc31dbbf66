// The answer popup of a status screen: the waiting engine's prompt, and the
// answers that fit its state (a volume to mount, a changer slot, yes or no,
// continue, next or quit, a file name), sent as a request on the screen's
// line to the engine.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "char/defs/texts.h"
#include "char/ui/monitor/jobshow.h"
#include "char/ui/monitor/monitor_text.h"
#include "char/widgets/helpview.h"
#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "db/client.h"
#include "db/protocol.h"

namespace qor::ui {
namespace {

namespace job = defs::jobrec;
namespace sw = db::rec::jobswitch;

constexpr int kTitle = 323, kHelpTopic = 12;
constexpr int kDeviceCaption = 228, kNameCaption = 230, kTypedName = 232, kFileCaption = 454;
constexpr int kSlotNumber = 1019, kExpress = 939, kBadSlot = 300;
constexpr int kMountOk = 890, kQuitMount = 1005, kYes = 34, kNo = 35, kContinue = 324, kNext = 325, kQuit = 1,
              kOk = 9, kCancel = 13, kHelp = 2;
// Words of the operator-reply catalogue.
constexpr int kWordQuit = 94, kWordPrefix = 96, kWordNext = 100, kWordContinue = 101, kWordYes = 106, kWordNo = 107;
// Job switch 87 keeps the file name answer between popups; switch 119 belongs to the backup
// definition and presets express.
constexpr int kIndexSwitch = 87, kStackerSwitch = 119;
constexpr int kBackupSwitchType = 14, kBackupSwitchIndex = 15;
// Both are negative because a choice of 0 or more is taken as a device id.
constexpr std::int32_t kTyped = -2, kNameAnswer = -3;
// Holds when the job's device has no changer. It is also the largest number the three-character
// slot entry can take.
constexpr int kDefaultSlotMaximum = 999;
// The buffer holds 299 characters and the closing zero; keep the two in step.
constexpr std::size_t kAnswerSize = 300, kNameChars = 299;
constexpr const char* kNotInNames = " *()!,<>=;?{}";

// The values are those of the run state in the status image, so they can't be renumbered here. A
// state not listed gets a popup with only Cancel and Help.
enum State { st_mount = 2, st_slot = 3, st_question = 4, st_continue = 5, st_next = 6, st_yes_no = 10, st_name = 11 };

// One popup's data, made in dumprespond and deleted in close_popup. The widgets write straight
// into answer, choice, express and slot_text, so the object must stay in place until the frame is
// gone.
struct Respond {
    StatusScreen* screen = nullptr;
    int state = 0;
    // A device id, or kTyped when the name entry counts; the option widget writes it.
    std::int32_t choice = kTyped;
    std::array<char, kAnswerSize> answer{};
    // The part before the colon of the stored file name. It is not shown to the user but is put
    // back when the name is stored.
    std::string host_part;
    Label* name_label = nullptr;
    Entry* name_entry = nullptr;
    void (*after)(void*) = nullptr;
    void* after_data = nullptr;
    // 0 takes the number in the slot entry, 1 asks for the express slot; the option widget writes
    // it.
    std::int32_t express = 0;
    int slot_max = kDefaultSlotMaximum;
    std::array<char, 4> slot_text{};
    Entry* slot_entry = nullptr;
    Frame* frame = nullptr;
    std::vector<std::string> device_names;
};

using Device = std::array<std::uint8_t, defs::devrec::kSize>;

// Empty when the reply catalogue isn't loaded or lacks the word.
std::string reply_word(int n) {
    const auto* c = defs::kvlswitch.get();
    if (!c || !c->has_messages || n >= c->count || c->is_deleted(n)) return {};
    return msgretrievemessage(c, n, nullptr, nullptr);
}

// The short version of the job record, read here for the device and the backup definition.
int read_v2(const StatusScreen& s, std::array<std::uint8_t, job::v2::kSize>& r) {
    return db::first_record(s.db, job::kType, job::kShortVersion, job::kIdIndex, defs::key_of({s.job_id}), false, r);
}

int read_device(int db, std::int32_t id, Device& d) {
    return db::first_record(db, defs::devrec::kType, defs::devrec::kVersion, defs::devrec::kIdIndex, defs::key_of({id}),
                            false, d);
}

std::vector<std::string> prompt_lines(const StatusScreen& s) {
    const std::string text(bstat::request_text.get(s.image.data()));
    std::vector<std::string> lines;
    std::size_t from = 0;
    // Runs up to and including the end of the text, so "A\nB\n" gives A, B and an empty line,
    // which is removed below. An empty prompt still gives one empty line.
    while (from <= text.size()) {
        const auto nl = text.find('\n', from);
        lines.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    if (!lines.empty() && lines.back().empty() && lines.size() > 1) lines.pop_back();
    return lines;
}

void close_popup(Respond* r) {
    (void)kvlDestroyWidget(r->frame);
    // Copied out before the delete, because both are needed after it. The closing step runs last,
    // so the status screen's refresh no longer finds the popup in place.
    auto after = r->after;
    void* data = r->after_data;
    delete r;
    if (after) after(data);
}

void send_answer(Respond* r, const std::string& answer) {
    (void)r->screen->link.ask(answer, 1024);
    // Closes whatever the engine replied, or if it didn't; the refresh that follows shows the
    // state it is in now.
    close_popup(r);
}

// Sends nothing, so the engine goes on waiting and the popup can be opened again.
void dumprespondcancel(Widget*, void* client, void*) { close_popup(static_cast<Respond*>(client)); }
void dumprespondquit(Widget*, void* client, void*) { send_answer(static_cast<Respond*>(client), reply_word(kWordQuit)); }
void dumprespondyes(Widget*, void* client, void*) { send_answer(static_cast<Respond*>(client), reply_word(kWordYes)); }
void dumprespondno(Widget*, void* client, void*) { send_answer(static_cast<Respond*>(client), reply_word(kWordNo)); }
void dumprespondnext(Widget*, void* client, void*) { send_answer(static_cast<Respond*>(client), reply_word(kWordNext)); }
void dumprespondcontinue(Widget*, void* client, void*) {
    send_answer(static_cast<Respond*>(client), reply_word(kWordContinue));
}

// A slot text that is a number from 1 to the slot maximum.
bool slot_ok(const Respond& r, const std::string& t) {
    // Length and digits are checked before std::stoi, which therefore can't throw. With a maximum
    // of 20, "007" passes as 7, while "0", "21" and "1a" are refused.
    if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    const int n = std::stoi(t);
    return n >= 1 && n <= r.slot_max;
}

void bad_slot(Widget* w, const Respond& r) {
    msgsetarg(0, std::to_string(r.slot_max));
    msgshowerror(w, kvlmessages, kBadSlot, msgargs);
}

void rspVerifySlot(Widget* w, void* client, void* call) {
    // Runs when the slot entry is about to lose the focus. The text doesn't matter while the popup
    // is being destroyed or when express is chosen.
    auto& r = *static_cast<Respond*>(client);
    auto* d = static_cast<EntryUnfocusData*>(call);
    // The entry's buffer takes the text only once it may be left.
    if (d->reason == ur_destroy || r.express != 0 || slot_ok(r, d->text ? d->text : "")) return;
    // Keeps the focus in the entry until the number fits or express is taken.
    d->ok = 0;
    bad_slot(w, r);
}

void dumprespondmountok(Widget* w, void* client, void*) {
    auto* r = static_cast<Respond*>(client);
    StatusScreen& s = *r->screen;
    // Mount and slot answers start with a word from the reply catalogue and a blank; a file name
    // is sent bare.
    std::string answer = r->state == st_name ? std::string() : reply_word(kWordPrefix) + " ";
    // What the entries hold now: their buffers take it only when left.
    const std::string typed = r->name_entry ? r->name_entry->text : std::string();
    const std::string slot = r->slot_entry ? r->slot_entry->text : std::string();
    if (r->state == st_slot) {
        if (r->express != 0) {
            answer += "express 1";
        } else {
            // Checked here too, because the button reads the entry's current text, which need not
            // have passed the check on leaving.
            if (!slot_ok(*r, slot)) {
                bad_slot(w, *r);
                return;
            }
            // Converted and back, so leading zeros are dropped: "007" is sent as 7.
            answer += std::to_string(std::stoi(slot));
        }
    } else if (r->state == st_mount && r->choice >= 0) {
        Device d{};
        // The list shows device names, but the engine is sent the path from the device record.
        if (read_device(s.db, r->choice, d) == db::ICC_OK) answer += std::string(defs::devrec::path.get(d.data()));
    } else if (r->state == st_mount) {
        answer += typed;
    } else {
        // Only the file name state gets here. The engine receives the name as typed, while the
        // job's switch record gets it with the host part in front again, so the next popup can
        // offer it.
        answer += typed;
        std::array<std::uint8_t, sw::kSize> rec{};
        sw::value_index.set(rec.data(), 0);
        sw::code.set(rec.data(), kIndexSwitch);
        sw::job_id.set(rec.data(), s.job_id);
        // With host part hostA and the typed /tmp/idx, the record holds hostA:/tmp/idx.
        sw::value.set(rec.data(), r->host_part.empty() ? typed : r->host_part + ":" + typed);
        const auto key = defs::key_of({s.job_id, kIndexSwitch});
        (void)kvldb_modify_record(s.db, sw::kType, sw::kVersion, sw::kIndex, key.data(), static_cast<int>(key.size()),
                                  rec.data(), static_cast<int>(rec.size()));
    }
    send_answer(r, answer);
}

void show_name(Respond& r, bool shown) {
    // The option list is created before the label and the entry, so both may still be null when
    // its callback runs.
    if (!r.name_label || !r.name_entry) return;
    if (shown) {
        kvlFrameRealize(r.frame, r.name_label);
        kvlFrameRealize(r.frame, r.name_entry);
    } else {
        kvlFrameUnrealize(r.frame, r.name_entry);
        kvlFrameUnrealize(r.frame, r.name_label);
    }
}

void dumpresponddevice(Widget*, void* client, void* call) {
    auto& r = *static_cast<Respond*>(client);
    const auto* d = static_cast<OptionChoiceData*>(call);
    // The name entry is visible only while the typed name is the chosen line.
    show_name(r, d->value == kTyped);
}

void respSlotRU(Widget*, void* client, void* call) {
    auto& r = *static_cast<Respond*>(client);
    const auto* d = static_cast<OptionChoiceData*>(call);
    // As with the name, the option exists before the entry does.
    if (!r.slot_entry) return;
    if (d->value == 0) kvlFrameRealize(r.frame, r.slot_entry);
    else kvlFrameUnrealize(r.frame, r.slot_entry);
}

// The devices a mount answer offers: those of the job's device's type on
// its host, then a typed name.
std::vector<BarItemDesc> device_choices(Respond& r, std::string& offered_name) {
    StatusScreen& s = *r.screen;
    std::vector<BarItemDesc> choices;
    std::array<std::uint8_t, job::v2::kSize> j{};
    // Stays -1 when the job record can't be read, which leaves the typed name as the only choice.
    std::int32_t device = -1;
    if (read_v2(s, j) == db::ICC_OK) {
        device = job::v2::device_id.get(j.data());
        // Handed back even if the device itself isn't found, so that the name entry can start with
        // it.
        offered_name = std::string(job::v2::device_name.get(j.data()));
    }
    Device own{};
    if (device >= 0 && read_device(s.db, device, own) == db::ICC_OK) {
        // An empty key walks all devices in the order of the name index.
        db::Search all(s.db, defs::devrec::kType, defs::devrec::kVersion, defs::devrec::kNameIndex, {}, false);
        Device d{};
        std::vector<std::int32_t> ids;
        while (all.status() == db::ICC_OK && all.next(d) == db::ICC_OK) {
            if (defs::devrec::type.get(d.data()) != defs::devrec::type.get(own.data()) ||
                defs::devrec::host.get(d.data()) != defs::devrec::host.get(own.data()))
                continue;
            // Names and ids are collected in step, so the same index in both means the same
            // device.
            r.device_names.emplace_back(defs::devrec::name.get(d.data()));
            ids.push_back(defs::devrec::device_id.get(d.data()));
        }
        for (std::size_t i = 0; i < ids.size(); ++i)
            choices.push_back({0, nullptr, &r, dumpresponddevice, 0, 1, ids[i]});
        // The job's own device is preselected. The widget reads r.choice, so this function must
        // run before the option is created.
        r.choice = device;
    } else {
        r.choice = kTyped;
    }
    // Stays last: the loop below gives a text to every entry but this one, which uses a message
    // number.
    choices.push_back({kTypedName, nullptr, &r, dumpresponddevice, 0, 0, kTyped});
    // The names live as long as the popup: the texts are pointed at last,
    // once the vector no longer grows.
    for (std::size_t i = 0; i + 1 < choices.size(); ++i) choices[i].text = r.device_names[i].c_str();
    return choices;
}

// The slot maximum and the express preset from the job's stacker device.
void slot_settings(Respond& r) {
    StatusScreen& s = *r.screen;
    std::array<std::uint8_t, job::v2::kSize> j{};
    Device d{};
    if (read_v2(s, j) != db::ICC_OK) return;
    const std::int32_t device = job::v2::device_id.get(j.data());
    // Any failure, or a device without a changer, leaves the maximum at 999 and express off.
    if (device < 0 || read_device(s.db, device, d) != db::ICC_OK || defs::devrec::changer_kind.get(d.data()) == 0) return;
    r.slot_max = defs::devrec::slots.get(d.data());
    std::array<std::uint8_t, sw::kSize> rec{};
    // The key uses the job's backup definition, not the job id, since this switch is set per
    // definition.
    const auto key = defs::key_of({job::v2::definition.get(j.data()), kStackerSwitch});
    if (db::first_record(s.db, kBackupSwitchType, 0, kBackupSwitchIndex, key, false, rec) == db::ICC_OK &&
        sw::value.get(rec.data()).substr(0, 1) == "e")
        r.express = 1;
}

void name_entry(Respond& r, int row, int caption, const std::string& initial, bool shown, int width) {
    r.name_label = kvlCreateLabel(r.frame, 1, caption, 0, 0, 0, 300, row, 2, 0, 1, shown);
    // The entry starts one blank after the caption: a caption of 12 characters puts it at column
    // 15, and in a popup 60 wide it gets 60 - 15 - 2 = 43 columns.
    const int col = 2 + static_cast<int>(screen_text(caption).size()) + 1;
    // Longer names are cut to 299 characters. The same buffer serves the entry as first text and
    // as result.
    std::snprintf(r.answer.data(), r.answer.size(), "%s", initial.c_str());
    r.name_entry = kvlCreateEntry(r.frame, 0, 0, 0, row, col, std::max(width - col - 2, 1), static_cast<int>(kNameChars),
                                  3, kNotInNames, r.answer.data(), r.answer.data(), nullptr, shown);
}

std::vector<BarItemDesc> state_buttons(Respond& r) {
    std::vector<BarItemDesc> b;
    switch (r.state) {
    case st_mount:
    case st_slot:
        b = {{kMountOk, nullptr, &r, dumprespondmountok, 1, 0, 0}, {kQuitMount, nullptr, &r, dumprespondquit, 0, 0, 0}};
        break;
    case st_question:
    case st_yes_no:
        b = {{kYes, nullptr, &r, dumprespondyes, 1, 0, 0}, {kNo, nullptr, &r, dumprespondno, 0, 0, 0}};
        break;
    case st_continue:
        b = {{kContinue, nullptr, &r, dumprespondcontinue, 1, 0, 0}, {kQuit, nullptr, &r, dumprespondquit, 0, 0, 0}};
        break;
    case st_next:
        b = {{kNext, nullptr, &r, dumprespondnext, 1, 0, 0},
             {kContinue, nullptr, &r, dumprespondcontinue, 0, 0, 0},
             {kQuit, nullptr, &r, dumprespondquit, 0, 0, 0}};
        break;
    case st_name: b = {{kOk, nullptr, &r, dumprespondmountok, 1, 0, 0}}; break;
    default: break;
    }
    // Carries the 1 that the first button has in the other states, so it does so only when no
    // answer fits the state.
    b.push_back({kCancel, nullptr, &r, dumprespondcancel, b.empty() ? std::uint8_t{1} : std::uint8_t{0}, 0, 0});
    b.push_back({kHelp, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)), hlphelp, 0, 0, 0});
    return b;
}

}  // namespace

void dumprespond(Widget*, StatusScreen& s, void (*after)(void*), void* after_data) {
    auto* r = new Respond;
    r->screen = &s;
    r->after = after;
    r->after_data = after_data;
    // Copied once: the buttons and the form of the answer stay those of this state, even if the
    // screen's image changes later.
    r->state = s.image[bstat::run_state];
    const auto lines = prompt_lines(s);
    std::size_t longest = 0;
    for (const auto& l : lines) longest = std::max(longest, l.size());
    // Four columns go to the border and margins: a longest line of 50 gives a width of 54, with 36
    // as the least and 80 as the most.
    const int width = std::min(std::max(36, static_cast<int>(longest) + 4), 80);
    const bool two_rows = r->state == st_mount || r->state == st_slot || r->state == st_name;
    const int n = static_cast<int>(lines.size());
    // Two prompt lines in the mount state give 2 + 8 = 10 rows, starting at row (24 - 10) / 2 = 7.
    const int height = std::min(n + (two_rows ? 8 : 6), 24);
    r->frame = kvlCreateFrame(kTitle, height, width, std::max((24 - height) / 2, 0), (80 - width) / 2, 2);
    for (int i = 0; i < n; ++i) {
        const auto& l = lines[static_cast<std::size_t>(i)];
        // Cut to the room inside the frame, which matters for lines longer than 76 characters.
        const std::string cut = l.substr(0, static_cast<std::size_t>(std::max(width - 4, 0)));
        (void)kvlCreateLabel(r->frame, 2, reinterpret_cast<std::intptr_t>(cut.c_str()), static_cast<int>(cut.size()), 0,
                             0, 300, i + 1, 2, 0, 1, true);
    }
    // The prompt takes rows 1 to n, and one row stays blank below it.
    const int row = n + 2;
    if (r->state == st_mount) {
        std::string offered;
        const auto choices = device_choices(*r, offered);
        (void)kvlCreateLabel(r->frame, 1, kDeviceCaption, 0, 0, 0, 300, row, 2, 0, 1, true);
        const int col = 2 + static_cast<int>(screen_text(kDeviceCaption).size()) + 1;
        (void)kvlCreateOption(r->frame, 0, 0, 300, row, col, 0, choices.data(), static_cast<int>(choices.size()), r,
                              &r->choice, nullptr, true);
        // Created in any case but visible only for the typed name; dumpresponddevice shows or
        // hides it later.
        name_entry(*r, row + 1, kNameCaption, offered, r->choice == kTyped, width);
    } else if (r->state == st_slot) {
        // Must come before the widgets below, which take the express preset both as the first
        // choice and to decide whether the slot entry is visible.
        slot_settings(*r);
        const BarItemDesc choices[] = {{kSlotNumber, nullptr, r, respSlotRU, 0, 0, 0},
                                       {kExpress, nullptr, r, respSlotRU, 0, 0, 1}};
        Option* o = kvlCreateOption(r->frame, 0, 0, 300, row, 2, 0, choices, 2, r, &r->express, nullptr, true);
        // Placed behind the option, whose width is known only once it exists; 16 stands in when it
        // wasn't created.
        r->slot_entry = kvlCreateEntry(r->frame, 0, 0, 0, row, 4 + (o ? o->width : 16), 3, 3, 0, nullptr, "",
                                       r->slot_text.data(), nullptr, r->express == 0);
        if (r->slot_entry) kvlAddCallback(r->slot_entry, cr_unfocus, rspVerifySlot, r);
    } else if (r->state == st_name) {
        r->choice = kNameAnswer;
        const std::string value = [&] {
            std::array<std::uint8_t, sw::kSize> rec{};
            if (db::first_record(s.db, sw::kType, sw::kVersion, sw::kIndex, defs::key_of({s.job_id, kIndexSwitch}),
                                 false, rec) != db::ICC_OK)
                return std::string();
            return std::string(sw::value.get(rec.data()));
        }();
        std::string path = value;
        // Split at the first colon: hostA:/tmp/idx shows /tmp/idx and keeps hostA aside. Without a
        // colon the whole value is the path.
        if (const auto colon = value.find(':'); colon != std::string::npos) {
            r->host_part = value.substr(0, colon);
            path = value.substr(colon + 1);
        }
        name_entry(*r, row, kFileCaption, path, true, width);
    }
    const auto buttons = state_buttons(*r);
    (void)kvlCreateBar(r->frame, buttons.data(), static_cast<int>(buttons.size()));
    // When the popup can't be shown, it is freed here; nothing is sent and the closing step
    // doesn't run.
    if (kvlRealizeWidget(r->frame) != 0) {
        (void)kvlDestroyWidget(r->frame);
        delete r;
    }
}

}  // namespace qor::ui
