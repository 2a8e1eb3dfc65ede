// The audit trail: one JSON line per change made to the hub's state and per
// sign-in attempt, appended to audit.log in the root directory.
//
//   service::Audit audit(service::RootFile(rootDir, service::kAuditFile));
//   audit.SignIn(r.remote_addr, true);
//   // {"Time":"2026-12-20T17:30:00Z","Action":"sign-in","Client":"127.0.0.1:41000","Success":true}
//
// Every line has "Time" (UTC, seconds), "Action" and "Client": the remote
// address of the console request or the peer, or the name of the command
// that made the change (for example "hubctl"). Then come the facts of the
// action, named as the records' fields, texts as valid UTF-8 (an invalid
// byte of a name becomes U+FFFD). No line ever holds a password, an
// API key, a session ID or a CSRF token, nor a peer's registered keys.
//
// Actions: "sign-in" (Success), "sign-out", "password-change" (Success, and
// Error when it failed), "network-create", "network-edit", "network-delete"
// (NetworkID, Name, Network), "peer-create", "peer-edit" (NetworkID, PeerIP,
// Name, PublicIP, Port, Relay), "peer-delete", "peer-rotate-key" (NetworkID,
// PeerIP, Name), "peer-register" (NetworkID, PeerIP, Name, First: whether it
// is the peer's first registration).
//
// The file is made with mode 0600 and kept at that mode; it is opened once
// and written with O_APPEND, one write per line, under a mutex and the
// file's advisory lock (flock), so lines of concurrent callers, and of
// other processes appending to the same file, stay whole. A line that
// cannot be written whole (a full disk) is cut back off the file, so the
// file holds whole lines only; opening cuts back a torn last line that an
// earlier writer left (killed in the middle of a write). Writes block on
// the disk: call from worker threads, never on an I/O thread. A line that
// cannot be written is reported on the standard log as "Failed to write
// audit log: ..." and the action goes on.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "hub/service/root_dir.h"
#include "hub/store/records.h"
#include "platform/base/error.h"

namespace hub::service {

class Audit {
 public:
  // Opens path for appending, creating it when missing. When that fails,
  // error() says why and the methods write nothing.
  explicit Audit(const std::string& path);
  ~Audit();
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;

  // Why the file could not be opened; no error when it is open.
  const base::Error& error() const { return error_; }

  void SignIn(std::string_view client, bool success);
  void SignOut(std::string_view client);
  // err: no error for a password that was changed, else why it was not.
  void PasswordChange(std::string_view client, const base::Error& err);
  void NetworkCreate(std::string_view client, const store::Network& n);
  void NetworkEdit(std::string_view client, const store::Network& n);
  void NetworkDelete(std::string_view client, const store::Network& n);
  void PeerCreate(std::string_view client, const store::Peer& p);
  void PeerEdit(std::string_view client, const store::Peer& p);
  void PeerDelete(std::string_view client, const store::Peer& p);
  void PeerRotateKey(std::string_view client, const store::Peer& p);
  // A peer's registration: its first, or one that changed its keys (a
  // registration that repeats the stored keys is no change, and no line).
  void PeerRegister(std::string_view client, const store::Peer& p, bool first);

 private:
  class Line;
  void write(const Line& line);

  int fd_ = -1;
  base::Error error_;
  std::mutex mu_;  // one line at a time
};

}  // namespace hub::service
