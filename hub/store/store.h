// Everything of the store's record layer: the records, their statements,
// and their cleaning and checking.
#pragma once

#include "hub/store/checks.h"
#include "hub/store/queries.h"
#include "hub/store/records.h"
#include "hub/store/rows.h"
#include "platform/base/fs.h"

namespace hub::store {

// The schema migrations, compiled in: one directory "migrations".
extern const base::EmbeddedTree migrations;

}  // namespace hub::store
