// The small widgets of every form: labels, one-line text entries and
// one-of-N options.
#include "char/widgets/widgets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {


// Takes over w: when no window can be made, w is deleted and null returned, so the caller must not
// touch its old pointer after the call.
template <class T>
T* place_widget(T* w, WidgetClass* cls, Frame* f, int row, int col, int width) {
    w->cls = cls;
    w->parent = f;
    w->win = kvl_child_window(f, row, col, width, 1);
    if (!w->win) {
        delete w;
        return nullptr;
    }
    return w;
}


// ---- label ----

void draw_label(Label* l) {
    Window* w = l->win;
    (void)fwcls(w);
    int len = static_cast<int>(l->text.size());
    // Alignment 2 is right, 3 is centred and any other value is left. A text of 4 in a width of 10
    // starts at 6, 3 or 0. When the text is too long, the start turns negative for right and
    // centred labels and the beginning is cut off.
    int start = l->align == 2 ? l->width - len : l->align == 3 ? (l->width - len) / 2 : 0;
    for (int x = 0; x < l->width; ++x) {
        int i = x - start;
        (void)fwat(x, 0, w);
        (void)fwpc(i >= 0 && i < len ? static_cast<unsigned char>(l->text[i]) : ' ', w);
    }
}

void realize_label(Widget* w) { draw_label(static_cast<Label*>(w)); }
void destroy_label(Widget* w) { static_cast<Label*>(w)->text.clear(); }

// Source 1 looks a text up by number; source 2 takes the integer as a pointer to the text. A
// negative length means the text ends at its zero, otherwise at most length bytes are read.
// Anything else, a null pointer included, gives an empty label.
std::string label_text(int source, std::intptr_t number_or_text, int length) {
    if (source == 1) return widget_text(static_cast<int>(number_or_text), nullptr, nullptr);
    if (source == 2 && number_or_text) {
        const char* t = reinterpret_cast<const char*>(number_or_text);
        return length >= 0 ? std::string(t, strnlen(t, static_cast<std::size_t>(length))) : std::string(t);
    }
    return {};
}

// ---- entry ----

void kvlEntryRedraw(Entry* e) {
    Window* w = e->win;
    fwatr(2, w);
    for (int x = 0; x < e->width; ++x) {
        // The text scrolls inside the field: first is the index of the character in column 0.
        // Columns past the end of the text are blanked, so no remains of a longer text stay
        // behind, and a mask character hides each letter.
        std::size_t i = static_cast<std::size_t>(e->first + x);
        (void)fwat(x, 0, w);
        const unsigned char c = i < e->text.size() ? static_cast<unsigned char>(e->mask ? e->mask : e->text[i]) : ' ';
        (void)fwpc(c, w);
    }
    fwatr(0, w);
    (void)fwat(e->cursor - e->first, 0, w);
}

// The flag belongs to the caller and may be absent. It is set here and not cleared, so it keeps
// recording that the user edited the field.
void entry_changed(Entry* e) {
    if (e->changed) *e->changed = 1;
}

// Moves the cursor as the arrow keys do and keeps it in view.
void entry_move(Entry* e, int key) {
    int len = static_cast<int>(e->text.size());
    int before = e->cursor, old_first = e->first;
    if (key == key_left) {
        // Left from the start wraps to just after the last character.
        e->cursor = e->cursor == 0 ? len : e->cursor - 1;
    } else if (e->cursor < len && e->cursor < e->maxlen - 1) {
        ++e->cursor;
    } else {
        // Right wraps to the start at the end of the text, and also at the last position of a full
        // field: with maxlen 5 and five letters the cursor goes from 4 to 0.
        e->cursor = 0;
    }
    // Scrolls when the cursor leaves the field. Past the right edge it ends up in the last column:
    // width 8 and cursor 8 give first = 1. A left move from position 8 or beyond also puts it
    // there, unless it has just crossed the left edge, so that the text before it stays in sight.
    if (e->cursor < e->first) e->first = e->cursor;
    else if (e->cursor >= e->first + e->width || (key == key_left && before >= e->width))
        e->first = std::max(e->cursor - e->width + 1, 0);
    // A full redraw is needed just when the text scrolled. Callers that also changed the text must
    // redraw themselves.
    if (e->first != old_first) kvlEntryRedraw(e);
    else (void)fwat(e->cursor - e->first, 0, e->win);
}

// Kind 0 takes digits, 2 takes characters in the set, 3 takes those outside it, and other kinds
// take everything. With an empty set, kind 2 refuses every key and kind 3 accepts every key.
bool accepted(const Entry* e, int key) {
    bool in_set = !e->set.empty() && e->set.find(static_cast<char>(key)) != std::string::npos;
    switch (e->kind) {
    case 0: return key >= '0' && key <= '9';
    case 2: return in_set;
    case 3: return !in_set;
    default: return true;
    }
}

void realize_entry(Widget* w) { kvlEntryRedraw(static_cast<Entry*>(w)); }
void destroy_entry(Widget* w) { static_cast<Entry*>(w)->text.clear(); }

void focus_entry(Widget* w) {
    auto* e = static_cast<Entry*>(w);
    EntryFocusData data{e->text.c_str()};
    kvl_call_back(e, cr_focus, &data);
}

void commit(Entry* e) {
    // The bound buffer must have room for maxlen + 1 bytes, the last for the zero.
    if (e->bound) std::snprintf(e->bound, static_cast<std::size_t>(e->maxlen) + 1, "%s", e->text.c_str());
}

// The callback decides before the text is committed, so a refusal leaves the bound buffer as it
// was. When the field is merely covered there is no callback, and the caller's *ok alone decides
// about the commit.
void unfocus_entry(Widget* w, int* ok, int reason) {
    auto* e = static_cast<Entry*>(w);
    if (reason != ur_covered && e->slots[cr_unfocus].proc) {
        EntryUnfocusData data{e->text.c_str(), reason, 1};
        kvl_call_back(e, cr_unfocus, &data);
        *ok = data.ok;
        kvlEntryRedraw(e);
    }
    if (*ok) commit(e);
}

void cursor_entry(Widget* w) {
    auto* e = static_cast<Entry*>(w);
    (void)fwat(e->cursor - e->first, 0, e->win);
}

// ---- option ----

std::string choice_text(const Option* o, int i) {
    const BarItemDesc& c = o->choices[static_cast<std::size_t>(i)];
    // Literal texts come from the widget's own copies, because set_choices clears the pointer in
    // the description.
    if (c.literal) return o->texts[static_cast<std::size_t>(i)];
    return widget_text(c.number, nullptr, nullptr);
}

void kvlOptionRedraw(Option* o) {
    Window* w = o->win;
    // An option without choices is drawn blank instead of reading a choice that does not exist.
    std::string t = o->choices.empty() ? std::string() : choice_text(o, o->current);
    fwatr(2, w);
    for (int x = 0; x < o->width; ++x) {
        (void)fwat(x, 0, w);
        (void)fwpc(x < static_cast<int>(t.size()) ? static_cast<unsigned char>(t[x]) : ' ', w);
    }
    fwatr(0, w);
}

// Copies the descriptions and their texts, so the caller's array need not outlive the call. Every
// choice gets an entry in texts, an empty one if it is not literal, which keeps both lists on the
// same index.
void set_choices(Option* o, const BarItemDesc* choices, int count) {
    o->choices.assign(choices, choices + count);
    o->texts.clear();
    for (auto& c : o->choices) {
        o->texts.push_back(c.literal && c.text ? c.text : "");
        c.text = nullptr;  // the copy above is what is kept
    }
}

void realize_option(Widget* w) { kvlOptionRedraw(static_cast<Option*>(w)); }
void destroy_option(Widget* w) {
    auto* o = static_cast<Option*>(w);
    o->choices.clear();
    o->texts.clear();
}

void focus_option(Widget* w) {
    auto* o = static_cast<Option*>(w);
    (void)fwat(0, 0, o->win);
    // Focus that comes back from the option's own popup is not a new arrival, so the callback is
    // skipped once.
    if (o->popup_return) {
        o->popup_return = false;
        return;
    }
    OptionFocusData data{o->bound ? *o->bound : 0};
    kvl_call_back(o, cr_focus, &data);
}

void unfocus_option(Widget* w, int* ok, int reason) {
    auto* o = static_cast<Option*>(w);
    if (reason == ur_covered) return;
    // Without a bound variable the reported value is 0, whatever is selected. Focus may leave
    // unless the callback clears ok.
    OptionUnfocusData data{o->bound ? *o->bound : 0, reason, 1};
    kvl_call_back(o, cr_unfocus, &data);
    *ok = data.ok;
}

// Called by the popup when an item is picked, with the option as the client. The order matters:
// the old value is read first, then the selection and the bound variable change, and the choice's
// own procedure runs last and finds the new state in place.
void kvlOptionChosen(Widget*, void* client, void* call) {
    auto* o = static_cast<Option*>(client);
    auto* pick = static_cast<PopupCallData*>(call);
    int index = pick->index, previous = o->current;
    int previous_value = o->choices[static_cast<std::size_t>(previous)].value;
    // Picking the same choice again does not count as a change, although its procedure is still
    // called.
    if (index != previous && o->changed) *o->changed = 1;
    o->current = index;
    int value = o->choices[static_cast<std::size_t>(index)].value;
    if (o->bound) *o->bound = value;
    kvlOptionRedraw(o);
    const BarItemDesc& c = o->choices[static_cast<std::size_t>(index)];
    if (c.proc) {
        OptionChoiceData data{index + 1, index, value, previous_value, previous};
        c.proc(o, o->client, &data);
        // The procedure may have written another value to the bound variable; the selection then
        // follows it, if some choice has that value.
        if (o->bound && *o->bound != value) kvlChangeOption(o, *o->bound);
    }
}

void kvlInitializeLabel() {
    kvlLabelWidgetClass.initialised = true;
}

void kvlInitializeEntry() {
    // Backspace and delete share a handler, as do both arrows, and the handler tells them apart by
    // the key it is given.
    kvlEntryWidgetClass.keys = {{key_right, kvlEntryMoveCursor},
                                {key_left, kvlEntryMoveCursor},
                                {key_bs, kvlEntryDeleteChar},
                                {key_del, kvlEntryDeleteChar},
                                {key_printable, kvlEntryInsertChar}};
    for (int r : {cr_char, cr_focus, cr_unfocus}) kvlRegisterCallback(wt_entry, r, r);
    kvlEntryWidgetClass.initialised = true;
}

void kvlInitializeOption() {
    // No key changes an option directly: each of these opens the popup, and a printable one also
    // picks the item it starts on.
    kvlOptionWidgetClass.keys = {{key_right, kvlOptionShowOptions},
                                 {key_left, kvlOptionShowOptions},
                                 {key_del, kvlOptionShowOptions},
                                 {key_printable, kvlOptionShowOptions}};
    for (int r : {cr_focus, cr_unfocus}) kvlRegisterCallback(wt_option, r, r);
    kvlOptionWidgetClass.initialised = true;
}

}  // namespace

// The key tables start empty and are filled when the first widget of a class is created.
WidgetClass kvlLabelWidgetClass{wt_label, {}, false, destroy_label, realize_label};
WidgetClass kvlEntryWidgetClass{wt_entry,      {},          false,        destroy_entry,
                                realize_entry, focus_entry, unfocus_entry, cursor_entry};
WidgetClass kvlOptionWidgetClass{wt_option, {}, false, destroy_option, realize_option, focus_option, unfocus_option};

Label* kvlCreateLabel(Frame* f, int source, std::intptr_t number_or_text, int length, int row_mode, int col_mode,
                      int width_mode, std::intptr_t row, std::intptr_t col, int width, int align, bool shown) {
    if (!kvlLabelWidgetClass.initialised) kvlInitializeLabel();
    std::string text = label_text(source, number_or_text, length);
    int r = 0, c = 0, wd = width;
    kvlWidgetAdjustDimensions(f, row_mode, col_mode, width_mode, 0, row, col, width, 0, &r, &c, &wd, nullptr);
    // A width that is still negative after the adjustment means as wide as the text, so the text
    // has to be fetched first.
    if (wd < 0) wd = static_cast<int>(text.size());
    auto* l = place_widget(new Label, &kvlLabelWidgetClass, f, r, c, wd);
    if (!l) return nullptr;
    l->text = std::move(text);
    l->has_text = source == 1 || source == 2;
    l->width = std::max(wd, 1);
    l->align = align;
    kvlFrameAddManaged(f, l, false, shown);
    return l;
}

// The width stays as it was made, so a longer text is cut to it.
void kvlChangeLabel(Label* l, int source, std::intptr_t number_or_text) {
    l->text = label_text(source, number_or_text, -1);
    l->has_text = source == 1 || source == 2;
    draw_label(l);
}

Entry* kvlCreateEntry(Frame* f, int row_mode, int col_mode, int width_mode, std::intptr_t row, std::intptr_t col,
                      int width, int maxlen, int kind, const char* set, const char* initial, char* bound,
                      char* changed, bool shown) {
    if (!kvlEntryWidgetClass.initialised) kvlInitializeEntry();
    int r = 0, c = 0, wd = width;
    kvlWidgetAdjustDimensions(f, row_mode, col_mode, width_mode, 0, row, col, width, 0, &r, &c, &wd, nullptr);
    maxlen = std::max(maxlen, 1);
    // The field is not made wider than the text it can hold: with maxlen 12, a width of 30 or of 0
    // becomes 12.
    if (wd > maxlen || wd < 1) wd = maxlen;
    auto* e = place_widget(new Entry, &kvlEntryWidgetClass, f, r, c, wd);
    if (!e) return nullptr;
    e->row = r;
    e->col = c;
    e->width = wd;
    e->maxlen = maxlen;
    e->kind = kind;
    if ((kind == 2 || kind == 3) && set) e->set = set;
    e->bound = bound;
    e->changed = changed;
    // The initial text is used just when there is a bound buffer, and is cut to maxlen.
    if (bound && initial) e->text.assign(initial, strnlen(initial, static_cast<std::size_t>(maxlen)));
    kvlFrameAddManaged(f, e, true, shown);
    return e;
}

// Null empties the field. The new text goes to the bound buffer at once, without waiting for focus
// to leave, and the changed flag is not set because this is no edit by the user.
void kvlChangeEntry(Entry* e, const char* text) {
    e->text.assign(text ? text : "", text ? strnlen(text, static_cast<std::size_t>(e->maxlen)) : 0);
    commit(e);
    e->cursor = e->first = 0;
    kvlEntryRedraw(e);
}

void kvlChangeValidationEntry(Entry* e, int kind, const char* set) {
    e->kind = kind;
    e->set = (kind == 2 || kind == 3) && set ? set : "";
}

void kvlFocusEntry(Entry* e) { focus_entry(e); }

void kvlEntryMoveCursor(Widget* w, int key) { entry_move(static_cast<Entry*>(w), key); }

void kvlEntryDeleteChar(Widget* w, int key) {
    auto* e = static_cast<Entry*>(w);
    // Backspace removes the character before the cursor. At the start there is none, and it falls
    // through to act like delete, taking the character under the cursor.
    if (key == key_bs && e->cursor > 0) {
        e->text.erase(static_cast<std::size_t>(e->cursor - 1), 1);
        entry_changed(e);
        entry_move(e, key_left);
        // entry_move redraws just when it scrolls, but the text itself has changed.
        kvlEntryRedraw(e);
        return;
    }
    if (e->cursor < static_cast<int>(e->text.size())) {
        e->text.erase(static_cast<std::size_t>(e->cursor), 1);
        entry_changed(e);
        kvlEntryRedraw(e);
    }
}

void kvlEntryInsertChar(Widget* w, int key) {
    auto* e = static_cast<Entry*>(w);
    // Length and kind are checked first, so the callback is asked just about keys that could be
    // inserted, and it sees the text without the new character.
    if (static_cast<int>(e->text.size()) >= e->maxlen || !accepted(e, key)) {
        win_bell(1);
        return;
    }
    if (e->slots[cr_char].proc) {
        EntryCharData data{key, e->cursor, e->text.c_str(), 1};
        kvl_call_back(e, cr_char, &data);
        if (!data.ok) {
            win_bell(1);
            return;
        }
    }
    entry_changed(e);
    // Inserted before the cursor moves, because the move is limited by the text's length: at the
    // end of "abc" the cursor can reach 4 only once the text has four letters. If that fills the
    // field (maxlen 4), the cursor wraps to 0.
    e->text.insert(static_cast<std::size_t>(e->cursor), 1, static_cast<char>(key));
    entry_move(e, key_right);
    kvlEntryRedraw(e);
}

Option* kvlCreateOption(Frame* f, int row_mode, int col_mode, int width_mode, std::intptr_t row, std::intptr_t col,
                        int width, const BarItemDesc* choices, int count, void* client, std::int32_t* bound,
                        char* changed, bool shown) {
    if (!kvlOptionWidgetClass.initialised) kvlInitializeOption();
    // A negative count takes the number left in kvlnxtm, which is then reset so that a later call
    // cannot use it by mistake.
    if (count < 0) count = kvlnxtm;
    kvlnxtm = -1;
    if (count < 1) {
        std::printf("kvlOption numchoices %d\n", count);
        std::fflush(stdout);
        return nullptr;
    }
    auto* o = new Option;
    set_choices(o, choices, count);
    o->current = 0;
    // Starts on the choice whose value is already in the bound variable; if several have it, the
    // last one wins. With no match the first choice is shown and the variable is left alone.
    for (int i = 0; i < count; ++i)
        if (bound && o->choices[static_cast<std::size_t>(i)].value == *bound) o->current = i;
    int r = 0, c = 0, wd = width;
    kvlWidgetAdjustDimensions(f, row_mode, col_mode, width_mode, 0, row, col, width, 0, &r, &c, &wd, nullptr);
    o->parent = f;
    if (wd < 0) {
        wd = 0;
        // A negative width becomes that of the longest choice, so no text is cut. This relies on
        // set_choices having run.
        for (int i = 0; i < count; ++i) wd = std::max(wd, static_cast<int>(choice_text(o, i).size()));
    }
    o = place_widget(o, &kvlOptionWidgetClass, f, r, c, wd);
    if (!o) return nullptr;
    o->width = std::max(wd, 1);
    o->bound = bound;
    o->changed = changed;
    o->client = client;
    kvlFrameAddManaged(f, o, true, shown);
    return o;
}

// Selects the first choice with this value and stores it; an unknown value changes nothing.
// Neither the choice's procedure nor the changed flag is involved, which lets kvlOptionChosen call
// this without starting over.
void kvlChangeOption(Option* o, int value) {
    for (int i = 0; i < static_cast<int>(o->choices.size()); ++i) {
        if (o->choices[static_cast<std::size_t>(i)].value == value) {
            o->current = i;
            if (o->bound) *o->bound = value;
            kvlOptionRedraw(o);
            return;
        }
    }
}

void kvlOptionModifyChoices(Option* o, const BarItemDesc* choices, int count, int value) {
    if (count < 0) count = std::max(kvlnxtm, 0);
    kvlnxtm = -1;
    // An empty list is refused and the old choices stay.
    if (count < 1) return;
    set_choices(o, choices, count);
    o->current = 0;
    // Falls back to the first choice before trying the wanted value, so that the selection and the
    // bound variable agree even if no choice has it. The last redraw covers that case.
    if (o->bound) *o->bound = o->choices[0].value;
    kvlChangeOption(o, value);
    kvlOptionRedraw(o);
}

void kvlOptionShowOptions(Widget* w, int key) {
    auto* o = static_cast<Option*>(w);
    // Letters are compared in upper case: "p" (112) becomes 80, and the test below accepts a first
    // letter of 80 or 112, so both P and p match.
    if (key >= 'a' && key <= 'z') key -= 32;
    std::vector<BarItemDesc> items;
    int found = -1;
    for (int i = 0; i < static_cast<int>(o->choices.size()); ++i) {
        const BarItemDesc& c = o->choices[static_cast<std::size_t>(i)];
        // The popup item calls kvlOptionChosen with this option as its client; the choice's own
        // procedure is called from there. The text pointers lead into o->texts, not into this
        // local list.
        BarItemDesc d{c.number, o->texts[static_cast<std::size_t>(i)].c_str(), o, kvlOptionChosen, 0, c.literal, 0};
        items.push_back(d);
        std::string t = choice_text(o, i);
        int first = t.empty() ? 0 : static_cast<unsigned char>(t[0]);
        if (found < 0 && (first == key || first == key + 32)) found = i;
    }
    // Opens on the first choice that starts with the typed letter, or on the current one if none
    // does.
    Popup* p = kvlCreatePopup(o, -1, 0, items.data(), static_cast<int>(items.size()), found >= 0 ? found : o->current);
    if (!p) return;
    // Set before the popup is shown, so that focus_option knows the next focus for a return from
    // it.
    o->popup_return = true;
    (void)kvlRealizeWidget(p);
}
