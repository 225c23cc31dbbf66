// The output type dialog of the backup definition editor: the backup kind
// with its base definition, and for the formats that carry data the source
// (file tree, raw file or named pipe), append, the volume identifier,
// compression and encryption with its key.  It works on a copy of the
// values and writes the definition only at OK.
#include <array>
#include <cstring>

#include "char/defs/dbsearch.h"
#include "char/defs/reclayouts.h"
#include "char/ui/backup/backupdefs.h"
#include "char/widgets/helpview.h"
#include "common/catalog.h"
#include "db/protocol.h"

namespace qor::ui {

namespace {

namespace bd = defs::bdefrec;
namespace sw = defs::code;

constexpr int kTitle = 1036, kKindLabel = 727, kOwnRunsLabel = 763, kBaseLabel = 762, kSourceLabel = 1093,
              kFifoName = 617, kRawName = 618, kAppendLabel = 1082, kIdentifierLabel = 460,
              kCompressionLabel = 461, kDynamicLabel = 1094, kEncryptionLabel = 1070, kKeyLabel = 1095;
constexpr int kYes = 34, kNo = 35, kNone = 465, kLow = 1080, kMedium = 1079, kHigh = 1078, kAes = 1085,
              kTree = 1090, kRaw = 1091, kFifo = 1092;
constexpr int kOk = 9, kCancel = 13, kHelp = 2, kHelpTopic = 74;
constexpr int kNoBase = 739, kRawUnnamed = 635, kFifoUnnamed = 634;
// Indexed by the kind value stored in the record, so the order is fixed: kind 2, incremental, uses
// message 730.
constexpr int kKindTexts[] = {728, 729, 730};
constexpr int kIncremental = 2;
constexpr int kCols = 65, kTallRows = 20, kShortRows = 9, kTop = 2, kLeft = 7, kFieldCol = 24;
constexpr std::size_t kNameChars = 1023, kIdentifierChars = 10, kKeyChars = 8, kMarkerChars = 4;
// Characters refused in the entry fields; entry() passes the same set for the source name, the
// identifier and the key.
constexpr const char* kRefused = " *()!'<>=:;{}";
// A definition's key follows a four-character kind word.  The screen
// writes "AES "; definitions with the older words ("DES ", "Nat ") are
// enciphered with AES too.
constexpr const char* kAesMarker = "AES ";
constexpr char kMask = '*';

// Decides whether the dialog has its lower half. kvlbkuptype uses it to build those fields and
// kvlbkuptypeOk to write them, so the two always agree.
bool carries_data(int format) { return format == sw::native || format == sw::raw || format == sw::fifo; }

// The copy of values the dialog edits, plus the widgets that are shown and hidden as the choices
// change. It is freed in kvlbkuptypeKillScreen, or in kvlbkuptype when no frame could be made.
struct TypeDialog {
    DumpEditor* editor = nullptr;
    int format = sw::native;
    // A source of 0 means the file tree; otherwise it is the raw or pipe code, which also serves
    // as the backup format. A base of -1 means that there is none.
    std::int32_t kind = 0, base = -1, own_runs = 0, append = 0, source = 0, compression = sw::compress_attr_high,
                 dynamic = 0, encryption = 0;
    char name[kNameChars + 1] = {}, identifier[kIdentifierChars + 1] = {}, key[kKeyChars + 1] = {};
    char changed = 0;
    // Set by build_base when at least one definition can serve as a base. Without it the
    // incremental kind is refused.
    bool has_base_choice = false;
    Frame* frame = nullptr;
    Option* kind_option = nullptr;
    // Widgets stay null when their part of the dialog is not built, and the show functions rely on
    // that to skip them.
    Label *own_label = nullptr, *base_label = nullptr, *name_label = nullptr, *dynamic_label = nullptr,
          *encryption_label = nullptr, *key_label = nullptr;
    Option *own_option = nullptr, *base_option = nullptr, *dynamic_option = nullptr, *encryption_option = nullptr;
    Entry *name_entry = nullptr, *key_entry = nullptr;
};

void show(Frame* f, Widget* w, bool shown) {
    // A null widget is passed over, so callers need not know whether the base fields were built.
    if (!w) return;
    if (shown) kvlFrameRealize(f, w);
    else kvlFrameUnrealize(f, w);
}

// The base and own-runs fields matter only for an incremental backup, so they appear for kind 2
// alone, and then only if there is a base to choose.
void show_base(TypeDialog* d) {
    const bool shown = d->kind == kIncremental && d->has_base_choice;
    for (Widget* w : std::initializer_list<Widget*>{d->own_label, d->own_option, d->base_label, d->base_option})
        show(d->frame, w, shown);
}

void show_source_name(TypeDialog* d) {
    // For formats without data the label was never built, so there is nothing to show.
    if (!d->name_label) return;
    const bool shown = d->source != 0;
    // The label is set to the pipe or raw text before it is shown, so the text of the previous
    // source does not appear.
    if (shown) kvlChangeLabel(d->name_label, 1, d->source == sw::fifo ? kFifoName : kRawName);
    show(d->frame, d->name_label, shown);
    show(d->frame, d->name_entry, shown);
}

// Each field depends on the one before: no compression hides everything below it, dynamic
// compression hides encryption, and no encryption hides the key. With high compression, dynamic 0
// and encryption 1 all are shown; setting dynamic to 1 leaves only the dynamic field.
void show_compression(TypeDialog* d) {
    if (!d->dynamic_option) return;
    const bool compressed = d->compression != sw::compress_none;
    // kvlbkuptypeOk repeats this condition when it builds the key text, so a key in a hidden field
    // is not written. Change the two together.
    const bool encrypting = compressed && d->dynamic == 0;
    show(d->frame, d->dynamic_label, compressed);
    show(d->frame, d->dynamic_option, compressed);
    show(d->frame, d->encryption_label, encrypting);
    show(d->frame, d->encryption_option, encrypting);
    show(d->frame, d->key_label, encrypting && d->encryption != 0);
    show(d->frame, d->key_entry, encrypting && d->encryption != 0);
}

TypeDialog* dialog_of(void* client) { return static_cast<TypeDialog*>(client); }

void kvlbkuptypetypeverify(Widget* w, void* client, void* call) {
    TypeDialog* d = dialog_of(client);
    const auto* c = static_cast<OptionChoiceData*>(call);
    d->kind = c->value;
    // Incremental needs a base. If none exists, the choice goes back to the previous one: going
    // from kind 0 to 2 shows the message and returns to 0.
    if (d->kind == kIncremental && !d->has_base_choice) {
        msgshowerror(w, kvlmessages, kNoBase, msgargs);
        d->kind = c->previous_value;
        // The bound value and the option on the screen are set back separately; leaving out either
        // would make them disagree.
        kvlChangeOption(d->kind_option, d->kind);
    }
    show_base(d);
}

void sourceverify(Widget*, void* client, void* call) {
    TypeDialog* d = dialog_of(client);
    // Taken from the call data so that show_source_name, which looks only at d->source, sees the
    // new choice.
    d->source = static_cast<OptionChoiceData*>(call)->value;
    show_source_name(d);
}

// Serves both the compression and the dynamic option. The call data alone would not tell which one
// changed, so it reads the bound members, which have to hold the new value by then.
void compressverify(Widget*, void* client, void*) { show_compression(dialog_of(client)); }

void encryptverify(Widget*, void* client, void* call) {
    TypeDialog* d = dialog_of(client);
    d->encryption = static_cast<OptionChoiceData*>(call)->value;
    show_compression(d);
}

// Cancel, and the last step of OK. The widgets point into the record, so they go first.
void kvlbkuptypeKillScreen(Widget*, void* client, void*) {
    TypeDialog* d = dialog_of(client);
    (void)kvlDestroyWidget(d->frame);
    delete d;
}

// Copies the kind, base and own-runs choice into the definition's record. These apply to every
// format, so OK calls it outside the block for formats that carry data.
void kvlbkuptypeRebldBDCB(TypeDialog* d) {
    auto* r = d->editor->def.record.data();
    bd::kind.set(r, d->kind);
    bd::base.set(r, d->base);
    bd::own_runs.set(r, d->own_runs);
}

void kvlbkuptypeOk(Widget* w, void* client, void*) {
    TypeDialog* d = dialog_of(client);
    defs::BackupDefinition& def = d->editor->def;
    defs::SwitchSet& s = def.switches;
    // Without data the lower fields were never built, and the matching switches of the definition
    // are left alone.
    if (carries_data(d->format)) {
        // Switch 200 is cleared first and comes back only for an append value of exactly 1.
        defs::offswitch(s, 200);
        if (d->append == 1) defs::onswitch(s, 200);
        if (d->source != 0 && d->name[0] == '\0') {
            msgshowerror(w, kvlmessages, d->source == sw::raw ? kRawUnnamed : kFifoUnnamed, msgargs);
            return;
        }
        if (d->source != 0) {
            // A raw file or pipe is the single thing to back up, so its name replaces the include
            // text, and the exclude text, switch 111 and the index file switch are removed.
            def.include = std::string(d->name);
            def.exclude.reset();
            defs::offswitch(s, 111);
            defs::offswitch(s, sw::index_file);
            defs::putdumpformat(def, d->source);
        } else if (defs::getswitch(s, sw::fifo) || defs::getswitch(s, sw::raw)) {
            // Reached only when the source changed back to the file tree. The include text then
            // still names the raw file or pipe, so it goes and the format returns to native. A
            // definition that was a file tree all along enters neither branch and keeps its
            // include and exclude text.
            def.include.reset();
            defs::offswitch(s, sw::fifo);
            defs::offswitch(s, sw::raw);
            defs::putdumpformat(def, sw::native);
        }
        // Stays empty unless the encryption fields apply. A typed key of abc becomes "AES abc",
        // the form kvlbkuptypeinit takes apart again.
        std::string encrypt;
        if (d->compression != sw::compress_none && d->dynamic == 0 && d->encryption != 0 && d->key[0] != '\0')
            encrypt = std::string(kAesMarker) + d->key;
        (void)defs::dmpputencrypt(s, d->format, encrypt);
        (void)defs::dmpputidentifier(s, d->identifier);
        defs::dmpputcomptype(s, d->format, d->compression, d->dynamic);
    }
    // The record has to be complete before the refresh on the next line, so that the screen is
    // rebuilt from the new values.
    kvlbkuptypeRebldBDCB(d);
    kvlBuildDumpChangeScreenCB(w, d->editor, nullptr);
    kvlbkuptypeKillScreen(w, d, nullptr);
}

// Fills the copy from the definition before any widget exists. The format comes first because the
// source, compression and encryption values all depend on it.
void kvlbkuptypeinit(TypeDialog* d) {
    const defs::BackupDefinition& def = d->editor->def;
    const auto* r = def.record.data();
    d->format = defs::getdmpfrmt(def);
    d->kind = bd::kind.get(r);
    d->base = bd::base.get(r);
    // Reduced to 0 or 1 to match the two rows of the option; a stored 3 shows as Yes.
    d->own_runs = bd::own_runs.get(r) > 0 ? 1 : 0;
    d->append = bd::device_id.get(r) > 0 ? defs::getswitch(def.switches, 200) : -1;
    // Raw and pipe are formats in the definition but sources in the dialog; any other format
    // counts as the file tree.
    d->source = d->format == sw::raw || d->format == sw::fifo ? d->format : 0;
    if (d->source != 0 && def.include) std::snprintf(d->name, sizeof d->name, "%s", def.include->c_str());
    std::string text;
    if (defs::dmpgetidentifier(def.switches, text) == 1)
        std::snprintf(d->identifier, sizeof d->identifier, "%s", text.c_str());
    int dynamic = 0;
    d->compression = defs::dmpcomptype(def.switches, d->format, dynamic);
    d->dynamic = dynamic;
    if (defs::dmpgetencrypt(def.switches, d->format, text) == 1 && !text.empty()) {
        d->encryption = 1;
        // The first four characters are the kind word and are skipped whatever they say, so "DES
        // abc" gives the key abc and is written back as "AES abc". A text of four characters or
        // fewer turns encryption on with an empty key field.
        if (text.size() > kMarkerChars)
            std::snprintf(d->key, sizeof d->key, "%s", text.substr(kMarkerChars).c_str());
    }
}

}  // namespace

// Lists the definitions that can serve as a base, read through the name index. Each row's value is
// a definition number, which is what the record stores as its base.
MenuChoices base_definition_choices(int db, std::int32_t own_number) {
    MenuChoices m;
    defs::Search search(db, bd::kType, bd::kShortVersion, bd::kNameIndex, {}, false);
    // A failed search counts as no definitions, so the caller gets an empty list and treats it as
    // having no base.
    const int found = search.status() == db::ICC_OK ? search.count() : 0;
    std::array<std::uint8_t, bd::v2::kSize> rec{};
    std::vector<std::pair<std::string, std::int32_t>> rows;
    for (int i = 0; i < found && search.next(rec) == db::ICC_OK; ++i) {
        const std::int32_t number = bd::v2::number.get(rec.data());
        // Leaves out the definition being edited, which cannot be its own base, and those of kind
        // 0.
        if (number == own_number || bd::v2::kind.get(rec.data()) == 0) continue;
        rows.emplace_back(bd::v2::name.str(rec.data()), number);
    }
    // The rows keep pointers to the characters of these texts. Reserving the full size first keeps
    // the vector from moving its strings while it grows, which would leave earlier rows pointing
    // at freed memory. That is why the names are gathered in a first pass.
    m.texts.reserve(rows.size());
    for (const auto& [name, number] : rows) {
        m.texts.push_back(name);
        m.rows.push_back({0, m.texts.back().c_str(), nullptr, nullptr, 0, 1, number});
    }
    return m;
}

namespace {

// Builds an option row; a null callback is for choices that do not change which other fields are
// shown.
BarItemDesc choice(int message, int value, CallbackProc proc) { return {message, nullptr, nullptr, proc, 0, 0, value}; }

Label* caption(TypeDialog* d, int row, int message) {
    return kvlCreateLabel(d->frame, 1, message, 0, 0, 0, 300, row, 2, 0, 1, true);
}

// Takes the row count from the array type, so adding or removing a row needs no separate number to
// be changed.
template <std::size_t N>
Option* option(TypeDialog* d, int row, const std::array<BarItemDesc, N>& choices, std::int32_t* bound) {
    return kvlCreateOption(d->frame, 0, 0, 300, row, kFieldCol, 0, choices.data(), static_cast<int>(N), d, bound,
                           &d->changed, true);
}

Entry* entry(TypeDialog* d, int row, int width, std::size_t chars, char* bound) {
    return kvlCreateEntry(d->frame, 0, 0, 0, row, kFieldCol, width, static_cast<int>(chars), 3, kRefused, bound, bound,
                          &d->changed, true);
}

void build_base(TypeDialog* d) {
    const std::array kinds{choice(kKindTexts[0], 0, kvlbkuptypetypeverify),
                           choice(kKindTexts[1], 1, kvlbkuptypetypeverify),
                           choice(kKindTexts[2], 2, kvlbkuptypetypeverify)};
    (void)caption(d, 1, kKindLabel);
    d->kind_option = option(d, 1, kinds, &d->kind);
    const MenuChoices bases = base_definition_choices(d->editor->def.connection, d->editor->def.number());
    // Set while building, before the frame is realized, because the kind callback and show_base
    // both depend on it.
    d->has_base_choice = !bases.rows.empty();
    // With no candidates the base becomes -1 and the four base widgets stay null.
    if (!d->has_base_choice) {
        d->base = -1;
        return;
    }
    // The stored base may no longer be in the list. Then the first row is taken: with 12 stored
    // and only 3 and 7 listed, the base becomes 3, though the record changes only at OK.
    bool kept = false;
    for (const BarItemDesc& b : bases.rows) kept = kept || b.value == d->base;
    if (!kept) d->base = bases.rows.front().value;
    d->own_label = caption(d, 2, kOwnRunsLabel);
    d->own_option = option(d, 2, std::array{choice(kYes, 1, nullptr), choice(kNo, 0, nullptr)}, &d->own_runs);
    d->base_label = caption(d, 3, kBaseLabel);
    d->base_option = kvlCreateOption(d->frame, 0, 0, 300, 3, kFieldCol, 0, bases.rows.data(),
                                     static_cast<int>(bases.rows.size()), d, &d->base, &d->changed, true);
}

// Builds the lower half, called only for formats that carry data. Fields that can be hidden have
// their widgets kept in the record; the others are drawn once and forgotten.
void build_data(TypeDialog* d) {
    (void)caption(d, 5, kSourceLabel);
    (void)option(d, 5, std::array{choice(kTree, 0, sourceverify), choice(kRaw, sw::raw, sourceverify),
                                  choice(kFifo, sw::fifo, sourceverify)},
                 &d->source);
    d->name_label = caption(d, 6, kRawName);
    // The visible part is 65 - 24 - 3 = 38 columns wide, while the text may run to 1023
    // characters.
    d->name_entry = entry(d, 6, kCols - kFieldCol - 3, kNameChars, d->name);
    (void)caption(d, 7, kAppendLabel);
    (void)option(d, 7, std::array{choice(kNo, 0, nullptr), choice(kYes, 1, nullptr)}, &d->append);
    (void)caption(d, 8, kIdentifierLabel);
    (void)entry(d, 8, static_cast<int>(kIdentifierChars), kIdentifierChars, d->identifier);
    (void)caption(d, 9, kCompressionLabel);
    (void)option(d, 9,
                 std::array{choice(kNone, sw::compress_none, compressverify),
                            choice(kLow, sw::compress_attr_low, compressverify),
                            choice(kMedium, sw::compress_attr_medium, compressverify),
                            choice(kHigh, sw::compress_attr_high, compressverify)},
                 &d->compression);
    d->dynamic_label = caption(d, 10, kDynamicLabel);
    d->dynamic_option =
        option(d, 10, std::array{choice(kNo, 0, compressverify), choice(kYes, 1, compressverify)}, &d->dynamic);
    d->encryption_label = caption(d, 11, kEncryptionLabel);
    d->encryption_option = option(
        d, 11, std::array{choice(kNone, 0, encryptverify), choice(kAes, 1, encryptverify)},
        &d->encryption);
    d->key_label = caption(d, 12, kKeyLabel);
    d->key_entry = entry(d, 12, static_cast<int>(kKeyChars), kKeyChars, d->key);
    d->key_entry->mask = kMask;  // a key is never shown
}

}  // namespace

void kvlbkuptype(Widget* parent, void* client, void*) {
    auto* d = new TypeDialog;
    d->editor = static_cast<DumpEditor*>(client);
    // Comes before the frame because the format decides its height, and before the fields because
    // they start from these values.
    kvlbkuptypeinit(d);
    const bool data = carries_data(d->format);
    d->frame = kvlCreateFrame(kTitle, data ? kTallRows : kShortRows, kCols, kTop, kLeft, 2);
    if (!d->frame) {
        delete d;
        return;
    }
    build_base(d);
    if (data) build_data(d);
    const BarItemDesc items[] = {{kOk, nullptr, d, kvlbkuptypeOk, 1, 0, 0},
                                 {kCancel, nullptr, d, kvlbkuptypeKillScreen, 0, 0, 0},
                                 {kHelp, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(kHelpTopic)),
                                  hlphelp, 0, 0, 0}};
    (void)kvlCreateBar(d->frame, items, 3);
    (void)kvlRealizeWidget(d->frame);
    // Run once the frame is realized, to bring the dependent fields in line with the loaded
    // values; later the option callbacks do this. In the short dialog the last two return at once,
    // as their widgets are null.
    show_base(d);
    show_source_name(d);
    show_compression(d);
    (void)parent;
}

}  // namespace qor::ui
