/*
 * Table-driven tests of escaping as a whole template run shows it. Each case is parsed and
 * executed, and its complete output, or a piece of its error, is compared. The tables cover plain
 * text and attributes, URL attributes, contexts that depend on which nodes ran, and places where a
 * value is refused. Since template text must pass through unchanged, a difference in the output
 * points at how the value was escaped. The last test checks what is left in the output when
 * execution stops halfway.
 */
#include "platform/tmpl/escape.h"

#include <gtest/gtest.h>

#include "platform/tmpl/template.h"

namespace tmpl {
namespace {

struct Case {
  const char* name;
  const char* text;   // the template
  // Bound to V in the record that runCases builds. A std::string rather than a C string, so that a
  // case can hold a NUL byte.
  std::string value;  // .V
  std::string want;   // the output, or a piece of the error when error is set
  bool error = false;
};

// Runs the cases in order, each with a fresh Template, so a {{define}} in one case cannot reach
// the next. A failing ASSERT returns from this function and skips the rest of the table, while a
// failing EXPECT goes on; SCOPED_TRACE puts the case name into either message.
void runCases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t("t");
    auto parsed = t.Parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().text();
    // Every case gets the same record, whether it uses the fields or not. N and P have different
    // integer widths, and P must print as the digit 7, not as the character with that code. The
    // elements of L hold a blank and angle brackets, which come out differently in a query (%20,
    // %3C) and in text (a plain blank, &lt;).
    const Value data = Record{{"V", c.value},         {"T", true},
                              {"F", false},           {"N", std::int64_t{5}},
                              {"P", std::uint8_t{7}}, {"L", std::vector<Value>{"a b", "<c>"}}};
    std::string out;
    auto r = t.Execute(out, data);
    if (c.error) {
      ASSERT_FALSE(r) << out;
      EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out, c.want);
    }
  }
}

// The same characters are expected in different forms depending on where they land: a blank stays
// as it is in text and in quoted values but becomes &#32; in an unquoted one, where it would end
// the attribute. The NUL case passes the length 6 explicitly, because a C string would stop before
// the NUL. Several cases put a > or a < where it ends or opens no tag (a quoted title, a comment,
// a script) and check that the context after it is still right.
TEST(EscapeTest, TextAndAttributes) {
  const Case cases[] = {
      {"markup in text", "<p>{{.V}}</p>", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"every special in text", "{{.V}}", std::string("&<>\"'\0", 6), "&amp;&lt;&gt;&#34;&#39;\xEF\xBF\xBD"},
      {"template text is unchanged", "<b>&amp; \"x\"</b>{{.V}}", "", "<b>&amp; \"x\"</b>"},
      {"double-quoted attribute", "<input value=\"{{.V}}\">", "a\" onfocus=\"x",
       "<input value=\"a&#34; onfocus=&#34;x\">"},
      {"single-quoted attribute", "<input value='{{.V}}'>", "a' onfocus='x", "<input value='a&#39; onfocus=&#39;x'>"},
      {"unquoted attribute", "<input value={{.V}}>", "a b>c=d`", "<input value=a&#32;b&gt;c&#61;d&#96;>"},
      {"empty unquoted attribute", "<a title={{.V}} href=\"{{.V}}\">", "", "<a title=\"\" href=\"\">"},
      {"textarea content", "<textarea>{{.V}}</textarea>", "</textarea><script>",
       "<textarea>&lt;/textarea&gt;&lt;script&gt;</textarea>"},
      {"attribute names written by the template", "<input type=\"checkbox\"{{if .T}} checked{{end}} value=\"{{.V}}\">",
       "x\"", "<input type=\"checkbox\" checked value=\"x&#34;\">"},
      {"quoted > does not end the tag", "<a title=\">\" href=\"{{.V}}\">", "javascript:x",
       "<a title=\">\" href=\"#ZgotmplZ\">"},
      {"text after a comment", "<!-- a > b --><p>{{.V}}", "<i>", "<!-- a > b --><p>&lt;i&gt;"},
      {"text after the doctype", "<!DOCTYPE html><p>{{.V}}", "<i>", "<!DOCTYPE html><p>&lt;i&gt;"},
      {"text after a script", "<script>if (a<b) x()</script ><p>{{.V}}", "<i>",
       "<script>if (a<b) x()</script ><p>&lt;i&gt;"},
      {"script end tag in any case", "<SCRIPT>x</sCrIpT><b>{{.V}}</b>", "<i>", "<SCRIPT>x</sCrIpT><b>&lt;i&gt;</b>"},
  };
  runCases(cases);
}

// The expected result depends on how much of the URL is already written. In href="{{.V}}{{.V}}"
// with the value ?a&b, the first copy is still in the path part and keeps its ? and &, giving
// ?a&amp;b; that ? starts the query, so the second copy becomes %3Fa%26b. A replaced value leaves
// the template's own text alone: java followed by script:alert(1) gives java#ZgotmplZ.
TEST(EscapeTest, URLs) {
  const Case cases[] = {
      {"query value", "<a href=\"/v/?A={{.V}}&B=2\">", "1&B=3=4", "<a href=\"/v/?A=1%26B%3D3%3D4&B=2\">"},
      {"numbers in a link", "<a href=\"/admin/peer/view/?NetworkID={{.N}}&PeerIP={{.P}}\">", "",
       "<a href=\"/admin/peer/view/?NetworkID=5&PeerIP=7\">"},
      {"fragment", "<a href=\"/x#{{.V}}\">", "a&b c", "<a href=\"/x#a%26b%20c\">"},
      {"path part", "<a href=\"/p/{{.V}}\">", "a b/c?d\"<", "<a href=\"/p/a%20b/c?d%22%3C\">"},
      {"existing escapes stay", "<a href=\"/p/{{.V}}\">", "a%20b%zz", "<a href=\"/p/a%20b%25zz\">"},
      {"javascript at the start", "<a href=\"{{.V}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"scheme in any case", "<a href=\"{{.V}}\">", "JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"leading blanks and controls", "<a href=\" {{.V}}\">", " \x01\tjavascript:alert(1)", "<a href=\" #ZgotmplZ\">"},
      {"tab inside the scheme", "<a href=\"{{.V}}\">", "java\tscript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"data scheme", "<a href=\"{{.V}}\">", "data:text/html,<script>", "<a href=\"#ZgotmplZ\">"},
      {"scheme finished by a value", "<a href=\"java{{.V}}\">", "script:alert(1)", "<a href=\"java#ZgotmplZ\">"},
      {"src attribute", "<img src='{{.V}}'>", "vbscript:x", "<img src='#ZgotmplZ'>"},
      {"form action", "<form action=\"{{.V}}\"><button formaction={{.V}}>", "javascript:x",
       "<form action=\"#ZgotmplZ\"><button formaction=#ZgotmplZ>"},
      {"https stays", "<a href=\"{{.V}}\">", "https://example.com/a b?q=1&r",
       "<a href=\"https://example.com/a%20b?q=1&amp;r\">"},
      {"mailto stays", "<a href=\"{{.V}}\">", "MAILTO:a@b.c", "<a href=\"MAILTO:a@b.c\">"},
      {"colon after a slash", "<a href=\"{{.V}}\">", "/a:b", "<a href=\"/a:b\">"},
      {"unquoted URL", "<a href={{.V}}>", "/a b'", "<a href=/a%20b&#39;>"},
      {"a ? written as a reference", "<a href=\"/x&#63;a={{.V}}\">", "1&b=2", "<a href=\"/x&#63;a=1%26b%3D2\">"},
      {"a value that starts the query", "<a href=\"{{.V}}{{.V}}\">", "?a&b", "<a href=\"?a&amp;b%3Fa%26b\">"},
  };
  runCases(cases);
}

// One and the same {{.V}} must give different results depending on the nodes that ran before it:
// javascript:x is replaced after the href branch but kept after the title branch. The cases with
// {{template}} check that the context crosses the call in both directions, into the called body
// and back out of it.
TEST(EscapeTest, ContextFollowsWhatRan) {
  const Case cases[] = {
      {"if branch into a URL", "{{if .T}}<a href=\"{{else}}<b title=\"{{end}}{{.V}}\">", "javascript:x",
       "<a href=\"#ZgotmplZ\">"},
      {"else branch into a title", "{{if .F}}<a href=\"{{else}}<b title=\"{{end}}{{.V}}\">", "javascript:x",
       "<b title=\"javascript:x\">"},
      {"a called template continues the URL",
       "{{define \"u\"}}/x?id={{.V}}{{end}}<a href=\"{{template \"u\" .}}&z={{.V}}\">", "a&b",
       "<a href=\"/x?id=a%26b&z=a%26b\">"},
      {"a called template starts the URL", "{{define \"u\"}}<a href=\"{{end}}{{template \"u\"}}{{.V}}\">",
       "javascript:x", "<a href=\"#ZgotmplZ\">"},
      {"range bodies repeat their context", "{{range .L}}<a href=\"?q={{.}}\">{{.}}</a>{{end}}", "",
       "<a href=\"?q=a%20b\">a b</a><a href=\"?q=%3Cc%3E\">&lt;c&gt;</a>"},
  };
  runCases(cases);
}

// Here want is only a piece of the error. The false end tag </scripts> shows that a mere prefix
// match does not leave the script element, and the value "checked" is refused as an attribute name
// although a template may write that word itself.
TEST(EscapeTest, RefusedPlaces) {
  const Case cases[] = {
      {"script", "<script>var x = {{.V}};</script>", "1", "cannot insert a value inside <script>", true},
      {"script after a false end", "<script></scripts>{{.V}}</script>", "1", "inside <script>", true},
      {"style", "<style>p { color: {{.V}} }</style>", "red", "inside <style>", true},
      {"event attribute", "<a onclick=\"{{.V}}\">", "x", "into the onclick attribute", true},
      {"style attribute", "<p style=\"{{.V}}\">", "x", "into the style attribute", true},
      {"srcdoc attribute", "<iframe srcdoc=\"{{.V}}\">", "x", "into the srcdoc attribute", true},
      {"comment", "<!-- {{.V}} -->", "x", "inside an HTML comment", true},
      {"tag name", "<{{.V}}>", "b", "inside a tag outside of an attribute value", true},
      {"attribute name", "<input {{.V}}>", "checked", "inside a tag outside of an attribute value", true},
      {"after an attribute value", "<input value=\"a\"{{.V}}>", "x", "outside of an attribute value", true},
      {"end tag", "</p title=\"{{.V}}\">", "x", "inside an end tag", true},
  };
  runCases(cases);
}

TEST(EscapeTest, RefusalKeepsWhatCameBefore) {
  Template t("t");
  ASSERT_TRUE(t.Parse("<p>{{.V}}</p><script>{{.V}}</script>"));
  std::string out;
  auto r = t.Execute(out, Record{{"V", "<"}});
  ASSERT_FALSE(r);
  // Output is not rolled back: the first value and the text up to the refused one stay, so a
  // caller that sees a failure must expect a partial page in out.
  EXPECT_EQ(out, "<p>&lt;</p><script>");
  EXPECT_NE(r.error().text().find("template: t:1: executing \"t\" at <{{.V}}>: cannot insert"), std::string::npos)
      << r.error().text();
}

}  // namespace
}  // namespace tmpl
