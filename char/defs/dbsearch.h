// The definition store searches through the client library's search helpers.
#pragma once

#include "db/records_search.h"

namespace qor::defs {
using db::first_record;
using db::key_of;
using db::Search;
}  // namespace qor::defs
