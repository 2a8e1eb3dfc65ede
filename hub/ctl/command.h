// The commands of hubctl, and what they share.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/service/service.h"
#include "platform/base/error.h"

namespace hub::ctl {

// One run of a command: the root directory, its arguments and flags.
struct Call {
  std::string_view command;  // its name
  std::string root;
  std::vector<std::string> args;  // the positional arguments, as many as the command takes
  bool json = false;              // -json, for the commands that offer it
};

struct Command {
  std::string_view name;
  std::string_view synopsis;  // the arguments after the name: "FILE", "[-json] NETWORK"
  std::string_view summary;   // one line for the command list
  std::string_view help;      // what "hubctl NAME -h" explains beyond the synopsis
  size_t args = 0;            // how many positional arguments it takes
  bool json = false;          // whether it takes -json
  std::function<base::Result<void>(const Call&)> run;
};

// Every command, in the order of the usage text.
std::span<const Command> Commands();

// The commands of each file.
extern const Command kBackup, kRestore;                // backup.cpp
extern const Command kNetworks, kPeers;                // list.cpp
extern const Command kResetPassword, kRotateKey;       // secrets.cpp
extern const Command kExport, kImport;                 // transfer.cpp
extern const Command kAudit;                           // audit.cpp

// ---- Shared by the commands (command.cpp) ----

// The client that hubctl's lines of the audit trail name.
inline constexpr std::string_view kAuditClient = "hubctl";

// The path of name in the root directory.
std::string RootFile(const Call& call, std::string_view name);

// The service on the root's existing database (an error when there is
// none: a mistyped root must not become a new, empty hub), or, with
// HUB_DATABASE_URL set as for the hub, on that PostgreSQL database.
base::Result<std::unique_ptr<service::Service>> OpenStore(const Call& call);
// HUB_DATABASE_URL, or empty.
std::string DatabaseURL();
// For the commands that work on the SQLite file itself: an error that
// says to do instead when the store is PostgreSQL.
base::Result<void> NotOnPostgres(std::string_view instead);

// The network whose name is ref, or else whose NetworkID is ref.
base::Result<store::Network> FindNetwork(service::Service& store, std::string_view ref);

// A file of the root directory (a database being made or checked) that
// is removed when the object goes, with the -wal, -shm and -journal files
// SQLite may have made beside it, unless it was kept (put in place).
class Scratch {
 public:
  explicit Scratch(std::string path) : path_(std::move(path)) {}
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// A file opened for reading, closed when the object goes.
class InputFile {
 public:
  // Opens path: "open PATH: <reason>" when it cannot.
  static base::Result<InputFile> Open(const std::string& path);
  InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();
  int fd() const { return fd_; }

 private:
  explicit InputFile(int fd) : fd_(fd) {}
  int fd_;
};

// Flushes the root directory's entries to disk (after a rename into it).
void SyncRoot(const Call& call);

// Writes text to standard output.
base::Result<void> Print(std::string_view text);

// Standard output through a buffer of its own, written out whenever it
// holds 256 KiB and by Flush: for output of any length in bounded memory.
class Output {
 public:
  base::Result<void> Write(std::string_view text);
  base::Result<void> Flush();

 private:
  std::string buf_;
};

// The log lines (base::StdLog) go to standard error at once, in order
// with the commands' own lines.
void LogToStandardError();

// A text of the store as JSON takes it: valid UTF-8, each invalid byte
// replaced by U+FFFD. A text that needed it is noted on standard error as
// "hubctl: COMMAND: WHERE is not UTF-8: its invalid bytes are written as
// U+FFFD", where says which field it is ("Peers[3].Name").
std::string ValidText(const Call& call, std::string_view text, const std::function<std::string()>& where);

// Rows of cells as text columns, each as wide as its widest cell, two
// blanks apart; the first row is the heading.
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace hub::ctl
