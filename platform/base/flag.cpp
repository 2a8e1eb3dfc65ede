/*
 * Turns command-line arguments into calls of setters, one per flag. The defining methods store a
 * Flag under its name; Parse then calls parseOne repeatedly, which takes one flag and its value
 * off the front of args, until it reports the end or an error. What remains in args becomes rest_.
 * Flags must be defined before Parse, and the variables behind them must still be alive when it
 * runs.
 */
#include "platform/base/flag.h"

#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace base {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

// The cause given for a boolean value that is not one of the accepted texts.
const Error errParse = Error::New("parse error");

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return Fail(errParse);
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(std::string name, Flag flag) {
  // A second definition under the same name throws a PanicError rather than replacing the first.
  if (flags_.contains(name)) Panic(fmt::format("flag redefined: {}", name));
  flags_.emplace(std::move(name), std::move(flag));
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  define(std::move(name),
         Flag{Kind::kString, std::move(usage), std::move(def), [p](std::string_view v) -> Result<void> {
                *p = std::string(v);
                return {};
              }});
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  define(std::move(name),
         Flag{Kind::kBool, std::move(usage), def ? "true" : "false", [p](std::string_view v) -> Result<void> {
                auto b = ParseBool(v);
                if (!b) return Fail(b.error());
                *p = *b;
                return {};
              }});
}

void FlagSet::Func(std::string name, std::string usage, Setter set) {
  define(std::move(name), Flag{Kind::kFunc, std::move(usage), "", std::move(set)});
}

Result<bool> FlagSet::parseOne(std::span<const std::string>& args) {
  if (args.empty()) return false;
  std::string_view s = args.front();
  // A lone "-" is shorter than two characters and counts as an ordinary argument; args is left
  // untouched, so it ends up in rest_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args = args.subspan(1);
      return false;
    }
  }
  std::string_view name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fmt::format("bad flag syntax: {}", s));
  }
  // The flag is consumed before it is looked up, so after an unknown flag rest_ starts with the
  // argument behind it. After bad syntax, above, it still starts with the flag itself.
  args = args.subspan(1);

  bool has_value = false;
  std::string_view value;
  // The search starts at 1 because name[0] is known not to be an equals sign. Only the first one
  // splits: "-a=b=c" gives a the value "b=c", and "-a=" gives it an empty value.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") return Fail(ErrHelp);
    return Fail(fmt::format("flag provided but not defined: -{}", name));
  }
  const Flag& flag = it->second;

  if (flag.kind == Kind::kBool) {
    // The next argument is left alone here: in "-v false" the flag becomes true and "false" stays
    // in args.
    if (!has_value) value = "true";
    if (auto r = flag.set(value); !r) {
      return Fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, r.error().text()));
    }
    return true;
  }
  if (!has_value && !args.empty()) {
    value = args.front();
    args = args.subspan(1);
    has_value = true;
  }
  if (!has_value) return Fail(fmt::format("flag needs an argument: -{}", name));
  if (auto r = flag.set(value); !r) {
    return Fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, r.error().text()));
  }
  return true;
}

Result<void> FlagSet::Parse(std::span<const std::string> args) {
  rest_.clear();
  for (;;) {
    auto more = parseOne(args);
    if (!more) {
      rest_.assign(args.begin(), args.end());
      return Fail(more.error());
    }
    if (!*more) break;
  }
  rest_.assign(args.begin(), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // The type word is added before the length is measured, so a one-letter boolean flag stays on
    // one line and a one-letter text flag does not: "  -v" has 4 characters, "  -v string" has 11.
    if (flag.kind == Kind::kString) line += " string";
    if (flag.kind == Kind::kFunc) line += " value";
    // A lone letter keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (flag.kind == Kind::kString && !flag.def.empty()) {
      line += fmt::format(" (default {})", Quote(flag.def));
    } else if (flag.kind == Kind::kBool && flag.def != "false") {
      line += fmt::format(" (default {})", flag.def);
    }
    out += line;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintUsage() const { WriteAll(2, Usage()); }

}  // namespace base
