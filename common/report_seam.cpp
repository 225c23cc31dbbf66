/*
 * Thin forwarders into the kvlout routines; report_message takes no arguments, so callers fill
 * msgargs first, and report_system_error needs errno still intact.
 */
#include "common/report_seam.h"

#include "common/catalog.h"
#include "common/kvlout.h"

void report_system_error(unsigned flags, int location, const char* text) noexcept {
    kvlout(2, static_cast<int>(flags), location, 1, 1, text);
}

void report_message(unsigned flags, int location, int newlines, int number) noexcept {
    kvlout(1, static_cast<int>(flags), location, newlines, number, msgargs);
}

void report_log_line(std::string_view text, int newlines) noexcept { qor::kvl_log_line(text, newlines); }
