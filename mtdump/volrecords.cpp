/*
 * Stands in for the volume records with fixed answers: closed, and -1.
 */
#include "mtdump/volrecords.h"

namespace qor::volrec {

bool database_open() noexcept { return false; }

std::int32_t volume_expiry(std::string_view, std::string_view) { return -1; }

}  // namespace qor::volrec
