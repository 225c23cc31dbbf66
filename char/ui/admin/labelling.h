// Labelling new volumes of a pool: the screen writes the new volume record,
// starts the labeller (qorscratch), follows its run state in the labeller's
// main segment, answers the labeller's question itself where the database
// decides and hands it to the operator otherwise, and removes the record
// again when the labelling does not succeed.  It labels one volume for the
// volume dialog, or every marked slot of a changer for the inventory.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "char/widgets/widgets.h"
#include "db/records_fields.h"

namespace qor::ui {

// The slots an inventory batch has room for (the largest changer model).
inline constexpr int kLabelSlots = 116;

// What the opener hands the screen; the screen keeps it until it closes.
struct LabelBatch {
    std::int32_t pool_id = -1;
    std::array<std::uint8_t, db::rec::vol::kSize> volume{};  // the new volume's record image
    std::string capacity = "0", uses = "0", max_uses = "1", slot = "0";  // as typed (megabytes, counts, slot)
    std::int32_t device_id = -1;
    Widget* name_entry = nullptr;  // the opener's name entry: the parent of the no-contact box
    // Edit mode: runs after a volume is labelled, with the pool's next free
    // name and the next slot (0 when the volume had none).
    std::function<void(const std::string& next_name, int next_slot)> labelled;
    // Inventory mode: the slots to label (non-zero) and their bar codes.
    bool inventory = false;
    std::array<std::uint8_t, kLabelSlots> marked{};
    std::array<std::string, kLabelSlots> bar_codes;
    // Runs when the screen closes (the inventory refreshes its caller).
    std::function<void()> closed;
};

struct Labelling;

// Builds the screen: 0, or the database status (after its box).  For one
// volume on a changer labelling starts at once; otherwise at OK (or at the
// opener's kvlvollabelok).
int kvlvollabel(Widget* parent, std::shared_ptr<LabelBatch> batch, Labelling** out = nullptr);
// Starts labelling the next volume.
void kvlvollabelok(Widget* w, void* context, void* = nullptr);

// Sends SIGTERM to a child and, when `flags` has one of its low four bits
// set, waits at most `seconds` for it: 0 ended and reaped, 1 the signal was
// not sent (errno), 2 not reaped in time or no child left, 3 a pid below 2
// (errno ECHILD).  Without wait flags 0 after the signal.
int kvltermproc(pid_t pid, int flags, int seconds);

// What the labeller's main segment says about the mounted volume, and the
// screen's decision on its question.
struct MountedLabel {
    std::int32_t carries_label = 0;  // non-zero: the volume holds a label of this system
    std::int32_t header_word = 0;    // the label's record version
    std::string pool, volume;
};
enum class LabelDecision { go_on, ask_operator, fail_known, fail_pool_unreadable };
// The decision for the new volume `new_name` of pool `pool_id`, looking the
// mounted label's pool and volume up through `db` (`icc` gets the status
// of a failed read of the caller's pool).
[[nodiscard]] LabelDecision decide_label_question(int db, const MountedLabel& m, const std::string& new_name,
                                                  std::int32_t pool_id, int& icc);

}  // namespace qor::ui
