// audit: the hub's audit trail.
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "hub/service/audit.h"

namespace hub::ctl {
namespace {

// Copies the file to standard output byte for byte; the lines are not parsed.
base::Result<void> audit(const Call& call) {
  std::string path = RootFile(call, service::kAuditFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {};  // nothing audited yet
    return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  // A block at a time: the trail may be long.
  std::string block(1 << 16, '\0');
  // The last read usually falls short and sets the stream's fail state, yet gcount tells what it
  // did get. A trail of 150000 bytes comes as 65536, 65536 and 18928; the next read gets 0 and
  // ends the loop.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    if (auto ok = Print(std::string_view(block.data(), static_cast<size_t>(in.gcount()))); !ok) return ok;
  }
  // Reaching the end also stops the loop; bad() singles out a real read error.
  if (in.bad()) return base::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return {};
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

}  // namespace hub::ctl
