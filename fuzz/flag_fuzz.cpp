// The command-line flag parser over argument lists cut from the input at
// NUL bytes, with the hub's own flags and a function flag.
//
// Checked: a parse ends in success, the help request or an error with a
// message; after success the arguments left are a tail of the list, and
// writing the values back out as "-name=value" arguments parses to the
// same values with nothing left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/base/flag.h"

namespace {

struct Values {
  std::string root, listen, func;
  bool insecure = false, verbose = true;
  int func_calls = 0;
};

void define(base::FlagSet& flags, Values& v) {
  flags.StringVar(&v.root, "root-dir", "", "[REQUIRED] Root directory.");
  flags.StringVar(&v.listen, "listen", "", "[REQUIRED] Listen address.");
  flags.BoolVar(&v.insecure, "insecure", false, "Don't use secure cookies.");
  flags.BoolVar(&v.verbose, "v", true, "Say more.");
  flags.Func("level", "A `level` that must not be \"bad\".", [&v](std::string_view text) -> base::Result<void> {
    ++v.func_calls;
    if (text == "bad") return base::Fail("bad level");
    v.func = std::string(text);
    return {};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (!in.empty()) {
    for (size_t from = 0;;) {
      size_t nul = in.find('\0', from);
      args.emplace_back(in.substr(from, nul - from));
      if (nul == std::string_view::npos) break;
      from = nul + 1;
    }
  }

  Values v;
  base::FlagSet flags("hub");
  define(flags, v);
  auto r = flags.Parse(args);
  FUZZ_CHECK(flags.Usage().starts_with("Usage of hub:\n"));
  if (!r) {
    FUZZ_CHECK(base::Is(r.error(), base::ErrHelp) || !r.error().text().empty());
    return 0;
  }
  const auto& rest = flags.Args();
  FUZZ_CHECK(rest.size() <= args.size());
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.end() - static_cast<std::ptrdiff_t>(rest.size())));

  std::vector<std::string> canonical = {
      "-root-dir=" + v.root,
      "--listen=" + v.listen,
      std::string("-insecure=") + (v.insecure ? "true" : "false"),
      std::string("-v=") + (v.verbose ? "1" : "0"),
  };
  if (v.func_calls > 0) canonical.push_back("-level=" + v.func);
  Values w;
  base::FlagSet again("hub");
  define(again, w);
  FUZZ_CHECK(again.Parse(canonical).has_value());
  FUZZ_CHECK(again.Args().empty());
  FUZZ_CHECK(w.root == v.root && w.listen == v.listen && w.insecure == v.insecure && w.verbose == v.verbose);
  FUZZ_CHECK(w.func == v.func);
  return 0;
}
