// The JSON form of the messages, as the peers write and read it.
//
// Writing gives one compact line: keys in field order, byte strings as
// padded standard Base64 (absent ones as null), names escaped so the text is
// safe to embed in HTML, and a final line feed:
//
//   {"PeerIP":7,"Network":"CjMyAA==","NetworkState":{"Peers":[null,...]}}\n
//
// Reading takes a registration body: the first JSON value in it, which must
// be an object (or null); keys match the field names exactly or ignoring
// letter case, and unknown keys are skipped.
#pragma once

#include <string>
#include <string_view>

#include "m/messages.h"
#include "platform/base/error.h"

namespace m {

// Append the JSON text of the message, final line feed included, to out.
void AppendJSON(std::string& out, const NetworkState& state);
void AppendJSON(std::string& out, const PeerInitResp& resp);

// The JSON text of the message, final line feed included.
std::string ToJSON(const NetworkState& state);
std::string ToJSON(const PeerInitResp& resp);

// Reads a registration body. Only the first JSON value counts; what follows
// it is never looked at. The errors:
//   "EOF"                 the body is empty or blank;
//   "unexpected EOF"      the body ends inside the value;
//   "invalid character 'x' looking for beginning of value" and the like for
//                         malformed JSON (checked before any field is read);
//   "json: cannot unmarshal number into PeerInitArgs.EncPubKey of type bytes"
//                         and the like for a value of the wrong kind;
//   "illegal base64 data at input byte N" for a key that is not Base64.
// Errors of the last two kinds do not stop the reading; the first of them in
// text order is returned once the whole object was read.
base::Result<PeerInitArgs> ReadPeerInitArgs(std::string_view body);

}  // namespace m
