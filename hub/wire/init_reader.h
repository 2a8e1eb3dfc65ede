// Reading a registration body, as the peers write it: the first JSON value
// in it, which must be an object (or null); keys match the field names
// exactly or ignoring letter case, and unknown keys are skipped. Its error
// texts are the contract with the peers, down to the offending character
// (syntax_error.h finds it).
#pragma once

#include <string_view>

#include "hub/wire/messages.h"
#include "platform/base/error.h"

namespace hub::wire {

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
// Each error carries one of the causes below, and a field's error its name
// as a base::FieldAtFault detail ("EncPubKey", "PubSignKey").
base::Result<PeerInitArgs> ReadPeerInitArgs(std::string_view body);

// "malformed JSON": the body is blank, cut off, too deep or not JSON.
extern const base::Error ErrMalformedJSON;
// "wrong JSON kind": the body or a field's value is not of the kind read.
extern const base::Error ErrWrongKind;
// "not Base64": a key that does not decode.
extern const base::Error ErrNotBase64;

}  // namespace hub::wire
