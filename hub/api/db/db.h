// Everything of the store's record layer: the records, their statements,
// and their cleaning and checking.
#pragma once

#include "hub/api/db/generated.h"
#include "hub/api/db/records.h"
#include "hub/api/db/sanitize-validate.h"
#include "hub/api/db/written.h"
