/*
 * Edits eight stored integers through a popup of text entries and choices. kvlofoption turns the
 * values into an OutputOptionForm, builds widgets over a heap-held OptionPopup and leaves the rest
 * to callbacks. Choices are bound straight to the form's integers, while entries work on char
 * buffers that ofoptOk copies into the form before ofopt_take checks it. The caller's array
 * changes in one assignment after the checks pass; a refusal leaves the popup open. For buffer,
 * block, size and density a stored 0 shows as the type's default and a default goes back as 0, so
 * both directions must share defaults_of.
 */
#include "char/ui/shared/ofoption.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "char/ui/shared/dialogs.h"
#include "common/catalog.h"
#include "db/records_fields.h"

namespace qor::ui {

namespace {

namespace dev = db::rec::device;

constexpr int kTitle = 117, kBufferLabel = 145, kBlockLabel = 146, kSizeLabel = 154, kUnitLabel = 294,
              kBaseUnit = 295, kDensityLabel = 291, kDensityUnit = 488, kPartitionedLabel = 292,
              kPartitionLabel = 293, kFirstPosition = 481, kSecondPosition = 482, kThirdPosition = 483;
constexpr int kYes = 34, kNo = 35, kThirdChoice = 1063, kAskChoice = 484, kCopyChoice = 486, kConfirmFirst = 572;
constexpr int kDestinationHelp = 11, kDeviceHelp = 73;
// Message numbers that ofopt_take returns and ofoptOk shows; 0 is kept for success, so none of
// them may be 0.
constexpr int kEmptyField = 487, kBufferBelowBlock = 302, kPartitionBelowBuffer = 303;
// The size entry's 9 digits fill columns 22 to 30, which leaves a gap before the unit at 33.
constexpr int kCols = 56, kTop = 3, kLeft = 12, kFieldCol = 22, kUnitCol = 33;
constexpr std::int32_t kPartitionDefault = 32768000, kDensityDefault = 1600;
// Must spell the same number as kPartitionDefault: ofoptPartRU puts this text in the entry,
// kvlinitofopt formats the integer.
constexpr const char* kPartitionDefaultText = "32768000";

// The popup's own defaults, which differ from the device record's for the
// tape block of qic and dlt drives.
struct TypeDefaults {
    // The size is in the base unit, since kvlinitofopt shows it with base_unit 1.
    std::int32_t buffer, block, size;
    int unit;  // the type's unit message, 0 none
};
TypeDefaults defaults_of(std::int32_t type) {
    switch (type) {
    case dev::k8mm: return {32768, 32768, 2100, 296};
    case dev::kDds: return {32768, 32768, 40000, 297};
    case dev::kReel: return {32768, 32768, 41, 298};
    case dev::kFloppy: return {10240, 512, 1, 299};
    default: return {32768, 512, 150, 0};
    }
}

std::int32_t or_default(std::int32_t value, std::int32_t fallback) { return value < 1 ? fallback : value; }

// A value as stored: 0 for the default or a value below 1.
std::int32_t unless_default(std::int32_t value, std::int32_t fallback) {
    // Inverse of or_default: a stored 0 is shown as 32768, say, and comes back as 0. A default
    // typed by hand is stored as 0 too, so it follows the table if that changes.
    return value < 1 || value == fallback ? 0 : value;
}

// Text without leading digits gives 0. The longest entry takes 9 digits, and 999999999 still fits
// 32 bits.
std::int32_t number(const std::string& text) { return static_cast<std::int32_t>(std::atol(text.c_str())); }

// Client of the popup's callbacks and home of the memory its widgets are bound to, so it must stay
// at one address until the frame is gone.
struct OptionPopup {
    OutputOptionValues* values = nullptr;
    std::int32_t type = 0;
    int form_kind = kDestinationForm;
    OutputOptionForm form;
    // Each buffer is one longer than its entry's digit limit (5 or 9), for the terminating null.
    char buffer[6] = {}, block[6] = {}, size[10] = {}, partition[10] = {}, density[6] = {};
    char changed = 0;
    Frame* frame = nullptr;
    // This label and its entry stay null for a floppy, which gets no partition fields.
    Label* partition_label = nullptr;
    Entry* partition_entry = nullptr;
    // Null in the device form, which has no position choices.
    Option* first_position = nullptr;
};

OptionPopup* popup_of(void* client) { return static_cast<OptionPopup*>(client); }

// The frame goes first because its widgets still point into *p; callers must not touch p
// afterwards.
void close_popup(OptionPopup* p) {
    (void)kvlDestroyWidget(p->frame);
    delete p;
}

void ofoptCancel(Widget*, void* client, void*) { close_popup(popup_of(client)); }

void ofoptOk(Widget* w, void* client, void*) {
    OptionPopup* p = popup_of(client);
    OutputOptionForm& f = p->form;
    f.buffer = p->buffer;
    f.block = p->block;
    f.size = p->size;
    f.partition = p->partition;
    f.density = p->density;
    // On a refusal the typed texts and choices stay as they are, so the user can correct them and
    // press OK again.
    if (const int refused = ofopt_take(p->type, f, *p->values); refused != 0) {
        msgshowerror(w, kvlmessages, refused, msgargs);
        return;
    }
    close_popup(p);
}

// Runs for Yes and No alike and reads the answer from form.partitioned, so the option must have
// stored the new choice before calling. A size typed earlier is replaced by the default.
void ofoptPartRU(Widget*, void* client, void*) {
    OptionPopup* p = popup_of(client);
    // The Yes/No option is created before this entry, so the pointer is null until build_fields
    // assigns it.
    if (!p->partition_entry) return;
    kvlChangeEntry(p->partition_entry, kPartitionDefaultText);
    dialog_show(p->frame, p->partition_label, p->form.partitioned == 1);
    dialog_show(p->frame, p->partition_entry, p->form.partitioned == 1);
}

void ofoptionTapeposVerifyCB(Widget*, void* client, void*) {
    OptionPopup* p = popup_of(client);
    p->form.positions[0] = 0;
    kvlChangeOption(p->first_position, 0);
}

void ofoptionTapeposVerify(Widget* w, void* client, void* call) {
    // 1 is the No row of the first position; going to 0 needs no confirmation.
    if (static_cast<OptionChoiceData*>(call)->value != 1) return;
    msgshowwarning(w, kvlmessages, kConfirmFirst, msgargs, nullptr, ofoptionTapeposVerifyCB, nullptr, client);
}

// The buffer behind bound must hold chars + 1 bytes; a longer text is cut to chars digits.
Entry* digits(OptionPopup* p, int row, int col, int label, int chars, char* bound, const std::string& text,
              Label** caption = nullptr) {
    std::snprintf(bound, static_cast<std::size_t>(chars) + 1, "%s", text.c_str());
    Label* l = dialog_caption(p->frame, row, 2, label);
    // Handed out so that the partition label can be hidden together with its entry.
    if (caption) *caption = l;
    return kvlCreateEntry(p->frame, 0, 0, 0, row, col, chars, chars, 0, nullptr, bound, bound, &p->changed, true);
}

template <std::size_t N>
Option* choice(OptionPopup* p, int row, int col, const BarItemDesc (&rows)[N], std::int32_t* bound) {
    // p becomes the client of the rows' callbacks, which cast it back with popup_of.
    return kvlCreateOption(p->frame, 0, 0, 300, row, col, 0, rows, static_cast<int>(N), p, bound, &p->changed, true);
}

// Leaves row on the next free line, as build_fields goes on counting from it.
void size_fields(OptionPopup* p, int& row) {
    const TypeDefaults t = defaults_of(p->type);
    (void)digits(p, row, kFieldCol, kSizeLabel, 9, p->size, p->form.size);
    if (p->type == dev::kQic) {
        (void)dialog_caption(p->frame, row, kUnitCol, kBaseUnit);
    } else {
        Label* caption = dialog_caption(p->frame, row, kUnitCol, kUnitLabel);
        // The caption's length depends on the message text, so the option starts one blank after
        // it: 4 letters give column 33 + 4 + 1 = 38.
        const int col = kUnitCol + static_cast<int>(caption->text.size()) + 1;
        const BarItemDesc both[] = {choice_row(kBaseUnit, 1), choice_row(t.unit, 0)};
        // With a single row base_unit keeps its initial 1, and ofopt_take then does no conversion.
        const BarItemDesc base[] = {choice_row(kBaseUnit, 1)};
        if (t.unit != 0) (void)choice(p, row, col, both, &p->form.base_unit);
        else (void)choice(p, row, col, base, &p->form.base_unit);
    }
    ++row;
}

void build_fields(OptionPopup* p) {
    int row = 1;
    (void)digits(p, row++, kFieldCol, kBufferLabel, 5, p->buffer, p->form.buffer);
    // Filled even when no block entry follows: ofoptOk copies this buffer back regardless, and an
    // empty one would be refused with kEmptyField. Density and partition below are filled ahead of
    // their conditions for the same reason.
    std::snprintf(p->block, sizeof p->block, "%s", p->form.block.c_str());
    if (p->form_kind == kDeviceForm && p->type != dev::kQic)
        (void)digits(p, row++, kFieldCol, kBlockLabel, 5, p->block, p->form.block);
    size_fields(p, row);
    std::snprintf(p->density, sizeof p->density, "%s", p->form.density.c_str());
    if (p->type == dev::kReel) {
        (void)digits(p, row, kFieldCol, kDensityLabel, 5, p->density, p->form.density);
        (void)dialog_caption(p->frame, row++, kFieldCol + 6, kDensityUnit);
    }
    std::snprintf(p->partition, sizeof p->partition, "%s", p->form.partition.c_str());
    if (p->type != dev::kFloppy) {
        // Both rows carry the callback, so the partition size is shown or hidden whichever way the
        // choice goes.
        const BarItemDesc yes_no[] = {choice_row(kYes, 1, ofoptPartRU), choice_row(kNo, 0, ofoptPartRU)};
        (void)dialog_caption(p->frame, row, 2, kPartitionedLabel);
        (void)choice(p, row++, kFieldCol, yes_no, &p->form.partitioned);
        p->partition_entry =
            digits(p, row++, kFieldCol, kPartitionLabel, 9, p->partition, p->form.partition, &p->partition_label);
    }
    if (p->form_kind != kDestinationForm) return;
    // Here No is 1 and Yes is 0, the reverse of the second position's rows.
    const BarItemDesc first[] = {choice_row(kNo, 1, ofoptionTapeposVerify), choice_row(kYes, 0, ofoptionTapeposVerify)};
    const BarItemDesc second[] = {choice_row(kNo, 0), choice_row(kYes, 1), choice_row(kThirdChoice, 2)};
    const BarItemDesc third[] = {choice_row(kAskChoice, -1), choice_row(kCopyChoice, 93)};
    (void)dialog_caption(p->frame, row, 2, kFirstPosition);
    p->first_position = choice(p, row++, kFieldCol, first, &p->form.positions[0]);
    (void)dialog_caption(p->frame, row, 2, kSecondPosition);
    (void)choice(p, row++, kFieldCol, second, &p->form.positions[1]);
    (void)dialog_caption(p->frame, row, 2, kThirdPosition);
    (void)choice(p, row, kFieldCol, third, &p->form.positions[2]);
}

int frame_rows(std::int32_t type, int form_kind) {
    // Follows the field rows: a reel's density row needs more room than the 15, and a floppy lacks
    // the two partition rows, 15 - 2 = 13. The first test relies on the numeric order of the types
    // from kQic to kDds.
    const int rows = type >= dev::kQic && type <= dev::kDds ? 15 : type == dev::kFloppy ? 13 : 17;
    return form_kind == kDeviceForm ? rows - 4 : rows;
}

}  // namespace

OutputOptionForm kvlinitofopt(std::int32_t type, const OutputOptionValues& v) {
    const TypeDefaults t = defaults_of(type);
    OutputOptionForm f;
    f.buffer = std::to_string(or_default(v[0], t.buffer));
    f.block = std::to_string(or_default(v[1], t.block));
    f.size = std::to_string(or_default(v[2], t.size));
    f.partition = std::to_string(or_default(v[3], kPartitionDefault));
    f.density = std::to_string(or_default(v[4], kDensityDefault));
    // One value holds both answer and size: v[3] = 0 gives No, with 32768000 waiting in the hidden
    // entry.
    f.partitioned = v[3] > 0 ? 1 : 0;
    f.base_unit = 1;
    // Copied without a default, because 0 and -1 are real choices here.
    f.positions = {v[5], v[6], v[7]};
    return f;
}

namespace {

// The conversion before the general floor of 1; large sizes are held at the
// largest value a record word takes instead of overflowing.
std::int32_t converted_size(std::int32_t type, std::int32_t size, std::int32_t buffer) {
    // Types without a case, qic among them, keep the size unchanged.
    double base = size;
    switch (type) {
    // Multiplied in 64 bits, since 200000000 * 20 would overflow 32.
    case dev::kDds: base = static_cast<double>(static_cast<std::int64_t>(size) * 20); break;
    // The fraction is cut at the end: 1 gives 17.5 and so 17.
    case dev::k8mm: base = static_cast<float>(size) * 17.5F; break;
    case dev::kFloppy: base = std::max(1.0F, static_cast<float>(size) * 1000.0F / 1000000.0F); break;
    case dev::kReel:
        // A size of 2400 with buffer 32768 gives 40.9992, so 40; doubling the buffer gives 81.
        base = std::max(1.0F, static_cast<float>(size) * 17083.0F * static_cast<float>(buffer) / 32768.0F / 1000000.0F);
        break;
    default: break;
    }
    constexpr double kLargest = std::numeric_limits<std::int32_t>::max();
    // Compared before the cast, as casting a double beyond the integer's range is undefined.
    return base >= kLargest ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(base);
}

}  // namespace

std::int32_t tape_size_in_base_unit(std::int32_t type, std::int32_t size, std::int32_t buffer) {
    // A size of 0 converts to 0 for 8mm and dds, which this floor lifts to 1.
    return std::max<std::int32_t>(1, converted_size(type, size, buffer));
}

int ofopt_take(std::int32_t type, OutputOptionForm& f, OutputOptionValues& values) {
    // Fields the popup does not show are tested as well.
    for (const std::string* text : {&f.buffer, &f.block, &f.size, &f.partition, &f.density})
        if (text->empty()) return kEmptyField;
    const std::int32_t buffer = number(f.buffer), block = number(f.block), partition = number(f.partition);
    // Compares the typed numbers, not the defaults they may stand for: buffer 0 with block 32768
    // is refused. The block counts even in the destination form, where it is not shown.
    if (type != dev::kQic && buffer < block) return kBufferBelowBlock;
    // A partition as large as the buffer passes; with No chosen the size is not looked at.
    if (type != dev::kFloppy && f.partitioned == 1 && partition < buffer) return kPartitionBelowBuffer;
    const TypeDefaults t = defaults_of(type);
    OutputOptionValues v = values;
    v[0] = unless_default(buffer, t.buffer);
    v[1] = unless_default(block, t.block);
    std::int32_t size = number(f.size);
    if (f.base_unit == 0) {
        // Takes the typed buffer, not v[0], which is 0 for a default and would shrink a reel's
        // size to 1.
        size = converted_size(type, size, buffer);
        // A 0 typed in the type's unit is thus stored as 1, while a 0 in the base unit is stored
        // as 0, the default.
        if (size < 1) {
            size = 1;
            f.base_unit = 1;
        }
    }
    // Compared after conversion: 120 in the 8mm unit becomes 2100, the default, and is stored as
    // 0.
    v[2] = unless_default(size, t.size);
    // Not passed through unless_default, because 0 means unpartitioned here: the default 32768000
    // is stored as itself.
    v[3] = f.partitioned == 1 && partition > 0 ? partition : 0;
    v[4] = unless_default(number(f.density), kDensityDefault);
    // The device screen's form does not edit the positions: they go back as
    // they came.
    for (std::size_t i = 0; i < f.positions.size(); ++i) v[5 + i] = f.positions[i];
    values = v;
    return 0;
}

void kvlofoption(Widget* parent, OutputOptionValues& values, int, std::int32_t type, int form_kind) {
    auto* p = new OptionPopup;
    p->values = &values;
    p->type = type;
    p->form_kind = form_kind;
    p->form = kvlinitofopt(type, values);
    p->frame = kvlCreateFrame(kTitle, frame_rows(type, form_kind), kCols, kTop, kLeft, 2);
    // Without a frame the popup quietly does not open, and the values stay untouched.
    if (!p->frame) {
        delete p;
        return;
    }
    build_fields(p);
    (void)dialog_buttons(p->frame, p, ofoptOk, ofoptCancel,
                         form_kind == kDestinationForm ? kDestinationHelp : kDeviceHelp);
    (void)kvlRealizeWidget(p->frame);
    // Sets the first visibility from the stored partition; ofoptPartRU takes over once a choice is
    // made.
    dialog_show(p->frame, p->partition_label, p->form.partitioned == 1);
    dialog_show(p->frame, p->partition_entry, p->form.partitioned == 1);
    (void)parent;
}

}  // namespace qor::ui
