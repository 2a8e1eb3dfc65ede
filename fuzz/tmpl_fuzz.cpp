// The template engine: hostile template text, and hostile values in every
// HTML context.
//
// The input gives a value (a length-prefixed text) and, as the rest, a
// template text. The text is parsed on its own and as a page into a copy of
// a fixed layout; a failed parse leaves the set as it was; a parsed one is
// run against a small fixed record that also carries the value. Runs whose
// text could fan out past a few thousand visits ({{range}}, {{template}}
// and {{block}} multiply) are skipped, and the output of the others stays
// within a bound of the text's size.
//
// The value is then written through fixed probes, one per context, and the
// escaped text must be inert there: no markup characters in text and
// attribute values, nothing that ends an unquoted attribute, no scheme but
// http, https and mailto at the start of a URL, only unreserved bytes and
// escapes in a query.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/base/strings.h"
#include "platform/tmpl/template.h"

namespace {

using tmpl::Record;
using tmpl::Template;
using tmpl::Value;

base::Result<Value> ipToString(const Value& v) {
  if (v.kind() != Value::Kind::kBytes) return base::Fail("not an address");
  std::string out;
  for (unsigned char c : v.AsBytes()) out += std::to_string(c) + ".";
  return Value(out);
}

tmpl::FuncMap funcs() {
  return {
      {"ipToString", ipToString},
      {"fail", [](const Value&) -> base::Result<Value> { return base::Fail("failed on purpose"); }},
      {"list", [](const Value& v) -> base::Result<Value> { return Value(std::vector<Value>{v, v}); }},
  };
}

Value pageData(std::string_view value) {
  std::vector<Value> peers{
      Record{{"PeerIP", std::uint8_t{3}},
             {"Name", "alpha<b>"},
             {"Relay", true},
             {"PublicIP", Value::Bytes("\x01\x02\x03\x04")}},
      Record{{"PeerIP", std::uint8_t{12}}, {"Name", "be\"ta'"}, {"Relay", false}, {"PublicIP", Value::Bytes("")}},
      Record{{"PeerIP", std::uint8_t{0}}, {"Name", std::string_view("\0&amp;", 6)}, {"Relay", false}},
  };
  return Record{
      {"Session", Record{{"SignedIn", true}, {"CSRF", "tok"}}},
      {"Network", Record{{"NetworkID", std::int64_t{-42}}, {"Name", "javascript:alert(1)"}}},
      {"Peers", peers},
      {"Empty", std::vector<Value>{}},
      {"Zero", 0},
      {"Flag", false},
      {"Null", nullptr},
      {"Big", UINT64_MAX},
      {"F", std::string(value)},
  };
}

constexpr std::string_view kLayout =
    "<!DOCTYPE html><html><head><title>{{.Network.Name}}</title></head>\n"
    "<body>{{block \"body\" .}}There's nothing here.{{end}}\n"
    "<form method=\"POST\"><input type=\"hidden\" name=\"CSRF\" value=\"{{.Session.CSRF}}\"></form></body></html>\n";

// How many times the text's bodies may be run over: every {{range}} of the
// record's lists, {{template}} or {{block}} can multiply it.
size_t fanOut(std::string_view text) {
  size_t k = 0;
  for (std::string_view word : {"range", "template", "block"}) {
    for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++k;
  }
  return k;
}

void run(const Template& t, std::string_view text, const Value& record) {
  size_t k = fanOut(text);
  if (k > 4) return;
  size_t visits = 1;
  for (size_t i = 0; i < k + 1; ++i) visits *= 9;
  std::string out;
  (void)t.Execute(out, record);
  FUZZ_CHECK(out.size() <= visits * (64 * text.size() + 4096));
}

void checkText(std::string_view text, const Value& record) {
  Template alone("fuzz", funcs());
  if (alone.Parse(text, "fuzz.html")) run(alone, text, record);

  static const Template base = [] {
    Template t("base", funcs());
    FUZZ_CHECK(t.Parse(kLayout, "base.html").has_value());
    return t;
  }();
  Template page = base.Clone();
  auto names = page.DefinedNames();
  if (!page.Parse(text, "page.html")) {
    FUZZ_CHECK(page.DefinedNames() == names);
    std::string a, b;
    FUZZ_CHECK(page.Execute(a, record).has_value() && base.Execute(b, record).has_value() && a == b);
    return;
  }
  run(page, std::string(text) + std::string(kLayout), record);
  for (const auto& name : page.DefinedNames()) {
    std::string out;
    if (fanOut(text) <= 4) (void)page.ExecuteTemplate(out, name, record);
  }
}

// The escaped value between the markers "[" and "]" of a probe's output.
std::string_view between(std::string_view out, std::string_view open, std::string_view close) {
  size_t from = out.find(open);
  FUZZ_CHECK(from != std::string_view::npos);
  from += open.size();
  size_t to = out.rfind(close);
  FUZZ_CHECK(to != std::string_view::npos && to >= from);
  return out.substr(from, to - from);
}

// The output of a probe template, each parsed once.
std::string probe(std::string_view text, const Value& record) {
  static std::map<std::string, Template, std::less<>> parsed;
  auto it = parsed.find(text);
  if (it == parsed.end()) {
    Template t("probe", funcs());
    FUZZ_CHECK(t.Parse(text).has_value());
    it = parsed.emplace(std::string(text), std::move(t)).first;
  }
  std::string out;
  auto r = it->second.Execute(out, record);
  FUZZ_CHECK(r.has_value());
  return out;
}

bool noneOf(std::string_view s, std::string_view bad) { return s.find_first_of(bad) == std::string_view::npos; }

bool noControl(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void checkEscaping(const Value& record) {
  std::string out = probe("<p>[{{.F}}]</p>", record);
  auto text = between(out, "<p>[", "]</p>");
  FUZZ_CHECK(noneOf(text, std::string_view("<>\"'\0", 5)));

  out = probe("<textarea>[{{.F}}]</textarea>", record);
  FUZZ_CHECK(noneOf(between(out, "<textarea>[", "]</textarea>"), "<>\"'"));

  out = probe("<a title=\"[{{.F}}]\">x</a>", record);
  FUZZ_CHECK(noneOf(between(out, "title=\"[", "]\">x"), "<>\"'"));

  out = probe("<a title='[{{.F}}]'>x</a>", record);
  FUZZ_CHECK(noneOf(between(out, "title='[", "]'>x"), "<>\"'"));

  out = probe("<a title=[{{.F}}]>x</a>", record);
  auto unquoted = between(out, "title=[", "]>x");
  FUZZ_CHECK(noneOf(unquoted, "<>\"'=` \t\n\f\r"));

  out = probe("<a href=\"{{.F}}\">x</a>", record);
  auto url = between(out, "href=\"", "\">x");
  FUZZ_CHECK(noneOf(url, "<>\"' ") && noControl(url));
  // A scheme is a letter, then letters, digits, "+", "-" and ".", then ":".
  size_t colon = url.find(':');
  std::string scheme(url.substr(0, colon));
  bool isScheme = colon != std::string_view::npos && !scheme.empty() &&
                  std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                  std::all_of(scheme.begin(), scheme.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                  });
  if (isScheme) {
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "mailto");
  }

  out = probe("<a href=\"/find?q={{.F}}&amp;x=1\">x</a>", record);
  auto query = between(out, "?q=", "&amp;x=1");
  FUZZ_CHECK(std::all_of(query.begin(), query.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%").find(c) != std::string_view::npos;
  }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data_, size_t size) {
  FuzzedDataProvider in(data_, size);
  std::string value = in.ConsumeRandomLengthString(256);
  std::string text = in.ConsumeRemainingBytesAsString();
  Value record = pageData(value);
  checkText(text, record);
  checkEscaping(record);
  return 0;
}
