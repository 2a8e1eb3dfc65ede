// Cleaning and checking of networks and peers before they are written.
// Sanitize changes the record in place; Validate gives the first rule that
// fails as one of the error values below, compared by identity.
#pragma once

#include "hub/store/records.h"

namespace hub::store {

extern const base::Error ErrInvalidIP;        // "invalid IP"
extern const base::Error ErrNonPrivateIP;     // "non-private IP"
extern const base::Error ErrInvalidPort;      // "invalid port"
extern const base::Error ErrInvalidNetName;   // "invalid network name"
extern const base::Error ErrInvalidPeerName;  // "invalid peer name"

// Trims Unicode white space around Name; the address bytes stay as given.
void SanitizeNetwork(Network& n);
// Name: 1 to 16 of a-z and 0-9. Network: 4 bytes, last byte 0, first byte
// not 0, inside 10/8, 172.16/12 or 192.168/16.
base::Result<void> ValidateNetwork(const Network& n);

// Trims Unicode white space around Name and turns port 0 into 456.
void SanitizePeer(Peer& p);
// PublicIP: 0, 4 or 16 bytes. Port: not 0. Name: any number of a-z, 0-9,
// "." and "-".
base::Result<void> ValidatePeer(const Peer& p);

}  // namespace hub::store
