/*
 * Turns the process's arguments into one run of a command and an exit status. Parsing takes two
 * rounds: Main reads the flags before the command name and looks the name up in Commands(), then
 * runCommand reads what follows with a flag set made for that command. The root directory passes
 * from the first round to the second as a default, and the finished Call goes to the command's run
 * function. Command line errors are found before run is called, so they leave the store untouched.
 */
#include "hub/ctl/ctl.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "platform/base/flag.h"
#include "platform/base/log.h"

namespace hub::ctl {
namespace {

constexpr std::string_view kSynopsis = "Usage: hubctl -root-dir DIR COMMAND [ARGUMENTS]\n";

std::string usage() {
  std::string out(kSynopsis);
  out +=
      "\nWorks on the hub's root directory DIR (the directory that holds db.sqlite3),\n"
      "also while the hub runs.\n\nCommands:\n";
  std::vector<std::vector<std::string>> rows;
  // No heading row is added, so the first command stands where Table expects one and is only
  // padded like the rest.
  for (const Command& c : Commands()) {
    rows.push_back(
        {fmt::format("  {}{}{}", c.name, c.synopsis.empty() ? "" : " ", c.synopsis), std::string(c.summary)});
  }
  out += Table(rows);
  out += "\n\"hubctl COMMAND -h\" explains a command.\n";
  return out;
}

std::string commandUsage(const Command& c) {
  std::string summary(c.summary);
  // Summaries are lower case for the command list and become a sentence here: "list the networks
  // by name" gives "List the networks by name." The unsigned char cast keeps a negative char away
  // from toupper, which is undefined for it.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string out = fmt::format("Usage: hubctl -root-dir DIR {}{}{}\n\n{}.\n", c.name, c.synopsis.empty() ? "" : " ",
                                c.synopsis, summary);
  if (!c.help.empty()) out += fmt::format("\n{}\n", c.help);
  if (c.json) out += "\n  -json\n    \tPrint JSON instead of aligned text.\n";
  return out;
}

// The standard error line of a failure, and its status.
int fail(std::string_view command, std::string_view text, int status) {
  std::string line = command.empty() ? fmt::format("hubctl: {}\n", text)
                                     : fmt::format("hubctl: {}: {}\n", command, text);
  base::WriteAll(2, line);
  return status;
}

// Runs command c with the arguments after its name: flags (-root-dir too)
// may stand before, between and after the positional arguments.
int runCommand(const Command& c, std::string root, std::span<const std::string> rest) {
  Call call{c.name, {}, {}, false};
  base::FlagSet flags("hubctl " + std::string(c.name));
  // The root given before the command name is the default, so a -root-dir after the name takes
  // precedence.
  flags.StringVar(&call.root, "root-dir", std::move(root), "The hub's root directory.");
  if (c.json) flags.BoolVar(&call.json, "json", false, "Print JSON instead of aligned text.");
  std::vector<std::string> left(rest.begin(), rest.end());
  // Parse stops at the first argument that is not a flag, so each round moves one positional
  // argument to call.args and parses the rest again. For "peers home -json" the first round takes
  // "home", the second reads -json and leaves nothing, which ends the loop.
  for (;;) {
    if (auto parsed = flags.Parse(left); !parsed) {
      if (base::Is(parsed.error(), base::ErrHelp)) {
        base::WriteAll(1, commandUsage(c));
        return 0;
      }
      base::WriteAll(2, fmt::format("hubctl: {}: {}\n", c.name, parsed.error().text()) + commandUsage(c));
      return 2;
    }
    left = flags.Args();
    if (left.empty()) break;
    call.args.push_back(left.front());
    left.erase(left.begin());
  }
  // The count must match exactly, because the run functions index call.args without checking its
  // size.
  if (call.args.size() != c.args) {
    base::WriteAll(2, fmt::format("hubctl: {}: takes {} argument{}, got {}\n", c.name, c.args, c.args == 1 ? "" : "s",
                                  call.args.size()) +
                          commandUsage(c));
    return 2;
  }
  // Tested here and not in Main, since the flag may also follow the command name.
  if (call.root.empty()) return fail(c.name, "-root-dir is required", 2);
  if (auto r = c.run(call); !r) return fail(c.name, r.error().text(), 1);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  base::StdLog().SetFlags(0);
  LogToStandardError();
  std::string root;
  base::FlagSet flags("hubctl");
  flags.StringVar(&root, "root-dir", "", "The hub's root directory.");
  // With an argc of 0 there is no program name to skip, and starting at argv + 1 would put the
  // start of the range past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto parsed = flags.Parse(args); !parsed) {
    if (base::Is(parsed.error(), base::ErrHelp)) {
      base::WriteAll(1, usage());
      return 0;
    }
    base::WriteAll(2, fmt::format("hubctl: {}\n", parsed.error().text()) + usage());
    return 2;
  }
  const auto& rest = flags.Args();
  if (rest.empty()) {
    base::WriteAll(2, "hubctl: no command given\n" + usage());
    return 2;
  }
  auto commands = Commands();
  auto c = std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return c.name == rest.front(); });
  if (c == commands.end()) {
    base::WriteAll(2, fmt::format("hubctl: unknown command \"{}\"\n", rest.front()) + usage());
    return 2;
  }
  return runCommand(*c, root, std::span(rest).subspan(1));
}

}  // namespace hub::ctl
