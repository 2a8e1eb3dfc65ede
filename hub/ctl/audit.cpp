// audit: the hub's audit trail.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "hub/api/audit.h"
#include "hub/ctl/command.h"

namespace ctl {
namespace {

base::Result<void> audit(const Call& call) {
  std::string path = RootFile(call, api::kAuditFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno still holds the reason of the failed open, so it is read before any other call can
    // change it.
    if (errno == ENOENT) return {};  // nothing audited yet
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream text;
  // The whole trail is read before anything is printed. An empty file sets failbit on text, but
  // str() still gives an empty string, so the command prints nothing and succeeds.
  text << in.rdbuf();
  return Print(text.str());
}

}  // namespace

const Command kAudit{
    "audit",
    "",
    "print the audit trail (audit.log), one JSON line per action",
    "The hub appends a line for each sign-in, sign-out, password change, change\n"
    "of a network or peer, API-key rotation and peer registration. Nothing is\n"
    "printed before the first of them.",
    0,
    false,
    audit,
};

}  // namespace ctl
