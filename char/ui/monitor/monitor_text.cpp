/*
 * Turns message numbers, job states and raw run figures into what the job list and the status
 * screens show. One table serves both state lookups, which return message numbers for the caller
 * to pass on, for example to screen_text. The figure functions build plain strings, and
 * throughput_text relies on size_with_unit for its unit. Nothing is kept between calls; only the
 * message catalogue is read from outside.
 */
#include "char/ui/monitor/monitor_text.h"

#include <algorithm>
#include <cmath>

#include "char/widgets/widgets.h"
#include "common/catalog.h"
#include "common/numbers.h"
#include "common/runstats.h"

namespace qor::ui {

std::string screen_text(int number) {
    // Checked before the lookup, so a missing catalogue or number gives an empty string.
    const MsgCatalog* c = kvlmessages;
    if (!c || !c->has_messages || number < 0 || number >= c->count || c->is_deleted(number)) return {};
    return widget_text(number, nullptr, nullptr);
}

namespace {

// Each state's message in the list and on the screens.
struct StateTexts {
    std::int32_t state;
    int list, screen;
};
constexpr StateTexts kStateTexts[] = {
    {0, 278, 278},     {1, 696, 279},     {2, 697, 280},     {3, 697, 280},     {4, 698, 281},
    {5, 698, 281},     {6, 698, 281},     {10, 695, 282},    {11, 695, 282},    {kStateCompleted, 283, 283},
    {kStateWithErrors, 1117, 1117},       {kStateFailed, 1053, 1053},           {kStateCancelled, 1119, 1119},
    {kStateQueued, 769, 769},             {kStateQueuedLater, 770, 770},        {kStateWaiting, 82, 82},
};
constexpr int kNoStateText = 554;

const StateTexts* texts_of(std::int32_t state) {
    for (const auto& t : kStateTexts)
        if (t.state == state) return &t;
    return nullptr;
}

}  // namespace

int list_state_message(std::int32_t state) noexcept {
    const StateTexts* t = texts_of(state);
    return t ? t->list : kNoStateText;
}

int screen_state_message(std::int32_t state, bool restore) noexcept {
    // The backup screen leaves its label as it is for a waiting job.
    const StateTexts* t = texts_of(state);
    // An unknown state also gives -1 here, whereas the list shows message 554 for it.
    return t && (restore || state != kStateWaiting) ? t->screen : -1;
}

std::string size_with_unit(double bytes) {
    std::string text = stats::formatdigit(dtoa(bytes));
    const auto commas = std::count(text.begin(), text.end(), ',');
    // Cuts at the second comma: 1,234,567,890 has three commas and becomes 1,234 with MB.
    if (commas >= 2) text.resize(text.find(',', text.find(',') + 1));
    static const char* const units[] = {" Byte", " Byte", " KB", " MB", " GB", " TB"};
    return text + (commas < 6 ? units[commas] : " Byte");
}

std::string clock_text(std::int32_t t) {
    // 3723 seconds give 1 hour, 62 - 60 = 2 minutes and 3 seconds.
    const std::int32_t hours = t / 3600, minutes = t / 60 - 60 * hours, seconds = t - 3600 * hours - 60 * minutes;
    auto part = [](std::int32_t v) { return (v >= 0 && v < 10 ? "0" : "") + std::to_string(v); };
    return part(hours) + ":" + part(minutes) + ":" + part(seconds);
}

std::string compression_text(double packed, double read) {
    if (packed < 1 || read < 1) return "0 %";
    // Counted in tenths of a per cent, so the point goes before the last digit: 1 of 4 gives 250,
    // then 25.0.
    std::string digits = dtoa(std::floor(packed / read * 1000));
    digits.insert(digits.size() - 1, ".");
    return digits + " %";
}

std::string throughput_text(double read, std::int32_t elapsed, std::int32_t dead) {
    // Time that is all waiting gives 0 and avoids a division by zero.
    const double per_minute = elapsed > dead ? read / (elapsed - dead) * 60 : 0;
    return size_with_unit(per_minute) + "/min";
}

}  // namespace qor::ui
