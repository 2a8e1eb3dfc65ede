/*
 * Checks form parsing by rendering the parsed values as one line of text and comparing it with the
 * expected line, so order, grouping and repeated values are all tested at once. The query tests
 * come first, then ParseForm on whole requests, the multipart reader on bodies built by a small
 * helper, and lastly ParseMultipartForm, which joins the two. Error texts are compared exactly,
 * and each size or count limit is tried at its last accepted value and one past it.
 */
#include "platform/http/form.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace httpd {
namespace {

// "a=[1,2] b=[x y]": the fields in order with their values.
std::string show(const Values& v) {
  std::string out;
  for (const auto& [name, values] : v.fields()) {
    if (!out.empty()) out += ' ';
    // One empty value prints as "[]", and "[tok,]" is "tok" followed by an empty value.
    out += fmt::format("{}=[{}]", name, fmt::join(values, ","));
  }
  return out;
}

// Success gives empty text, so tables can hold "" where no error is expected.
std::string errorText(const base::Result<void>& r) { return r ? "" : r.error().text(); }

TEST(ParseQuery, PairsAndFaults) {
  struct Case {
    std::string_view query, want, error;
  };
  // In "%20=+&+=%20" both names decode to one blank, so they form a single field with two values.
  // The last two rows hold the same two faults in opposite order and show that the first one met
  // is reported.
  const Case kCases[] = {
      {"", "", ""},
      {"a=1&b=x+y&a=%32", "a=[1,2] b=[x y]", ""},
      {"q=a%26b+c%2B", "q=[a&b c+]", ""},
      {"a&b=", "a=[] b=[]", ""},
      {"=v", "=[v]", ""},
      {"&&a=1&&", "a=[1]", ""},
      {"a=1=2", "a=[1=2]", ""},
      {"%41%62=%e2%82%ac", "Ab=[\xe2\x82\xac]", ""},
      {"a=++%2B%2b+x%25+", "a=[  ++ x% ]", ""},
      {"%20=+&+=%20", " =[ , ]", ""},
      {"a=1;b=2&c=3", "c=[3]", "invalid semicolon separator in query"},
      {"a=%zz&b=2", "b=[2]", "invalid URL escape \"%zz\""},
      {"a=%2&b=%g1&c=3", "c=[3]", "invalid URL escape \"%2\""},
      {"x=1&%&y=1", "x=[1] y=[1]", "invalid URL escape \"%\""},
      {"a=%zz&b;=1", "", "invalid URL escape \"%zz\""},
      {"b;=1&a=%zz", "", "invalid semicolon separator in query"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    Values v;
    EXPECT_EQ(errorText(ParseQuery(c.query, v)), c.error);
    EXPECT_EQ(show(v), c.want);
    // The other overload must fail on exactly the rows that report a fault, even where the first
    // kept good pairs.
    auto all = ParseQuery(c.query);
    EXPECT_EQ(bool(all), c.error.empty());
    if (all) {
      EXPECT_EQ(show(*all), c.want);
    }
  }
}

TEST(ParseQuery, PairLimit) {
  for (int n : {10000, 10001}) {
    SCOPED_TRACE(n);
    std::string query;
    // The name repeats, so all the values gather in one field and its size is the number of pairs
    // kept. The 10001st pair is dropped with an error, which leaves "9999" last in both runs.
    for (int i = 0; i < n; ++i) query += fmt::format("{}k={}", i ? "&" : "", i);
    Values v;
    EXPECT_EQ(errorText(ParseQuery(query, v)), n > 10000 ? "number of URL query parameters exceeded limit" : "");
    // Stops the test here if the field is missing, since the next lines use Find's result as a
    // pointer.
    ASSERT_TRUE(v.Has("k"));
    EXPECT_EQ(v.Find("k")->size(), 10000u);
    EXPECT_EQ(v.Find("k")->back(), "9999");
  }
}

// Names that differ only in their last bytes, and names that come back:
// each is found, with its values in order, and the fields keep their order.
TEST(ParseQuery, ManyLongNames) {
  std::string query;
  // The remainder makes each name come twice, at i and i + 5000, so 10000 pairs give 5000 fields
  // of two values.
  auto name = [](int i) { return std::string(1000, 'n') + std::to_string(i % 5000); };
  for (int i = 0; i < 10000; ++i) query += fmt::format("{}{}={}", i ? "&" : "", name(i), i);
  Values v;
  ASSERT_TRUE(ParseQuery(query, v).has_value());
  ASSERT_EQ(v.fields().size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.fields()[i].first, name(i));
    const auto* values = v.Find(name(i));
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(*values, (std::vector<std::string>{std::to_string(i), std::to_string(i + 5000)}));
  }
  // Neither the shared prefix nor a longer number may match: name(1) with "0000" ends in 10000,
  // while the names stop at 4999.
  EXPECT_FALSE(v.Has(std::string(1000, 'n')));
  EXPECT_FALSE(v.Has(name(1) + "0000"));
}

TEST(ParseForm, BodyAndQuery) {
  struct Case {
    std::string_view method, type, body, query;
    std::string_view form, post_form, body_left, error;
  };
  constexpr std::string_view kURL = "application/x-www-form-urlencoded";
  // The body's values precede the query's under a shared name. GET and DELETE leave the body
  // alone, as do types that are not URL-encoded. Where both body and query are faulty, the body's
  // error is reported, but the good pairs of both are kept. A bad parameter after a good type
  // still lets the body be parsed.
  const Case kCases[] = {
      {"POST", kURL, "CSRF=body&x=1", "CSRF=query&y=2", "CSRF=[body,query] x=[1] y=[2]", "CSRF=[body] x=[1]", "", ""},
      {"POST", "Application/X-WWW-Form-URLEncoded; charset=utf-8", "a=1", "", "a=[1]", "a=[1]", "", ""},
      {"PUT", kURL, "a=1", "", "a=[1]", "a=[1]", "", ""},
      {"PATCH", kURL, "a=1", "", "a=[1]", "a=[1]", "", ""},
      {"GET", kURL, "a=1", "b=2", "b=[2]", "", "a=1", ""},
      {"DELETE", kURL, "a=1", "", "", "", "a=1", ""},
      {"POST", "application/json", "{\"a\":1}", "b=2", "b=[2]", "", "{\"a\":1}", ""},
      {"POST", "", "a=1", "", "", "", "a=1", ""},
      {"POST", "multipart/form-data; boundary=x", "--x--\r\n", "b=2", "b=[2]", "", "--x--\r\n", ""},
      {"POST", kURL, "a=%zz&b=1", "c=%yy&d=2", "b=[1] d=[2]", "b=[1]", "", "invalid URL escape \"%zz\""},
      {"POST", kURL, "b=1", "c=%yy&d=2", "b=[1] d=[2]", "b=[1]", "", "invalid URL escape \"%yy\""},
      {"POST", "application/x-www-form-urlencoded; =x", "a=1", "", "a=[1]", "a=[1]", "",
       "mime: invalid media parameter"},
      {"POST", "text/", "a=1", "", "", "", "a=1", "mime: expected token after slash"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.type, c.body));
    Request r;
    r.method = std::string(c.method);
    // An empty type means no header at all, which exercises the default type.
    if (!c.type.empty()) r.header.Set("Content-Type", std::string(c.type));
    r.body = std::string(c.body);
    r.raw_query = std::string(c.query);
    EXPECT_EQ(errorText(ParseForm(r)), c.error);
    // The flag is set in the failing rows too, which is why the second call below succeeds on
    // them.
    EXPECT_TRUE(r.form_parsed);
    EXPECT_EQ(show(r.form), c.form);
    EXPECT_EQ(show(r.post_form), c.post_form);
    EXPECT_EQ(r.body, c.body_left);
    // A second parse changes nothing.
    EXPECT_TRUE(ParseForm(r));
    EXPECT_EQ(show(r.form), c.form);
  }
}

TEST(ParseForm, BodyLimit) {
  for (int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Request r;
    r.method = "POST";
    r.header.Set("Content-Type", "application/x-www-form-urlencoded");
    // The two bytes of "a=" are part of the size, so the bodies are exactly at the limit and one
    // byte over it.
    r.body = "a=" + std::string(kMaxFormBody - 2 + extra, 'x');
    r.raw_query = "q=1";
    auto result = ParseForm(r);
    EXPECT_EQ(result ? "" : result.error().text(), extra ? "http: POST too large" : "");
    EXPECT_EQ(r.post_form.Has("a"), extra == 0);
    // An oversized body costs only its own fields; the query is still parsed, and the body is
    // emptied either way.
    EXPECT_EQ(r.form.Get("q"), "1");
    EXPECT_TRUE(r.body.empty());
  }
}

// A multipart body with boundary "XyZ" from parts of (headers, content).
std::string multipart(std::vector<std::pair<std::string, std::string>> parts, std::string_view tail = "--XyZ--\r\n") {
  // The preamble puts the first delimiter behind a CRLF instead of at the start of the body. The
  // CRLF written after each content belongs to the next delimiter, not to the content. A different
  // tail lets a test end the body badly.
  std::string out = "preamble text\r\n";
  for (const auto& [headers, content] : parts) out += "--XyZ\r\n" + headers + "\r\n\r\n" + content + "\r\n";
  out += tail;
  out += "epilogue";
  return out;
}

// The name goes in unescaped, so names with quotes or backslashes need a header written out by
// hand.
std::string field(std::string_view name) { return fmt::format("Content-Disposition: form-data; name=\"{}\"", name); }

TEST(ReadMultipartForm, Parts) {
  // The second part holds lines that begin like the delimiter but run on, and they must stay in
  // its content. The parts with an attachment disposition, without a name and without a
  // disposition are skipped. An empty filename gives a value, not a file.
  auto body = multipart({
      {field("CSRF"), "tok"},
      {field("text"), "line1\r\nline2\r\n--XyZ-not\r\n--XyZabc"},
      {"content-disposition: form-data; name=\"f\"; filename=\"dir/a.txt\"\r\nContent-Type: text/plain",
       "file\r\ndata"},
      {"Content-Disposition: form-data; name=\"empty\"; filename=\"\"", ""},
      {"Content-Disposition: form-data; name=\"q\\\"uote\\\\d\"", "v"},
      {"Content-Disposition: form-data; name*=utf-8''%e2%82%ac", "euro"},
      {"Content-Disposition: attachment; name=\"skipped\"", "x"},
      {"Content-Disposition: form-data", "no name"},
      {"Content-Type: text/plain", "no disposition"},
      {field("CSRF"), ""},
  });
  auto form = ReadMultipartForm(body, "XyZ", 65536);
  ASSERT_TRUE(form) << form.error().text();
  EXPECT_EQ(show(form->value),
            "CSRF=[tok,] text=[line1\r\nline2\r\n--XyZ-not\r\n--XyZabc] empty=[] q\"uote\\d=[v] \xe2\x82\xac=[euro]");
  // An assertion, because the lines below index the first file.
  ASSERT_EQ(form->files.size(), 1u);
  EXPECT_EQ(form->files[0].field, "f");
  EXPECT_EQ(form->files[0].filename, "a.txt");
  EXPECT_EQ(form->files[0].content, "file\r\ndata");
  EXPECT_EQ(form->files[0].header.Get("Content-Type"), "text/plain");

  // The shortest complete body: the delimiter stands at the very start, closes at once and ends
  // without CRLF.
  auto closed_at_once = ReadMultipartForm("--XyZ--", "XyZ", 0);
  ASSERT_TRUE(closed_at_once);
  EXPECT_TRUE(closed_at_once->value.empty());
}

TEST(ReadMultipartForm, Refusals) {
  struct Case {
    std::string name, body, boundary;
    int64_t max_memory;
    std::string_view error;
  };
  // "headers cut" ends before the CRLF of its header line, and "no close" lacks the delimiter
  // after its content. With bare line feeds the first delimiter line already fails, as it needs
  // CRLF. A max_memory of -1 leaves a budget of 0, too little for even a one-byte value. The last
  // two rows are refused for their boundary before the body is looked at.
  const Case kCases[] = {
      {"no delimiter", "just text", "XyZ", 0, "multipart: NextPart: EOF"},
      {"no close", "--XyZ\r\n" + field("a") + "\r\n\r\nvalue", "XyZ", 0, "unexpected EOF"},
      {"headers cut", "--XyZ\r\n" + field("a"), "XyZ", 0, "unexpected EOF"},
      {"bare line feeds", "--XyZ\n" + field("a") + "\n\nv\n--XyZ--\n", "XyZ", 0, "multipart: malformed delimiter line"},
      {"bad delimiter", multipart({{field("a"), "v"}}, "--XyZ  x\r\n"), "XyZ", 0,
       "multipart: malformed delimiter line"},
      {"bad header", multipart({{"No colon here", "v"}}), "XyZ", 0, "malformed MIME header line: No colon here"},
      {"folded header", multipart({{field("a") + "\r\n more", "v"}}), "XyZ", 0, "malformed MIME header line:  more"},
      {"no memory", multipart({{field("a"), "v"}}), "XyZ", -1, "multipart: message too large"},
      {"bad boundary", multipart({{field("a"), "v"}}), "X\"Z", 0, "multipart: invalid boundary"},
      {"empty boundary", "--\r\n", "", 0, "multipart: invalid boundary"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto form = ReadMultipartForm(c.body, c.boundary, c.max_memory);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().text(), c.error);
  }
}

TEST(ReadMultipartForm, Limits) {
  // Each value costs its name, its content and 200 bytes, against
  // max_memory plus the reserve.
  constexpr int64_t kFits = kMultipartReserve - 201;
  // The larger size must bring the budget below zero: 10485559 bytes plus 1 for the name and 200
  // come to exactly 10485760, which still fits, and one byte more does not.
  for (int64_t size : {kFits, kFits + 1}) {
    SCOPED_TRACE(size);
    auto form = ReadMultipartForm(multipart({{field("a"), std::string(size, 'v')}}), "XyZ", 0);
    EXPECT_EQ(bool(form), size == kFits);
    if (!form) {
      // Compares the error itself, as callers would, instead of its text.
      EXPECT_TRUE(base::Is(form.error(), ErrMessageTooLarge));
    }
  }
  // Each part costs 1 + 200 + 1 = 202 bytes, about 200 KB in all, so the part count is what
  // refuses the larger body and not the memory.
  for (int parts : {1000, 1001}) {
    SCOPED_TRACE(parts);
    std::vector<std::pair<std::string, std::string>> many(parts, {field("p"), "x"});
    auto form = ReadMultipartForm(multipart(many), "XyZ", 0);
    EXPECT_EQ(bool(form), parts == 1000);
  }
}

TEST(ParseMultipartForm, QueryFirstThenParts) {
  Request r;
  r.method = "POST";
  // The quoted boundary must lose its quotes before it is matched against the body.
  r.header.Set("Content-Type", "multipart/form-data; boundary=\"XyZ\"");
  r.raw_query = "CSRF=query";
  r.body = multipart({{field("CSRF"), "body"}, {field("x"), "1"}});
  EXPECT_TRUE(ParseMultipartForm(r, 65536));
  // Here the query comes first, the reverse of a URL-encoded body, because ParseForm has added it
  // before the parts are read.
  EXPECT_EQ(show(r.form), "CSRF=[query,body] x=[1]");
  EXPECT_EQ(show(r.post_form), "CSRF=[body] x=[1]");
  EXPECT_TRUE(r.body.empty());
  // The form is already parsed and the body is empty, so this call succeeds and adds nothing
  // twice.
  EXPECT_TRUE(ParseMultipartForm(r, 65536));
  EXPECT_EQ(show(r.form), "CSRF=[query,body] x=[1]");
}

TEST(ParseMultipartForm, OtherBodies) {
  struct Case {
    std::string_view type, body;
    std::string_view form, error;
  };
  // ParseForm runs before the type is checked, so the query's fields are present in each row, and
  // the first row has its body's field despite the error. The last body opens a part and then
  // stops, so the reader fails and no part is added.
  const Case kCases[] = {
      {"application/x-www-form-urlencoded", "CSRF=body", "CSRF=[body,query]",
       "request Content-Type isn't multipart/form-data"},
      {"", "x", "CSRF=[query]", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "x", "CSRF=[query]", "no multipart boundary param in Content-Type"},
      {"multipart/mixed; boundary=XyZ", "x", "CSRF=[query]", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\n", "CSRF=[query]", "unexpected EOF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    Request r;
    r.method = "POST";
    // The empty row sends no Content-Type, which must be refused like any other type that is not
    // multipart/form-data.
    if (!c.type.empty()) r.header.Set("Content-Type", std::string(c.type));
    r.raw_query = "CSRF=query";
    r.body = std::string(c.body);
    EXPECT_EQ(errorText(ParseMultipartForm(r, 65536)), c.error);
    EXPECT_EQ(show(r.form), c.form);
  }
}

}  // namespace
}  // namespace httpd
