// The records as the page templates see them, under the same field names.
#pragma once

#include "hub/store/records.h"
#include "platform/tmpl/value.h"

namespace hub {

tmpl::Value pageValue(const hub::store::Session& s);
tmpl::Value pageValue(const hub::store::Network& n);
tmpl::Value pageValue(const hub::store::Peer& p);

}  // namespace hub
