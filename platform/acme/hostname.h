// The canonical form of a host name.
//
// The configured host name and the server name of every TLS handshake are
// brought to the same form before they are compared: international names
// are converted to their ASCII form (IDNA 2008 with Unicode normalisation,
// non-transitional), letters are lower-cased and one trailing dot is
// dropped. What remains must be labels of a-z, 0-9 and "-", each 1 to 63
// characters long, 253 characters in all.
//
//   NormalizeHost("Bücher.Example.")  // "xn--bcher-kva.example"
//   NormalizeHost("a..b")             // error
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace acme {

base::Result<std::string> NormalizeHost(std::string_view name);

}  // namespace acme
