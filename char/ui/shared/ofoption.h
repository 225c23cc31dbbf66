// The output options popup: the size settings of a tape or floppy device
// (program buffer size, tape block size, tape size in the base unit or the
// type's own, partitioning and, for reel tapes, the density), and in the
// output destination's form three tape-position choices.  It works on the
// caller's eight output option values, where 0 stands for the type's
// default, and replaces them only at OK.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct Widget;

namespace qor::ui {

// {buffer, block, tape size, partition size, density, three tape-position
// choices}.
using OutputOptionValues = std::array<std::int32_t, 8>;

// The popup's forms: 1 the output destination's, 2 the device screen's.
inline constexpr int kDestinationForm = 1, kDeviceForm = 2;

// What the popup's fields hold while it is open.
struct OutputOptionForm {
    std::string buffer, block, size, partition, density;
    std::int32_t partitioned = 0;
    std::int32_t base_unit = 1;  // 1 the tape size is in the base unit, 0 in the type's unit
    std::array<std::int32_t, 3> positions{};
};

// The fields of a record: every value below 1 replaced by its default.
[[nodiscard]] OutputOptionForm kvlinitofopt(std::int32_t device_type, const OutputOptionValues& values);

// A tape size in the device type's own unit in the base unit (single
// precision, truncated; never below 1).
[[nodiscard]] std::int32_t tape_size_in_base_unit(std::int32_t device_type, std::int32_t size, std::int32_t buffer);

// OK's checks and the values it writes: 0 with `values` replaced, or the
// message of the first failed check (487, 302, 303) with `values` as they
// were.  A size that converts below 1 turns the form's unit back to the
// base unit.
[[nodiscard]] int ofopt_take(std::int32_t device_type, OutputOptionForm& form, OutputOptionValues& values);

// Opens the popup on the caller's values, which must outlive it.
void kvlofoption(Widget* parent, OutputOptionValues& values, int db, std::int32_t device_type, int form_kind);

}  // namespace qor::ui
