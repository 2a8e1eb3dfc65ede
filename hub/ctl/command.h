// The commands of hubctl, and what they share.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/api/api.h"
#include "platform/base/error.h"

namespace ctl {

// One run of a command: the root directory, its arguments and flags.
struct Call {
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
// none: a mistyped root must not become a new, empty hub).
base::Result<std::unique_ptr<api::API>> OpenStore(const Call& call);

// The network whose name is ref, or else whose NetworkID is ref.
base::Result<db::Network> FindNetwork(api::API& store, std::string_view ref);

// Writes text to standard output.
base::Result<void> Print(std::string_view text);

// Rows of cells as text columns, each as wide as its widest cell, two
// blanks apart; the first row is the heading.
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace ctl
