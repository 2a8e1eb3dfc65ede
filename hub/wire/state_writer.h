// The JSON text of the messages, as the peers read it: one compact line,
// keys in field order, byte strings as padded standard Base64 (absent ones
// as null), names escaped so the text is safe to embed in HTML, and a final
// line feed:
//
//   {"PeerIP":7,"Network":"CjMyAA==","NetworkState":{"Peers":[null,...]}}\n
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hub/wire/messages.h"
#include "platform/base/error.h"

namespace hub::wire {

// The fields of a Peer message as the writer reads them, seen in place (a
// Peer, or a stored record with the same fields), for as long as the write.
struct PeerRef {
  uint8_t PeerIP = 0;
  int64_t Version = 0;
  std::string_view Name;
  const Bytes& PublicIP;
  uint16_t Port = 0;
  bool Relay = false;
  const Bytes& PubKey;
  const Bytes& PubSignKey;
};

// The PeerRef of a Peer, or of anything with the same fields (a stored peer).
template <typename P>
PeerRef RefOf(const P& p) {
  return {.PeerIP = p.PeerIP,
          .Version = p.Version,
          .Name = p.Name,
          .PublicIP = p.PublicIP,
          .Port = p.Port,
          .Relay = p.Relay,
          .PubKey = p.PubKey,
          .PubSignKey = p.PubSignKey};
}

// Writes the JSON text of a NetworkState, or of a PeerInitResp around one,
// from peers given one at a time in ascending slot order, so that the
// peers of a listing go into the text as they are read, with no message
// in between. The text is the one AppendJSON writes for the same message.
//
//   std::string text;
//   wire::StateWriter state(text);
//   state.Put(peer.PeerIP, ref);  // each filled slot, ascending
//   state.Finish();               // text ends with "]}\n"
class StateWriter {
 public:
  // Appends to out the start of a NetworkState.
  explicit StateWriter(std::string& out);
  // Appends to out the start of a PeerInitResp with these fields.
  StateWriter(std::string& out, uint8_t peerIP, const Bytes& network);
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Writes peer into slot, after nulls for the empty slots before it. False,
  // writing nothing, if that slot is not after the last one written or the
  // text is finished.
  bool Put(size_t slot, const PeerRef& peer);
  // Writes nulls for the remaining slots and ends the text with its final
  // line feed. Later calls do nothing.
  void Finish();

 private:
  std::string& out_;
  size_t next_ = 0;  // the first slot not yet written
  bool resp_ = false;
  bool grown_ = false;  // room was made for a full state
  bool finished_ = false;
};

// Append the JSON text of the message, final line feed included, to out.
void AppendJSON(std::string& out, const NetworkState& state);
void AppendJSON(std::string& out, const PeerInitResp& resp);
// Appends the text of a PeerInitResp around state, the text of its
// NetworkState as StateWriter wrote it (final line feed included): the text
// AppendJSON writes for that message, without writing the peers again.
void AppendInitResp(std::string& out, uint8_t peerIP, const Bytes& network, std::string_view state);

}  // namespace hub::wire
