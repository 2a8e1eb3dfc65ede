// Command-line flags.
//
// A FlagSet holds named flags, each with a default and a help text, and
// parses an argument list into them. A flag is written with one or two
// dashes: "-name=value" or "-name value" for a text flag (the next argument
// is taken even when it starts with a dash), "-name" or "-name=false" for a
// boolean flag (never a separate value). The last occurrence of a flag wins.
// Parsing stops at the first argument that is not a flag ("-" alone counts
// as one that is not) or after a lone "--"; Args() gives what is left.
//
//   base::FlagSet flags(argv[0]);
//   flags.StringVar(&cfg.RootDir, "root-dir", "", "[REQUIRED] Root directory.");
//   flags.BoolVar(&cfg.Insecure, "insecure", false, "Don't use secure cookies.");
//   if (auto r = flags.Parse(args); !r) {
//     if (base::Is(r.error(), base::ErrHelp)) { flags.PrintUsage(); exit(0); }
//     base::WriteAll(2, r.error().text() + "\n");
//     flags.PrintUsage();
//     exit(2);
//   }
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace base {

// Returned by Parse when -h, -help, --h or --help was given and no flag of
// that name is defined.
extern const Error ErrHelp;

// The boolean texts of the command line: 1, t, T, TRUE, true, True and
// 0, f, F, FALSE, false, False. Anything else is an error.
Result<bool> ParseBool(std::string_view text);

class FlagSet {
 public:
  // The setter of a flag defined with Func: takes the value's text.
  using Setter = std::function<Result<void>(std::string_view value)>;

  // name is the program path as invoked; it heads the usage text.
  explicit FlagSet(std::string name = {});

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text flag stored in *p, which is set to def now.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  // Defines a boolean flag stored in *p, which is set to def now.
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  // Defines a flag that takes a value and hands its text to set; an error
  // from set fails the parse. It has no default.
  void Func(std::string name, std::string usage, Setter set);

  // Parses args (the arguments after the program name). Gives ErrHelp for a
  // help request and otherwise an error whose text is the message line to
  // print before the usage text.
  Result<void> Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // The usage text: "Usage of <name>:" and two lines per flag, in
  // alphabetical order.
  std::string Usage() const;
  // Writes the usage text to standard error.
  void PrintUsage() const;

 private:
  enum class Kind { kString, kBool, kFunc };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def;  // the default as text; empty or "false" is not shown
    Setter set;
  };

  void define(std::string name, Flag flag);
  // Parses the flag at the front of args; false when the flags are over.
  Result<bool> parseOne(std::span<const std::string>& args);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base
