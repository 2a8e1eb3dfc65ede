/*
 * Tests for templates and the values they print. Most template tests are tables of small texts
 * that are parsed, run against shared page data or a null value, and compared with the exact
 * output or with a part of the error message. Others cover how a page's definitions merge into a
 * copy of its layout, what a failed parse leaves behind, and many threads running one template.
 * The last two tests check Value and Record directly, since field lookup and value kinds decide
 * what the templates do.
 */
#include "platform/tmpl/template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace tmpl {
namespace {

// An address printer in the shape of the hub's ipToString: bytes in, text out.
base::Result<Value> ipToString(const Value& v) {
  // Text is refused even if it looks like an address, which the execution error test relies on.
  // Empty bytes give empty text rather than an error, so a peer without an address prints as
  // nothing.
  if (v.kind() != Value::Kind::kBytes) return base::Fail("not an address");
  auto b = v.AsBytes();
  if (b.empty()) return Value("");
  if (b.size() != 4) return base::Fail("bad address length");
  // As unsigned char, a byte is formatted as a number from 0 to 255 instead of as a character.
  auto u = [&](int i) { return static_cast<unsigned char>(b[i]); };
  return Value(fmt::format("{}.{}.{}.{}", u(0), u(1), u(2), u(3)));
}

FuncMap testFuncs() { return {{"ipToString", ipToString}}; }

// Holds a value for each path the tables use: a set and an empty list, values that count as false,
// and a number too big for a signed 64-bit integer. The two peers differ in their flag, and beta
// has an empty address, so one range shows both outcomes.
Value pageData() {
  std::vector<Value> peers{
      Record{{"PeerIP", std::uint8_t{3}},
             {"Name", "alpha"},
             {"Relay", true},
             {"PublicIP", Value::Bytes("\x01\x02\x03\x04")}},
      Record{{"PeerIP", std::uint8_t{12}}, {"Name", "beta"}, {"Relay", false}, {"PublicIP", Value::Bytes("")}},
  };
  // The network address ends in a zero byte, so it is given with its length of 4; a plain string
  // literal would be cut off at that byte.
  return Record{
      {"Session", Record{{"SignedIn", true}, {"CSRF", "tok"}}},
      {"Network", Record{{"NetworkID", std::int64_t{42}},
                         {"Name", "net"},
                         {"Network", Value::Bytes(std::string_view("\x0a\x01\x02\x00", 4))}}},
      {"Peers", peers},
      {"Empty", std::vector<Value>{}},
      {"Zero", 0},
      {"Flag", false},
      {"Null", nullptr},
      {"Big", UINT64_MAX},
  };
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed run
// the partial output is still returned, so the caller's comparison fails too.
std::string render(const Template& t, const Value& data) {
  std::string out;
  auto r = t.Execute(out, data);
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

// The page's top level is just two newlines, so the layout's own definition survives and calls the
// page's body. Rendering base last shows that the parse into the copy didn't reach it.
TEST(TemplateTest, PageFillsTheLayoutSlotOfItsOwnCopy) {
  Template base("", testFuncs());
  ASSERT_TRUE(base.Parse("<h1>T</h1>\n{{block \"body\" .}}There's nothing here.{{end}}</body>", "base.html"));
  Template page = base.Clone();
  ASSERT_TRUE(page.Parse("\n{{define \"body\"}}<p>{{.Network.Name}}</p>{{end}}\n", "page.html"));

  EXPECT_EQ(render(page, pageData()), "<h1>T</h1>\n<p>net</p></body>");
  EXPECT_EQ(render(base, pageData()), "<h1>T</h1>\nThere's nothing here.</body>");
}

TEST(TemplateTest, BlankDefinitionsNeverReplaceContent) {
  const char* layout = "L[{{block \"body\" .}}default{{end}}]";
  struct Case {
    const char* name;
    std::vector<const char*> pages;  // parsed in turn into the copy
    const char* want;
  };
  // In the third case the word "own" makes the top level count as content, so it replaces the
  // layout; the body B is then defined but no longer called by anything.
  const Case cases[] = {
      {"blank top level keeps the layout", {"\n  \n{{define \"body\"}}B{{end}}\n"}, "L[B]"},
      {"comments count as blank", {"{{/* page */}}\n{{define \"body\"}}B{{end}}"}, "L[B]"},
      {"text at the top level replaces the layout", {"own {{define \"body\"}}B{{end}}"}, "own "},
      {"blank body keeps the default", {"{{define \"body\"}} \n\t{{end}}"}, "L[default]"},
      {"comment-only body keeps the default", {"{{define \"body\"}}{{/* soon */}}{{end}}"}, "L[default]"},
      {"a later body replaces an earlier one", {"{{define \"body\"}}A{{end}}", "{{define \"body\"}}B{{end}}"}, "L[B]"},
      {"a later blank body keeps the earlier one",
       {"{{define \"body\"}}A{{end}}", "{{define \"body\"}} {{end}}"},
       "L[A]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template base("");
    ASSERT_TRUE(base.Parse(layout));
    Template page = base.Clone();
    // The order matters: the last two cases parse a second body over the first, once with content
    // and once blank.
    for (const char* text : c.pages) ASSERT_TRUE(page.Parse(text));
    EXPECT_EQ(render(page, Value()), c.want);
    // The copy shares its trees with base, so base is rendered after every case to show that its
    // default body is still there.
    EXPECT_EQ(render(base, Value()), "L[default]");
  }
}

// A blank definition is dropped only in favour of an existing one with content. Here there is
// none, so the top level is kept and prints the newlines before and after the define.
TEST(TemplateTest, TemplateWithoutLayoutRendersItsOwnTopLevel) {
  Template page("");
  ASSERT_TRUE(page.Parse("\n{{define \"body\"}}<p>B</p>{{end}}\n"));
  EXPECT_EQ(render(page, Value()), "\n\n");
  EXPECT_TRUE(page.Defines("body"));

  // Creating a template defines nothing, not even its own name, so running it before any parse is
  // an error.
  Template never("x");
  std::string out;
  EXPECT_FALSE(never.Execute(out, Value()));
}

TEST(TemplateTest, Language) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // In the else if chain, Flag is false and Zero is 0, so the non-empty Network record picks "c".
  // In the trim around control, the left trims remove the line breaks before range and end, so
  // each item writes its own leading line break and the one before </ul> remains. In the case
  // about the called template's data, "$" is the Network record inside "q", which makes $.Name
  // "net".
  const Case cases[] = {
      {"field paths", "{{.Network.NetworkID}} {{.Network.Name}} {{.Session.CSRF}}", "42 net tok"},
      {"with makes the value dot", "{{with .Network}}{{.Name}}/{{.NetworkID}}{{end}}", "net/42"},
      {"with else", "{{with .Null}}x{{else}}none{{end}}", "none"},
      {"else with", "{{with .Null}}x{{else with .Network}}{{.Name}}{{end}}", "net"},
      {"range over records", "{{range .Peers}}{{.PeerIP}}={{.Name}};{{end}}", "3=alpha;12=beta;"},
      {"root marker inside range", "{{range .Peers}}{{.Name}}:{{$.Session.CSRF}};{{end}}", "alpha:tok;beta:tok;"},
      {"range else on empty", "{{range .Empty}}x{{else}}no peers{{end}}", "no peers"},
      {"range else on null", "{{range .Null}}x{{else}}no peers{{end}}", "no peers"},
      {"if else", "{{if .Session.SignedIn}}in{{else}}out{{end}}", "in"},
      {"else if chain", "{{if .Flag}}a{{else if .Zero}}b{{else if .Network}}c{{else}}d{{end}}", "c"},
      {"flags", "{{range .Peers}}{{if .Relay}}T{{else}}F{{end}}{{end}}", "TF"},
      {"function call", "{{ipToString .Network.Network}}", "10.1.2.0"},
      {"pipeline", "{{.Network.Network | ipToString}}", "10.1.2.0"},
      {"function in range", "{{range .Peers}}[{{ipToString .PublicIP}}]{{end}}", "[1.2.3.4][]"},
      {"defined template with data", "{{define \"p\"}}({{.Name}}){{end}}{{range .Peers}}{{template \"p\" .}}{{end}}",
       "(alpha)(beta)"},
      {"root is the called template's data", "{{define \"q\"}}{{$.Name}}{{end}}{{template \"q\" .Network}}", "net"},
      {"template without data gets null", "{{define \"n\"}}[{{.}}]{{end}}{{template \"n\"}}", "[]"},
      {"trim on both sides", "a  \n {{- .Zero -}} \n  b", "a0b"},
      {"trim before only", "a {{- .Zero}} b", "a0 b"},
      {"trim around control", "<ul>\n  {{- range .Peers}}\n  <li>{{.Name}}</li>\n  {{- end}}\n</ul>",
       "<ul>\n  <li>alpha</li>\n  <li>beta</li>\n</ul>"},
      {"comments", "a{{/* one\ntwo */}}b {{- /* trims */ -}} c", "abc"},
      {"literals", "{{\"q\"}} {{7}} {{-3}} {{true}} [{{nil}}] {{`r`}}", "q 7 -3 true [] r"},
      {"integers and bools print plainly", "{{.Big}} {{.Flag}} {{.Zero}}", "18446744073709551615 false 0"},
      {"action across lines", "{{if\n .Flag}}x{{else}}y{{end}}", "y"},
      {"check box ticked by a flag", "<input type=\"checkbox\"{{if .Flag}} checked{{end}}>",
       "<input type=\"checkbox\">"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new template per case keeps definitions such as "p" and "q" from leaking into the next
    // one.
    Template t("page", testFuncs());
    auto parsed = t.Parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(render(t, pageData()), c.want);
  }
}

TEST(TemplateTest, Truth) {
  struct Case {
    const char* name;
    Value v;
    bool want;
  };
  // Numbers are false just at zero, so -1 is true. Text, bytes, lists and records go by whether
  // they are empty, not by what they hold: a list with a single 0 is true. The zero byte needs its
  // explicit length, or it would be an empty string.
  const Case cases[] = {
      {"null", Value(), false},
      {"false", false, false},
      {"true", true, true},
      {"zero", 0, false},
      {"negative", -1, true},
      {"unsigned zero", 0u, false},
      {"unsigned", 5u, true},
      {"empty text", "", false},
      {"text", "x", true},
      {"empty bytes", Value::Bytes(""), false},
      {"a zero byte", Value::Bytes(std::string_view("\0", 1)), true},
      {"empty list", std::vector<Value>{}, false},
      {"list", std::vector<Value>{0}, true},
      {"empty record", Record{}, false},
      {"record", Record{{"A", 0}}, true},
  };
  Template t("t");
  ASSERT_TRUE(t.Parse("{{if .}}T{{else}}F{{end}}"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Truth is checked directly and again through {{if .}}, so a mismatch tells whether the value
    // or the template engine is at fault.
    EXPECT_EQ(c.v.Truth(), c.want);
    EXPECT_EQ(render(t, c.v), c.want ? "T" : "F");
  }
}

// Output written before the failing action must stay, and nothing after it may follow: "ok
// {{.Network.Nmae}} never" leaves "ok ".
TEST(TemplateTest, ExecutionErrorsNameTheirPlaceAndKeepThePartialPage) {
  struct Case {
    const char* text;
    const char* want_error;
    const char* want_out;
  };
  // In the range case the first peer's name is written before $.Nope fails, hence "alpha". In the
  // last case "r" calls itself without end: the top level runs at depth 0, the calls at depths 1
  // to 256 each write a dot, and the next one is refused.
  const Case cases[] = {
      {"ok {{.Network.Nmae}} never",
       "template: page.html:1: executing \"page\" at <{{.Network.Nmae}}>: no field Nmae in record .Network", "ok "},
      {"a\nb\n{{.Nope}}", "page.html:3: executing \"page\" at <{{.Nope}}>: no field Nope in record .", "a\nb\n"},
      {"{{.Null.Name}}", "can't evaluate field Name in null value .Null", ""},
      {"{{.Network.Name.X}}", "can't evaluate field X in text value .Network.Name", ""},
      {"{{range .Peers}}{{.Name}}{{$.Nope}}{{end}}", "no field Nope in record $", "alpha"},
      {"{{.Network.Network}}", "cannot print a byte string value", ""},
      {"{{.Peers}}", "cannot print a list value", ""},
      {"{{.Network}}", "cannot print a record value", ""},
      {"{{range .Network.Name}}x{{end}}", "range can't iterate over a text value", ""},
      {"{{template \"nope\" .}}", "no such template \"nope\"", ""},
      {"{{ipToString .Network.Name}}", "error calling ipToString: not an address", ""},
      {"{{define \"r\"}}.{{template \"r\"}}{{end}}{{template \"r\"}}", "exceeded the maximum depth", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Template t("page", testFuncs());
    // Every text here has to parse, so the errors belong to execution. This includes the call to
    // "nope": a definition's name is looked up when the call runs, not while parsing.
    ASSERT_TRUE(t.Parse(c.text, "page.html"));
    std::string out;
    auto r = t.Execute(out, pageData());
    ASSERT_FALSE(r);
    // The table holds just the telling part of most messages, so this searches for it instead of
    // comparing the whole text.
    EXPECT_NE(r.error().text().find(c.want_error), std::string::npos) << r.error().text();
    if (std::string_view(c.want_error).starts_with("exceeded")) continue;  // the dots before the stop
    EXPECT_EQ(out, c.want_out);
  }
}

TEST(TemplateTest, ParseErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A piped value counts as an argument, which is why {{.A | ipToString .B}} reports 2 instead of
  // 1. Defining "a" twice is an error within one text, although a later text may replace an
  // earlier text's definition.
  const Case cases[] = {
      {"a {{.X", "template: page.html:1: unclosed action"},
      {"\n{{if .X}}a", "template: page.html:2: unexpected EOF: {{if .X}} has no {{end}}"},
      {"{{define \"a\"}}x", "page.html:1: unexpected EOF"},
      {"a\n\n{{end}}", "page.html:3: unexpected {{end}}"},
      {"{{else}}", "unexpected {{else}}"},
      {"{{range .X}}{{else}}{{else}}{{end}}", "unexpected {{else}} after {{else}}"},
      {"{{if}}{{end}}", "missing value for if"},
      {"{{}}", "missing value for command"},
      {"{{nofunc .X}}", "function \"nofunc\" not defined"},
      {"{{ipToString}}", "wrong number of arguments for ipToString: want 1, got 0"},
      {"{{ipToString .A .B}}", "wrong number of arguments for ipToString: want 1, got 2"},
      {"{{.A | ipToString .B}}", "wrong number of arguments for ipToString: want 1, got 2"},
      {"{{.A | .B}}", "stage 2 of the pipeline is not a function"},
      {"{{.A |}}", "missing command after |"},
      {"{{.A .B}}", ".A is not a function"},
      {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "multiple definition of template \"a\""},
      {"{{if .X}}{{define \"a\"}}{{end}}{{end}}", "only allowed at the top level"},
      {"{{/* open", "unclosed comment"},
      {"{{/* c */ .X}}", "comment ends before closing delimiter"},
      {"{{$x}}", "undefined variable $x"},
      {"{{\"abc}}", "unterminated quoted string"},
      {"{{template .X}}", "template needs a quoted template name"},
      {"{{(.X)}}", "parentheses are not supported"},
      {"{{.X ! }}", "unexpected \"!\" in action"},
      {"{{3x}}", "bad number syntax: 3x"},
      {"{{\"s\".X}}", "cannot take field .X of a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // ipToString has to be registered, or its argument count cases would fail as unknown functions
    // instead.
    Template t("page", testFuncs());
    auto r = t.Parse(c.text, "page.html");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
  }
}

TEST(TemplateTest, FailedParseLeavesTheSetUnchanged) {
  Template t("");
  ASSERT_TRUE(t.Parse("[{{block \"body\" .}}old{{end}}]"));
  // The new body is well formed and comes before the mistake, an if without a value inside "x".
  // Had definitions been added as they were read, "new" would show up in the render below.
  EXPECT_FALSE(t.Parse("{{define \"body\"}}new{{end}}{{define \"x\"}}{{if}}{{end}}"));
  EXPECT_EQ(render(t, Value()), "[old]");
  EXPECT_FALSE(t.Defines("x"));
}

TEST(TemplateTest, ManyThreadsExecuteOneTemplate) {
  Template base("", testFuncs());
  ASSERT_TRUE(
      base.Parse("<!DOCTYPE html><nav>{{if .Session.SignedIn}}<a href=\"/admin/\">Home</a>{{end}}</nav>"
                 "{{block \"body\" .}}There's nothing here.{{end}}"));
  Template page = base.Clone();
  ASSERT_TRUE(
      page.Parse("{{define \"body\"}}<table>{{range .Peers}}<tr><td><a href=\"/admin/peer/view/?NetworkID="
                 "{{$.Network.NetworkID}}&PeerIP={{.PeerIP}}\">{{.Name}}</a></td><td>{{ipToString .PublicIP}}</td></tr>"
                 "{{end}}</table><input type=\"hidden\" name=\"CSRF\" value=\"{{$.Session.CSRF}}\">{{end}}"));
  // The names contain angle brackets and the CSRF value a quote, so the page needs escaping in
  // both text and an attribute. The last address byte follows i, which makes the rows differ.
  std::vector<Value> peers;
  for (int i = 1; i <= 100; ++i) {
    peers.push_back(Record{{"PeerIP", i},
                           {"Name", fmt::format("peer <{}>", i)},
                           {"PublicIP", Value::Bytes(std::string{'\x01', '\x02', '\x03', static_cast<char>(i)})}});
  }
  const Value data = Record{{"Session", Record{{"SignedIn", true}, {"CSRF", "a\"b"}}},
                            {"Network", Record{{"NetworkID", 7}}},
                            {"Peers", peers}};
  // Rendered on one thread first, as the reference for the others.
  const std::string want = render(page, data);
  // Looks for the escaped name of the last peer, so that the threads aren't merely compared with a
  // reference that is cut short or unescaped.
  ASSERT_NE(want.find("peer &lt;100&gt;"), std::string::npos);

  constexpr int kThreads = 8;
  // Sized up front, with one int per thread, so the threads write to separate elements and the
  // vector doesn't reallocate under them.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string out;
        // Counts failed runs and wrong output alike; the results are reported from the main thread
        // after the loop, with 200 runs per thread.
        if (!page.Execute(out, data) || out != want) ++mismatches[t];
      }
    });
  }
  // The counts may be read only after the joins, which order the threads' writes before the
  // checks.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(ValueTest, RecordsKeepOrderAndFindFieldsAtAnySize) {
  // Setting B again replaces its value but keeps its first position: two fields remain, B comes
  // first, and its value is 3.
  Record small{{"B", 1}, {"A", 2}, {"B", 3}};
  Value v = small;
  ASSERT_EQ(v.Fields().size(), 2u);
  EXPECT_EQ(v.Fields()[0].first, "B");
  EXPECT_EQ(v.Field("B")->AsInt(), 3);
  EXPECT_EQ(v.Field("C"), nullptr);

  Record big;
  // Names go in backwards, F39 with 0 down to F0 with 39, so field Fi holds 39 - i. Insertion
  // order is then clearly different from sorted order.
  for (int i = 0; i < 40; ++i) big.Set(fmt::format("F{}", 39 - i), i);
  Value b = big;
  for (int i = 0; i < 40; ++i) {
    const Value* f = b.Field(fmt::format("F{}", i));
    // An ASSERT, since the next line dereferences the pointer, which is null for a missing field.
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->AsInt(), 39 - i);
  }
  EXPECT_EQ(b.Field("F40"), nullptr);
  // The first field set stays first, even though F0 would sort before it.
  EXPECT_EQ(b.Fields()[0].first, "F39");
}

TEST(ValueTest, BytesAndTextAreDistinct) {
  const std::uint8_t raw[] = {10, 0, 0, 1};
  Value bytes = Value::Bytes(raw);
  // The length is given because the second byte is zero, where a plain literal would end.
  Value text = std::string("\x0a\x00\x00\x01", 4);
  EXPECT_EQ(bytes.kind(), Value::Kind::kBytes);
  EXPECT_EQ(text.kind(), Value::Kind::kText);
  // The same four bytes are stored either way; just the kind differs.
  EXPECT_EQ(bytes.AsBytes(), text.AsText());
  // Asking a bytes value for its text gives empty text, not its contents, so code has to check the
  // kind to tell this from a text that is empty.
  EXPECT_EQ(bytes.AsText(), "");
  // The signedness of the C++ type picks the integer kind, whatever the value: 456 would fit a
  // signed integer as well.
  EXPECT_EQ(Value(std::int64_t{-5}).kind(), Value::Kind::kInt);
  EXPECT_EQ(Value(std::uint16_t{456}).kind(), Value::Kind::kUint);
  // A string literal converts to bool more readily than to a class type in C++, so this guards
  // against text turning into true.
  EXPECT_EQ(Value("x").kind(), Value::Kind::kText);
  EXPECT_EQ(Value(true).kind(), Value::Kind::kBool);
}

}  // namespace
}  // namespace tmpl
