/*
 * Holds what the hubctl commands share: the command list, access to the store, scratch and input
 * files, and output. The environment decides the store: with a database URL set, OpenStore
 * connects to PostgreSQL, otherwise it opens the SQLite file under the root directory. Failures
 * come back as base::Result with a message, while results go to standard output and warnings to
 * standard error, so piped output stays clean.
 */
#include "hub/ctl/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "hub/service/root_dir.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace hub::ctl {

std::span<const Command> Commands() {
  // Only addresses are taken here. The commands are defined in other source files, whose
  // initialization order against this one is not fixed, so they are copied on the first call.
  static const Command* const kAll[] = {&kBackup,    &kRestore, &kResetPassword, &kNetworks, &kPeers,
                                        &kRotateKey, &kExport,  &kImport,        &kAudit};
  static const std::vector<Command> commands = [] {
    std::vector<Command> v;
    for (const Command* c : kAll) v.push_back(*c);
    return v;
  }();
  // The vector is static and never changed afterwards, so the returned span stays valid.
  return commands;
}

std::string RootFile(const Call& call, std::string_view name) { return service::RootFile(call.root, name); }

// An unset variable and an empty one both mean SQLite.
std::string DatabaseURL() {
  const char* url = std::getenv(service::kDatabaseURLEnv);
  return url ? url : "";
}

base::Result<void> NotOnPostgres(std::string_view instead) {
  if (DatabaseURL().empty()) return {};
  return base::Fail(fmt::format("the store is PostgreSQL ({}): {}", service::kDatabaseURLEnv, instead));
}

base::Result<std::unique_ptr<service::Service>> OpenStore(const Call& call) {
  if (std::string url = DatabaseURL(); !url.empty()) return service::Service::NewOnPostgres(url);
  std::string path = RootFile(call, service::kDBFile);
  struct stat st{};
  // Checked before opening, so that a mistyped root directory gets a message that names the likely
  // cause.
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(
        fmt::format("no database at {}: {} (is -root-dir the hub's root directory?)", path, std::strerror(errno)));
  }
  service::MakeRootPrivate(call.root);
  return service::Service::New(path);
}

base::Result<store::Network> FindNetwork(service::Service& store, std::string_view ref) {
  auto all = store.ListNetworks();
  if (!all) return base::Fail(all.error());
  // Names are tried before IDs: a network named "12" is found ahead of the one whose ID is 12.
  auto byName = std::find_if(all->begin(), all->end(), [&](const store::Network& n) { return n.Name == ref; });
  if (byName != all->end()) return *byName;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), id);
  // The whole text must be a number: "12x" parses as 12 but stops early, so it matches no ID.
  if (ec == std::errc() && end == ref.data() + ref.size()) {
    auto byID = std::find_if(all->begin(), all->end(), [&](const store::Network& n) { return n.NetworkID == id; });
    if (byID != all->end()) return *byID;
  }
  return base::Fail(fmt::format("no network has the name or ID \"{}\" (see hubctl networks)", base::Escape(ref)));
}

Scratch::~Scratch() {
  if (path_.empty()) return;
  // SQLite may have left companion files beside the scratch file, so they go too. A failed unlink
  // is ignored, as some of them may not exist.
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + std::string(suffix)).c_str());
}

base::Result<InputFile> InputFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // From here the InputFile owns the descriptor and its destructor closes it.
  return InputFile(fd);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A rename is durable only once its directory is flushed. This is best effort: no failure is
// reported.
void SyncRoot(const Call& call) {
  if (int dir = ::open(RootFile(call, ".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

base::Result<void> Print(std::string_view text) {
  if (!base::WriteAll(1, text)) return base::Fail(fmt::format("write to standard output: {}", std::strerror(errno)));
  return {};
}

base::Result<void> Output::Write(std::string_view text) {
  buf_.append(text);
  // Text is gathered to 256 KiB to save system calls. What is below that stays in the buffer until
  // Flush, so a last Flush must follow the last Write.
  if (buf_.size() < (256u << 10)) return {};
  return Flush();
}

base::Result<void> Output::Flush() {
  auto r = Print(buf_);
  // Cleared even when printing failed, so a later Flush does not write the same text twice.
  buf_.clear();
  return r;
}

void LogToStandardError() {
  base::StdLog().SetOutput([](std::string_view line) { base::WriteAll(2, line); });
}

std::string ValidText(const Call& call, std::string_view text, const std::function<std::string()>& where) {
  if (base::ValidUTF8(text)) return std::string(text);
  // where is called only for invalid text, so callers can build its description at no cost for
  // valid text.
  base::WriteAll(
      2, fmt::format("hubctl: {}: {} is not UTF-8: its invalid bytes are written as U+FFFD\n", call.command, where()));
  return base::ToValidUTF8(text);
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length; the widest cell seen so far sets each column's width.
    if (widths.size() < row.size()) widths.resize(row.size());
    for (size_t i = 0; i < row.size(); i++) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); i++) {
      line += row[i];
      // Pads to the column width plus two: "id" in a column of width 5 gets 5 spaces. The last
      // cell of a row gets none, so no line ends in padding.
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace hub::ctl
