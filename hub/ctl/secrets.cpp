// reset-password and rotate-key: new secrets, printed once.
#include <charconv>

#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "hub/service/address.h"
#include "hub/service/audit.h"
#include "platform/base/strings.h"

namespace hub::ctl {
namespace {

// The audit entry is written only once the password has been replaced, hence the empty error, and
// before printing. If Print fails the old password is already gone, and the command has to be run
// again for another.
base::Result<void> resetPassword(const Call& call) {
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  auto pwd = (*store)->ResetPassword();
  if (!pwd) return base::Fail(pwd.error());
  service::Audit(RootFile(call, service::kAuditFile)).PasswordChange(kAuditClient, base::Error());
  return Print(*pwd + "\n");
}

// The PeerIP named by ref: its decimal value, or an address inside network.
base::Result<uint8_t> parsePeerIP(const store::Network& network, std::string_view ref) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), value);
  if (ec == std::errc() && end == ref.data() + ref.size() && value <= 255) return static_cast<uint8_t>(value);
  auto ip = service::ParseAddress(ref);
  std::string net = network.Network.value_or("");
  if (ip && ip->size() == 4 && net.size() == 4 && ip->compare(0, 3, net, 0, 3) == 0) {
    return static_cast<uint8_t>((*ip)[3]);
  }
  return base::Fail(fmt::format("PEERIP \"{}\" is neither a number from 0 to 255 nor an address in {}/24",
                                base::Escape(ref), service::FormatAddress(net)));
}

// The network is found first because an address as PEERIP can only be judged against it.
base::Result<void> rotateKey(const Call& call) {
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  auto network = FindNetwork(**store, call.args[0]);
  if (!network) return base::Fail(network.error());
  auto peerIP = parsePeerIP(*network, call.args[1]);
  if (!peerIP) return base::Fail(peerIP.error());
  auto peer = (*store)->RotatePeerKey(network->NetworkID, *peerIP);
  if (!peer) {
    // A missing peer is reworded with the network and PeerIP that were looked for; other store
    // errors pass unchanged.
    if (peer.error() == store::ErrNoRows) {
      return base::Fail(fmt::format("network {} has no peer at PeerIP {}", base::Escape(network->Name), *peerIP));
    }
    return base::Fail(peer.error());
  }
  // The new key is in force by now, so the entry is made before Print, whose failure would
  // otherwise leave the change unrecorded.
  service::Audit(RootFile(call, service::kAuditFile)).PeerRotateKey(kAuditClient, *peer);
  return Print(peer->APIKey + "\n");
}

}  // namespace

const Command kResetPassword{
    "reset-password",
    "",
    "set a new generated admin password and print it",
    "The password is printed once, on standard output, and not logged. Every\n"
    "signed-in console session is signed out.",
    0,
    false,
    resetPassword,
};

const Command kRotateKey{
    "rotate-key",
    "NETWORK PEERIP",
    "give a peer a new API key and print it",
    "NETWORK is the network's name or its NetworkID; PEERIP the peer's address\n"
    "byte (7) or its address in the network (10.1.2.7). The old key stops\n"
    "working at once; the peer keeps its registered keys.",
    2,
    false,
    rotateKey,
};

}  // namespace hub::ctl
