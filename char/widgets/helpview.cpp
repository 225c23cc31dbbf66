/*
 * Shows help topics in viewer frames and, in help-editing mode, exports, imports and links them.
 * hlpbuildscreen makes a viewer and gives its HelpScreen to the callbacks; following a reference
 * builds a further viewer with the first as parent, so the viewers form a chain that one button
 * shortens by one and another closes whole. The dialogs work alike: a heap object travels as the
 * client pointer and is freed together with its frame by one close function. Exported text marks a
 * reference as ~Hwords~title~, and the import reads the same form back, finding the target by its
 * short title and not by its number.
 */
#include "char/widgets/helpview.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/safefile.h"

namespace {

constexpr int kViewerTitle = 14, kFromLabel = 327, kBackLabel = 329, kQuitLabel = 328, kExportLabel = 20,
              kImportLabel = 19, kAssignLabel = 331, kMarkLabel = 332, kHelpLabel = 2, kNoTarget = 342,
              kExportTitle = 131, kImportTitle = 130, kFileLabel = 18, kOkLabel = 9, kCancelLabel = 13,
              kFileError = 21, kEmptyFile = 22, kAssignTitle = 335, kAssignHeading = 336, kNewTopicRow1 = 333,
              kNewTopicRow2 = 334, kNewTopicTitle = 337, kShortLabel = 339, kLongLabel = 338, kBothTitles = 340,
              kNewTopicText = 17;
// Help topics of the help screens' own Help buttons.
constexpr int kExportHelp = 1, kImportHelp = 2, kAssignHelp = 3, kNewTopicHelp = 4, kViewerHelp = 6;

// These are limits of the import. A target title may have 20 characters, as many as the new-topic
// dialog has room for.
constexpr int kMaxRefText = 80, kMaxTargetTitle = 20, kMaxImportRefs = 100;
// One more than the 32767 bytes an import reads, so everything an export can hold is read back in
// one go.
constexpr std::size_t kExportBuffer = 32768;
constexpr const char* kFileNameRefused = " *-<>;'";
constexpr const char* kShortTitleRefused = " *()!'<>=:;{}";
constexpr const char* kLongTitleRefused = "<>";


}  // namespace

// State of one open viewer. It is freed by close_viewer, and its parent must stay open as long as
// it does, because the chain is followed through the parent pointer.
struct HelpScreen {
    std::string text;
    std::vector<HelpRef> refs;
    int topic = 0;
    Help* widget = nullptr;
    HelpScreen* parent = nullptr;
    Label* title = nullptr;
    Bar* bar = nullptr;
    Frame* frame = nullptr;
};

namespace {

// The name has room for 255 characters and a zero byte. The screen is borrowed from the viewer
// that opened the dialog; only the frame and this object end with it.
struct FileDialog {
    char name[256] = {};
    HelpScreen* screen = nullptr;
    Frame* frame = nullptr;
};

// The arrays hold 20 and 65 characters plus the zero byte, and start out zeroed, so an untouched
// title reads as empty.
struct NewTopicDialog {
    char short_title[21] = {};
    char long_title[66] = {};
    HelpScreen* screen = nullptr;
    Frame* frame = nullptr;
};

// Rows of the topic list. They are freed directly only while no list widget exists; afterwards
// close_assign frees them through the list.
struct AssignList {
    int count = 0;
    ListEntry* entries = nullptr;
    List* list = nullptr;
    HelpScreen* screen = nullptr;
    Frame* frame = nullptr;
};

void show_file_error(Widget* w, const std::string& name, int error) {
    // The name is cut to 59 characters for the message, which shows the error as its number.
    msgsetarg(0, name.substr(0, 59));
    msgsetarg(1, std::to_string(error));
    msgshowerror(w, kvlmessages, kFileError, msgargs);
}

// The frame goes first, since its pointer is kept in the object deleted next. The caller must not
// use the screen after this.
void close_viewer(HelpScreen* s) {
    (void)kvlDestroyWidget(s->frame);
    delete s;
}

void hlpquithelp(Widget*, void* client, void*) {
    for (auto* s = static_cast<HelpScreen*>(client); s;) {
        // The parent is read before closing, because closing deletes the screen that holds the
        // pointer. With viewers A, B and C opened from one another, quitting in C closes C, then
        // B, then A.
        HelpScreen* parent = s->parent;
        close_viewer(s);
        s = parent;
    }
}

// Only this viewer closes; its parent stays as it was.
void hlpsupertopic(Widget*, void* client, void*) { close_viewer(static_cast<HelpScreen*>(client)); }

void hlpsubtopic(Widget* w, void* client, void*) {
    auto* s = static_cast<HelpScreen*>(client);
    HelpRef* refs = nullptr;
    int current = -1, offset = 0;
    kvlGetCurrentHelp(s->widget, &refs, &current, &offset);
    // A current index of -1 means no reference is selected. The target is then taken from the
    // screen's own list, where set_target records a new assignment.
    if (current < 0 || current >= static_cast<int>(s->refs.size())) return;
    const std::uint16_t target = s->refs[static_cast<std::size_t>(current)].target;
    if (target == kHelpNoTarget) {
        msgshowerror(w, kvlmessages, kNoTarget, msgargs);
        return;
    }
    (void)hlpbuildscreen(target, s);
}

// Writes the viewer's topic again with its present references.
void rewrite_topic(Widget* w, HelpScreen* s) {
    // The nulls keep the titles and text stored in the file; only the reference list is replaced.
    if (hlpputhelp(s->topic, nullptr, nullptr, static_cast<int>(s->refs.size()), s->refs.data(), nullptr) < 0)
        show_file_error(w, kvlDirPath("help"), errno);
}

// ---- export and import ----

Frame* file_dialog(FileDialog* d, int title, CallbackProc ok, CallbackProc cancel, int help_topic) {
    Frame* f = kvlCreateFrame(title, 7, 65, 8, 10, 2);
    // On failure the dialog object stays with the caller, which deletes it; this function cleans
    // up the frame only.
    if (!f) return nullptr;
    d->frame = f;
    Label* l = kvlCreateLabel(f, 1, kFileLabel, 0, 0, 0, 300, 2, 2, 0, 1, true);
    (void)kvlCreateEntry(f, 0, 102, 200, 2, reinterpret_cast<std::intptr_t>(l), -2, 255, 3, kFileNameRefused, "",
                         d->name, nullptr, true);
    BarItemDesc items[] = {{kOkLabel, nullptr, d, ok, 1, 0, 0},
                           {kCancelLabel, nullptr, d, cancel, 0, 0, 0},
                           {kHelpLabel, nullptr, help_topic_client(help_topic), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 3);
    // The frame exists by now with the label, entry and bar in it, so it has to be destroyed
    // before reporting failure.
    if (kvlRealizeWidget(f) != 0) {
        (void)kvlDestroyWidget(f);
        return nullptr;
    }
    return f;
}

void close_file_dialog(FileDialog* d) {
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void hlpexportcancel(Widget*, void* client, void*) { close_file_dialog(static_cast<FileDialog*>(client)); }
void hlpimportcancel(Widget*, void* client, void*) { close_file_dialog(static_cast<FileDialog*>(client)); }

void hlpexportok(Widget* w, void* client, void*) {
    auto* d = static_cast<FileDialog*>(client);
    // The file gets the same mode as the help file itself. If it cannot be created, the dialog
    // stays open and another name can be tried.
    const int fd = qor::excl_create(d->name, O_WRONLY | O_CLOEXEC, kHelpFileMode);
    if (fd < 0) {
        show_file_error(w, d->name, errno);
        return;
    }
    const bool written = hlpexportscreen(fd, d->screen->topic, d->screen->refs, d->screen->text);
    // The error is saved before close can replace errno.
    const int error = written ? 0 : errno;
    // close stands first in the test so that the file is closed after a failed write as well. A
    // failed close also counts as a failed export, and the write's error is the one shown if both
    // fail.
    if (close(fd) != 0 || !written) {
        show_file_error(w, d->name, error ? error : errno);
        return;
    }
    close_file_dialog(d);
}

void hlpexport(Widget*, void* client, void*) {
    auto* d = new FileDialog;
    d->screen = static_cast<HelpScreen*>(client);
    // Once the dialog is up, its OK and Cancel callbacks own the object, so it is deleted here
    // only on failure.
    if (!file_dialog(d, kExportTitle, hlpexportok, hlpexportcancel, kExportHelp)) delete d;
}

// Shows the viewer's topic as the file now holds it.
void reload(HelpScreen* s) {
    // The text and references are taken from the file and not from the imported data, because
    // storing may have cut them.
    s->text = hlpreadtext(s->topic);
    s->refs = hlpreadentries(s->topic);
    const std::uint8_t text_mode = 0;
    kvlHelpChangeDisplay(s->widget, s->text.c_str(), static_cast<int>(s->refs.size()),
                         s->refs.empty() ? nullptr : s->refs.data(), &text_mode);
    // The bar is rebuilt as well, since the assign button depends on whether the topic now has
    // references.
    hlpbuildbar(2, s->frame, s);
    const std::string title = hlpreadlongtitle(s->topic);
    kvlChangeLabel(s->title, 2, reinterpret_cast<std::intptr_t>(title.c_str()));
}

void hlpimportok(Widget* w, void* client, void*) {
    auto* d = static_cast<FileDialog*>(client);
    const int fd = kvlopen(d->name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        show_file_error(w, d->name, errno);
        return;
    }
    // At most 32767 bytes are read, the largest text a record can hold; anything further in the
    // file is left unread.
    std::string data(kHelpMaxText, '\0');
    const ssize_t n = pread_full(fd, data.data(), data.size(), 0);
    // errno is kept before close, which may change it, and is used only when the read returned a
    // negative count.
    const int error = errno;
    (void)close(fd);
    if (n < 0) {
        show_file_error(w, d->name, error);
        return;
    }
    if (n == 0) {
        msgsetarg(0, std::string(d->name).substr(0, 59));
        msgshowerror(w, kvlmessages, kEmptyFile, msgargs);
        return;
    }
    data.resize(static_cast<std::size_t>(n));
    // Targets are looked up in the present help file, so a title that exists in no topic yet gives
    // a reference without a target.
    const HelpRecord r = hlpparseexport(data, [](const std::string& t) { return hlpgetcb(t); });
    HelpScreen* s = d->screen;
    // The viewer keeps its topic number; titles, references and text are all replaced. The strings
    // pass as C strings, so a zero byte in the file ends the part it stands in.
    if (hlpputhelp(s->topic, r.short_title.c_str(), r.long_title.c_str(), static_cast<int>(r.refs.size()),
                   r.refs.data(), r.text.c_str()) < 0) {
        show_file_error(w, kvlDirPath("help"), errno);
        return;
    }
    // The screen is refreshed only after the topic is stored, so a failed import leaves the viewer
    // showing the old content and the dialog open.
    reload(s);
    close_file_dialog(d);
}

void hlpimport(Widget*, void* client, void*) {
    auto* d = new FileDialog;
    d->screen = static_cast<HelpScreen*>(client);
    if (!file_dialog(d, kImportTitle, hlpimportok, hlpimportcancel, kImportHelp)) delete d;
}

// ---- assigning targets ----

int current_reference(HelpScreen* s) {
    HelpRef* refs = nullptr;
    int current = -1, offset = 0;
    kvlGetCurrentHelp(s->widget, &refs, &current, &offset);
    // The index from the widget is checked against the screen's list, so callers may use any
    // result of 0 or more as a subscript.
    return current >= 0 && current < static_cast<int>(s->refs.size()) ? current : -1;
}

void set_target(Widget* w, HelpScreen* s, int topic) {
    const int ref = current_reference(s);
    if (ref < 0) return;
    // Topic numbers stay below 4096, so they fit the 16-bit target and cannot collide with the
    // value for no target, 65535.
    s->refs[static_cast<std::size_t>(ref)].target = static_cast<std::uint16_t>(topic);
    rewrite_topic(w, s);
}

void close_new_topic(NewTopicDialog* d) {
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

void hlpassignnewcancel(Widget*, void* client, void*) { close_new_topic(static_cast<NewTopicDialog*>(client)); }

void hlpassignnewok(Widget* w, void* client, void*) {
    auto* d = static_cast<NewTopicDialog*>(client);
    // Both titles are needed: the short one is what imports look topics up by, and the long one is
    // shown as the viewer's title.
    if (!d->short_title[0] || !d->long_title[0]) {
        msgshowerror(w, kvlmessages, kBothTitles, msgargs);
        return;
    }
    const std::string text = widget_text(kNewTopicText, nullptr, nullptr);
    // The new topic starts with a catalogue text and no references. It is stored before the
    // reference is set, because its number is known only from this call.
    const int topic = hlpputhelp(-1, d->short_title, d->long_title, 0, nullptr, text.c_str());
    if (topic < 0) {
        show_file_error(w, kvlDirPath("help"), errno);
        return;
    }
    // The reference is set before the dialog closes, as d still supplies the screen and w is
    // passed on for an error message.
    set_target(w, d->screen, topic);
    close_new_topic(d);
}

void new_topic_dialog(HelpScreen* s) {
    auto* d = new NewTopicDialog;
    d->screen = s;
    Frame* f = kvlCreateFrame(kNewTopicTitle, 8, 80, 7, 0, 2);
    if (!f) {
        delete d;
        return;
    }
    d->frame = f;
    Label* l = kvlCreateLabel(f, 1, kShortLabel, 0, 0, 0, 300, 2, 2, 0, 1, true);
    (void)kvlCreateEntry(f, 0, 102, 0, 2, reinterpret_cast<std::intptr_t>(l), 20, 20, 3, kShortTitleRefused, "",
                         d->short_title, nullptr, true);
    l = kvlCreateLabel(f, 1, kLongLabel, 0, 0, 0, 300, 3, 2, 0, 1, true);
    (void)kvlCreateEntry(f, 0, 102, 200, 3, reinterpret_cast<std::intptr_t>(l), -2, 65, 3, kLongTitleRefused, "",
                         d->long_title, nullptr, true);
    BarItemDesc items[] = {{kOkLabel, nullptr, d, hlpassignnewok, 1, 0, 0},
                           {kCancelLabel, nullptr, d, hlpassignnewcancel, 0, 0, 0},
                           {kHelpLabel, nullptr, help_topic_client(kNewTopicHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 3);
    // Before this point a failure only has to delete d; now the frame exists too, so the common
    // close function is used.
    if (kvlRealizeWidget(f) != 0) close_new_topic(d);
}

void close_assign(AssignList* a) {
    // The list's rows are freed first, while the list widget still exists; destroying the frame
    // comes after.
    kvlFreeListStruc(a->list);
    (void)kvlDestroyWidget(a->frame);
    delete a;
}

void hlpassigncancel(Widget*, void* client, void*) { close_assign(static_cast<AssignList*>(client)); }

void hlpassignok(Widget*, void* client, void*) {
    auto* a = static_cast<AssignList*>(client);
    ListEntry* entries = nullptr;
    int index = -1;
    kvlGetCurrentList(a->list, &entries, &index);
    HelpScreen* s = a->screen;
    // The value and the screen are copied out before close_assign, which frees both the rows and
    // a. No current row counts the same as the first row, whose value is -1.
    const int value = index >= 0 ? entries[index].value : -1;
    close_assign(a);
    if (value < 0) new_topic_dialog(s);
    else set_target(nullptr, s, value);
}

// Space on a topic row shows that topic; on the first row it does nothing.
void hlpassignchoose(Widget*, void*, void* call) {
    auto* c = static_cast<ListChooseData*>(call);
    // The topic opens in a viewer without a parent, so closing it leaves the list and the viewer
    // underneath alone.
    if (c->index > 0 && c->value >= 0) (void)hlpbuildscreen(c->value, nullptr);
}

void hlpassigntopic(Widget*, void* client, void*) {
    auto* s = static_cast<HelpScreen*>(client);
    auto* a = new AssignList;
    a->screen = s;
    std::vector<int> topics;
    for (int t = 0; t < kHelpTopics; ++t)
        if (hlphasrecord(t)) topics.push_back(t);
    // The extra row is the one for a new topic. With topics 3 and 1001 the count is 3 and the rows
    // carry the values -1, 3 and 1001.
    a->count = static_cast<int>(topics.size()) + 1;
    a->entries = kvlNewListStruc(a->count);
    kvlListAddEntry(a->entries, 0, -1, 0, 1, 2, {{kNewTopicRow1, 1}, {kNewTopicRow2, 23}});
    for (std::size_t i = 0; i < topics.size(); ++i) {
        const std::string st = hlpreadshorttitle(topics[i]), lt = hlpreadlongtitle(topics[i]);
        kvlListAddEntry(a->entries, static_cast<int>(i) + 1, topics[i], 0, 2, 2,
                        {{reinterpret_cast<std::intptr_t>(st.c_str()), 1},
                         {reinterpret_cast<std::intptr_t>(lt.c_str()), 23}});
    }
    Frame* f = kvlCreateFrame(kAssignTitle, 23, 80, 1, 0, 2);
    if (!f) {
        // No list widget owns the rows yet, so they are freed directly with their count.
        kvlFreeListStrucDirect(a->entries, a->count);
        delete a;
        return;
    }
    a->frame = f;
    const int columns[] = {1, 23};
    const std::string heading = widget_text(kAssignHeading, nullptr, nullptr);
    a->list = kvlCreateList(f, 0, 0, 200, 200, 0, 0, 0, -2, a->count, 2, columns, a->entries, heading.c_str(), 0, 0,
                            true);
    kvlAddCallback(a->list, cr_choose, hlpassignchoose, a);
    BarItemDesc items[] = {{kOkLabel, nullptr, a, hlpassignok, 1, 0, 0},
                           {kCancelLabel, nullptr, a, hlpassigncancel, 0, 0, 0},
                           {kHelpLabel, nullptr, help_topic_client(kAssignHelp), hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(f, items, 3);
    if (kvlRealizeWidget(f) != 0) close_assign(a);
}

void hlpmarktopic(Widget* w, void*, void*) { kvlNotImplemented(w, "Mark Topic"); }

}  // namespace

void hlphelp(Widget*, void* topic, void*) {
    (void)hlpbuildscreen(static_cast<int>(reinterpret_cast<std::intptr_t>(topic)), nullptr);
}

// Mode 1 creates the bar and any other mode changes the existing one, so s->bar must be set before
// a call such as the one in reload.
void hlpbuildbar(int mode, Frame* frame, HelpScreen* s) {
    std::vector<BarItemDesc> items;
    // A viewer opened from another offers both a step back and a full quit; one without a parent
    // has nowhere to go back to and gets only the quit button.
    if (s->parent) {
        items.push_back({kBackLabel, nullptr, s, hlpsupertopic, 1, 0, 0});
        items.push_back({kQuitLabel, nullptr, s, hlpquithelp, 0, 0, 0});
    } else {
        items.push_back({kQuitLabel, nullptr, s, hlpquithelp, 1, 0, 0});
    }
    if (edithelp) {
        items.push_back({kExportLabel, nullptr, s, hlpexport, 0, 0, 0});
        items.push_back({kImportLabel, nullptr, s, hlpimport, 0, 0, 0});
        // Without references there is nothing to assign a target to.
        if (!s->refs.empty()) items.push_back({kAssignLabel, nullptr, s, hlpassigntopic, 0, 0, 0});
        if (s->topic >= 0) items.push_back({kMarkLabel, nullptr, s, hlpmarktopic, 0, 0, 0});
    }
    items.push_back({kHelpLabel, nullptr, help_topic_client(kViewerHelp), hlphelp, 0, 0, 0});
    if (mode == 1) s->bar = kvlCreateBar(frame, items.data(), static_cast<int>(items.size()));
    else kvlChangeBar(s->bar, items.data(), static_cast<int>(items.size()));
}

HelpScreen* hlpbuildscreen(int topic, HelpScreen* parent) {
    Frame* f = kvlCreateFrame(kViewerTitle, 23, 80, 1, 0, 2);
    if (!f) return nullptr;
    auto* s = new HelpScreen;
    s->topic = topic;
    s->parent = parent;
    s->frame = f;
    // The line naming the topic the reader came from is made only for a viewer opened through a
    // reference.
    if (parent) {
        Label* from = kvlCreateLabel(f, 1, kFromLabel, 0, 0, 0, 300, 1, 1, 0, 1, true);
        const std::string parent_title = hlpreadlongtitle(parent->topic);
        (void)kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(parent_title.c_str()), -1, 0, 102, 200, 1,
                             reinterpret_cast<std::intptr_t>(from), -1, 1, true);
    }
    const std::string title = hlpreadlongtitle(topic);
    // The title label is created before the help widget because its pointer is passed to that
    // widget below. It is also kept in s, so that reload can change its text after an import.
    s->title = kvlCreateLabel(f, 2, reinterpret_cast<std::intptr_t>(title.c_str()), -1, 0, 0, 200, 2, 1, -1, 3, true);
    s->text = hlpreadtext(topic);
    s->refs = hlpreadentries(topic);
    s->widget = kvlCreateHelp(f, 101, 0, 200, 200, reinterpret_cast<std::intptr_t>(s->title), 0, 0, -2,
                              s->text.c_str(), static_cast<int>(s->refs.size()),
                              s->refs.empty() ? nullptr : s->refs.data(), false, true);
    if (s->widget) kvlAddCallback(s->widget, cr_choose, hlpsubtopic, s);
    hlpbuildbar(1, f, s);
    // After a failure the frame goes before the screen, since its bar and callbacks carry s as
    // their client. After success those callbacks own the screen, so a caller may ignore the
    // returned pointer.
    if (!s->widget || kvlRealizeWidget(f) != 0) {
        (void)kvlDestroyWidget(f);
        delete s;
        return nullptr;
    }
    return s;
}

std::string hlpexporttext(int topic, const std::vector<HelpRef>& refs, const std::string& text) {
    std::string out;
    auto add = [&out](std::string_view piece) {
        // A piece goes in whole or not at all, so a mark is not cut in the middle and the result
        // stays below 32768 bytes.
        if (out.size() + piece.size() < kExportBuffer) out.append(piece);
    };
    add(hlpreadshorttitle(topic));
    add("\n");
    add(hlpreadlongtitle(topic));
    add("\n");
    std::size_t at = 0;
    for (const HelpRef& r : refs) {
        // Negative and oversized positions are pulled into the text, so the substr calls below
        // cannot start past its end.
        const auto off = std::min(static_cast<std::size_t>(std::max<int>(r.offset, 0)), text.size());
        const auto len = std::min(static_cast<std::size_t>(std::max<int>(r.length, 0)), text.size() - off);
        // A reference that begins before the end of the previous one is left out; its words still
        // appear as plain text. This relies on the references being in rising order of offset.
        if (off < at) continue;
        add(std::string_view(text).substr(at, off - at));
        add("~H");
        // For the text "See exit now" with a reference at 4 of length 4 to a topic titled Exit,
        // the output is "See ~Hexit~Exit~ now".
        add(std::string_view(text).substr(off, len));
        add("~");
        // Targets above 32767, among them the 65535 for no target, leave the title between the
        // tildes empty.
        if (r.target <= 32767) add(hlpreadshorttitle(r.target));
        add("~");
        at = off + len;
    }
    add(std::string_view(text).substr(at));
    return out;
}

bool hlpexportscreen(int fd, int topic, const std::vector<HelpRef>& refs, const std::string& text) {
    const std::string out = hlpexporttext(topic, refs, text);
    return writen(fd, out.data(), static_cast<std::int32_t>(out.size())) == static_cast<std::int32_t>(out.size());
}

HelpRecord hlpparseexport(std::string_view data, const std::function<int(const std::string&)>& lookup) {
    HelpRecord r;
    auto take_line = [&data]() {
        const auto nl = data.find('\n');
        std::string line(data.substr(0, nl));
        // Without a newline the line takes all that is left and the data becomes empty, so a file
        // of one line gives only a short title.
        data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
        return line;
    };
    r.short_title = take_line();
    r.long_title = take_line();
    std::size_t i = 0;
    while (i < data.size()) {
        // compare looks at no more than the characters left, so a lone tilde at the very end is
        // ordinary text.
        if (data.compare(i, 2, "~H") != 0) {
            r.text.push_back(data[i++]);
            continue;
        }
        const std::size_t start = i + 2;
        const std::size_t close = data.find('~', start);
        // A mark that is not closed, or that covers more than 80 characters, is taken as ordinary
        // text: its first two characters are kept and reading goes on right behind them.
        if (close == std::string_view::npos || close - start > kMaxRefText) {
            r.text.append("~H");
            i = start;
            continue;
        }
        HelpRef ref;
        // The offset counts characters of the finished text, without marks. In "See ~Hexit~Exit~
        // now" the mark starts at 4, the words run from 6 to the tilde at 10, and the reference
        // gets offset 4 and length 4.
        ref.offset = static_cast<std::int16_t>(std::min<std::size_t>(r.text.size(), 32767));
        ref.length = static_cast<std::int16_t>(close - start);
        r.text.append(data.substr(start, close - start));
        const std::size_t title_end = data.find('~', close + 1);
        if (title_end != std::string_view::npos && title_end - close - 1 <= kMaxTargetTitle) {
            const int t = lookup(std::string(data.substr(close + 1, title_end - close - 1)));
            ref.target = t < 0 ? kHelpNoTarget : static_cast<std::uint16_t>(t);
            // Continues behind the title's closing tilde; in that example it stands at 15, so
            // reading resumes at 16 with " now".
            i = title_end + 1;
        } else {
            // The title is not closed or is longer than 20 characters, so no lookup is made and
            // what follows the words is read as ordinary text.
            i = close + 1;
        }
        // After 100 references further ones are dropped, but their words are already in the text
        // and their marks are removed.
        if (r.refs.size() < static_cast<std::size_t>(kMaxImportRefs)) r.refs.push_back(ref);
    }
    return r;
}
