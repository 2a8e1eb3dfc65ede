/*
 * Drives FlagSet as a program would: define flags on local variables, parse an argument list, then
 * look at the variables, the remaining arguments or the error. Tables cover the accepted and
 * rejected spellings, and whole usage texts are compared character by character. Most parsing
 * cases share a small set of three flags, which the usage test uses as well.
 */
#include "platform/base/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// The flags of the hub's command line, bound to one record.
struct Config {
  std::string root;
  std::string listen;
  bool insecure = false;
};

// Binds the flags to cfg by address, so cfg must outlive each Parse on flags.
void defineHubFlags(FlagSet& flags, Config& cfg) {
  flags.StringVar(&cfg.root, "root-dir", "", "[REQUIRED] Root directory.");
  flags.StringVar(&cfg.listen, "listen", "", "[REQUIRED] Listen address.");
  flags.BoolVar(&cfg.insecure, "insecure", false, "Don't use secure cookies.");
}

// Alphabetical, unlike the order in which defineHubFlags defines the flags.
constexpr char kHubUsage[] =
    "Usage of ./hub:\n"
    "  -insecure\n"
    "    \tDon't use secure cookies.\n"
    "  -listen string\n"
    "    \t[REQUIRED] Listen address.\n"
    "  -root-dir string\n"
    "    \t[REQUIRED] Root directory.\n";

// Each row gives an argument list and one of three outcomes. want and rest are compared only for
// kOk, and message only for kError, so the other rows leave them empty.
TEST(FlagSet, ParsesTheCommandLine) {
  enum Outcome { kOk, kHelp, kError };
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;  // the error text for kError
    Config want;          // the values after a successful parse
    std::vector<std::string> rest;
  };
  const Case kCases[] = {
      {{}, kOk, "", {}, {}},
      {{"-root-dir", "/srv", "-listen", ":8080"}, kOk, "", {"/srv", ":8080", false}, {}},
      {{"--root-dir=/srv", "--listen=:8080", "--insecure"}, kOk, "", {"/srv", ":8080", true}, {}},
      {{"-listen", "-insecure"}, kOk, "", {"", "-insecure", false}, {}},
      {{"-listen="}, kOk, "", {"", "", false}, {}},
      {{"-listen=a=b"}, kOk, "", {"", "a=b", false}, {}},
      {{"-listen", "a", "-listen", "b"}, kOk, "", {"", "b", false}, {}},
      {{"-insecure", "-insecure=false"}, kOk, "", {"", "", false}, {}},
      // A boolean never takes a separate argument: "false" ends the flags.
      {{"-insecure", "false", "-listen", "x"}, kOk, "", {"", "", true}, {"false", "-listen", "x"}},
      {{"-root-dir", "/srv", "stray", "-listen", ":8080"}, kOk, "", {"/srv", "", false}, {"stray", "-listen", ":8080"}},
      {{"-", "-insecure"}, kOk, "", {}, {"-", "-insecure"}},
      {{"", "-insecure"}, kOk, "", {}, {"", "-insecure"}},
      {{"--", "-insecure"}, kOk, "", {}, {"-insecure"}},
      {{"-insecure", "--", "--"}, kOk, "", {"", "", true}, {"--"}},
      {{"-h"}, kHelp, "", {}, {}},
      {{"--help"}, kHelp, "", {}, {}},
      {{"-help=1"}, kHelp, "", {}, {}},
      {{"-bogus"}, kError, "flag provided but not defined: -bogus", {}, {}},
      {{"--bogus=1"}, kError, "flag provided but not defined: -bogus", {}, {}},
      {{"-Listen", "x"}, kError, "flag provided but not defined: -Listen", {}, {}},
      {{"---x"}, kError, "bad flag syntax: ---x", {}, {}},
      {{"-=x"}, kError, "bad flag syntax: -=x", {}, {}},
      {{"--=x"}, kError, "bad flag syntax: --=x", {}, {}},
      {{"-listen"}, kError, "flag needs an argument: -listen", {}, {}},
      {{"-insecure=yes"}, kError, "invalid boolean value \"yes\" for -insecure: parse error", {}, {}},
      {{"-insecure="}, kError, "invalid boolean value \"\" for -insecure: parse error", {}, {}},
      {{"-insecure=\t"}, kError, "invalid boolean value \"\\t\" for -insecure: parse error", {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set and record for each row, so that no value carries over from the row before.
    FlagSet flags("./hub");
    Config cfg;
    defineHubFlags(flags, cfg);
    auto r = flags.Parse(c.args);
    switch (c.outcome) {
      case kOk:
        // Ends the test at the first unexpected failure, with the parser's message; the trace
        // above adds the arguments.
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(cfg.root, c.want.root);
        EXPECT_EQ(cfg.listen, c.want.listen);
        EXPECT_EQ(cfg.insecure, c.want.insecure);
        // Shows where parsing stopped: a lone "--" is consumed, while "-" and an empty argument
        // stay in the rest.
        EXPECT_EQ(flags.Args(), c.rest);
        break;
      case kHelp:
        ASSERT_FALSE(r);
        // Compares identity, so Parse must pass ErrHelp on as it is and not wrap it or copy its
        // text.
        EXPECT_EQ(r.error(), ErrHelp);
        break;
      case kError:
        ASSERT_FALSE(r);
        // Callers tell a help request from a mistake with Is, so an ordinary error must not have
        // ErrHelp in its chain.
        EXPECT_FALSE(Is(r.error(), ErrHelp));
        EXPECT_EQ(r.error().text(), c.message);
        break;
    }
  }
}

// Runs the twelve accepted texts through a real flag, then checks that near misses are refused.
TEST(FlagSet, EveryBooleanText) {
  const std::pair<std::string, bool> kTexts[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [text, want] : kTexts) {
    SCOPED_TRACE(text);
    FlagSet flags;
    bool b = !want;
    // The default is the opposite of the expected value, so the test passes only if parsing really
    // changes b.
    flags.BoolVar(&b, "b", !want, "");
    ASSERT_TRUE(flags.Parse(std::vector<std::string>{"-b=" + text}));
    EXPECT_EQ(b, want);
  }
  // Case is not folded and blanks are not trimmed: "tRUE" and " true" are both errors.
  for (std::string text : {"", "yes", "on", "tRUE", "2", " true"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseBool(text));
  }
}

// Help is recognised name by name: defining "h" takes over "-h" but leaves "-help" as a request
// for help.
TEST(FlagSet, DefinedHelpIsAnOrdinaryFlag) {
  FlagSet flags;
  bool h = false;
  flags.BoolVar(&h, "h", false, "");
  ASSERT_TRUE(flags.Parse(std::vector<std::string>{"-h"}));
  EXPECT_TRUE(h);
  EXPECT_EQ(flags.Parse(std::vector<std::string>{"-help"}).error(), ErrHelp);
}

// A Func flag adds its own check, and the setter's error text ends up behind the flag name and the
// quoted value.
TEST(FlagSet, SetterErrorsNameTheValue) {
  FlagSet flags;
  std::string seen;
  flags.Func("port", "Port.", [&](std::string_view v) -> Result<void> {
    // The empty text needs its own test, because a search for a non-digit finds nothing in it.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return Fail("not a number");
    seen = v;
    return {};
  });
  ASSERT_TRUE(flags.Parse(std::vector<std::string>{"-port", "80"}));
  EXPECT_EQ(seen, "80");
  // The '=' form this time, with two dashes; the message still writes the flag with one.
  auto r = flags.Parse(std::vector<std::string>{"--port=8x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value \"8x\" for flag -port: not a number");
}

// Compares complete texts, so spacing, tabs and order all count.
TEST(FlagSet, Usage) {
  {
    FlagSet flags("./hub");
    Config cfg;
    defineHubFlags(flags, cfg);
    EXPECT_EQ(flags.Usage(), kHubUsage);
  }
  {
    // Defaults that are not empty or false are shown; a one-letter name keeps
    // its help on its own line; a help text of several lines stays indented.
    FlagSet flags("/usr/bin/x");
    std::string s;
    bool v = false, q = false;
    flags.StringVar(&s, "name", "a \"b\"", "Name.");
    flags.BoolVar(&v, "v", true, "Verbose.");
    flags.BoolVar(&q, "quiet", false, "Say\nnothing.");
    // Has a one-letter name too, but " value" is added before the length is measured, so the line
    // is longer than four characters and the help moves to the next one.
    flags.Func("f", "Func.", [](std::string_view) -> Result<void> { return {}; });
    // Defining a flag already stores its default; nothing has been parsed here.
    EXPECT_EQ(s, "a \"b\"");
    EXPECT_TRUE(v);
    // The text default is quoted and escaped, the boolean one is plain, and "quiet" shows none
    // because its default is false.
    EXPECT_EQ(flags.Usage(),
              "Usage of /usr/bin/x:\n"
              "  -f value\n"
              "    \tFunc.\n"
              "  -name string\n"
              "    \tName. (default \"a \\\"b\\\"\")\n"
              "  -quiet\n"
              "    \tSay\n"
              "    \tnothing.\n"
              "  -v\tVerbose. (default true)\n");
  }
}

}  // namespace
}  // namespace base
