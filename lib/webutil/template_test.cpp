/*
 * Loads template trees held in memory and checks the keys, the rendered pages, the log lines and
 * the error texts. hubTree supplies a realistic tree, which the failure cases then damage one
 * change at a time; other tests build small trees for a single rule. The fixture redirects the
 * standard log into log_ for the length of a test, so the order of loading can be compared line by
 * line. The test in which the process ends stays outside the fixture because it needs the log's
 * normal output.
 */
#include "lib/webutil/template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "platform/base/log.h"

namespace webutil {
namespace {

// Template function used by the pages: four bytes become dotted decimal, and any other length
// gives an empty text rather than an error.
base::Result<tmpl::Value> ipToString(const tmpl::Value& v) {
  auto b = v.AsBytes();
  if (b.size() != 4) return tmpl::Value("");
  // Without the casts fmt would print each char as a character, so the byte 0x0a would come out as
  // a line break instead of 10.
  return tmpl::Value(fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(b[0]), static_cast<unsigned char>(b[1]),
                                 static_cast<unsigned char>(b[2]), static_cast<unsigned char>(b[3])));
}

const tmpl::FuncMap kFuncs{{"ipToString", ipToString}};

// The links appear only for a signed-in session. The text inside the "body" block is what a page
// without its own definition shows.
constexpr const char* kTopLayout =
    "<!DOCTYPE html>\n<html lang=\"en\"><title>TESK Hub</title>\n"
    "<header><h1>TESK</h1><nav>{{if .Session.SignedIn}}<a href=\"/admin/networks/list/\">Home</a> / "
    "<a href=\"/admin/sign-out/\">Sign out</a>{{end}}</nav></header>\n"
    "{{block \"body\" .}}There's nothing here.{{end}}\n</html>\n";

// Differs from the top layout in its "Network:" heading and its nav, which is empty for everyone,
// so the output tells which layout a page was given.
constexpr const char* kNetworkLayout =
    "<!DOCTYPE html>\n<html lang=\"en\"><title>TESK Hub</title>\n"
    "<header><h1>TESK</h1><nav></nav></header>\n"
    "<h2>Network: <a href=\"/admin/network/view/?NetworkID={{.Network.NetworkID}}\">{{.Network.Name}}</a></h2>\n"
    "{{block \"body\" .}}There's nothing here.{{end}}\n</html>\n";

// fmt needs each literal brace doubled, so four braces here leave two in the template. The line
// breaks around the heading belong to the body: page("View") defines it as a line break,
// <h2>View</h2> and another line break.
std::string page(std::string_view title) {
  return fmt::format("{{{{define \"body\"}}}}\n<h2>{}</h2>\n{{{{end}}}}\n", title);
}

// The shape of the hub's template tree.
base::MapTree hubTree() {
  // Thirteen files, two of them layouts, which leaves eleven pages. peer-view.html is the one page
  // that uses data and a function.
  base::MapTree fs;
  fs.AddFile("templates/base.html", kTopLayout)
      .AddFile("templates/sign-in.html", page("Sign In"))
      .AddFile("templates/admin-sign-out.html", page("Sign Out"))
      .AddFile("templates/admin-password-edit.html", page("Change Password"))
      .AddFile("templates/admin-network-list.html", page("Networks"))
      .AddFile("templates/admin-network-create.html", page("Create Network"))
      .AddFile("templates/network/base.html", kNetworkLayout)
      .AddFile("templates/network/network-view.html", page("View"))
      .AddFile("templates/network/network-delete.html", page("Delete"))
      .AddFile("templates/network/peer-create.html", page("New Peer"))
      .AddFile("templates/network/peer-view.html",
               "{{define \"body\"}}<h3>{{.Peer.Name}}</h3><td>{{ipToString .Peer.PublicIP}}</td>{{end}}\n")
      .AddFile("templates/network/peer-edit.html", page("Edit Peer"))
      .AddFile("templates/network/peer-delete.html", page("Delete Peer"));
  return fs;
}

// Records the standard log while a test runs.
class TemplateLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    flags_ = base::StdLog().flags();
    // With no flags set a line is just its message, which lets the tests compare whole lines.
    base::StdLog().SetFlags(0);
    // The callback keeps a pointer to this fixture and must not outlive it; TearDown takes it out
    // again.
    base::StdLog().SetOutput([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override {
    base::StdLog().SetOutput({});
    base::StdLog().SetFlags(flags_);
  }

  // The map is ordered by key, so expected lists have to be written in byte order, not in the
  // order of loading.
  static std::vector<std::string> keys(const TemplateSet& set) {
    std::vector<std::string> out;
    for (const auto& [key, t] : set) out.push_back(key);
    return out;
  }

  static std::string render(const TemplateSet& set, std::string_view key, const tmpl::Value& data) {
    auto it = set.find(key);
    EXPECT_NE(it, set.end()) << key;
    // ASSERT macros cannot be used in a function that returns a value, so a missing key is
    // reported above and the end iterator is kept from being dereferenced here.
    if (it == set.end()) return {};
    std::string out;
    auto r = it->second->Execute(out, data);
    EXPECT_TRUE(r) << r.error().text();
    return out;
  }

  // One entry for each call of the log's output, line break included.
  std::vector<std::string> log_;
  int flags_ = 0;
};

TEST_F(TemplateLoadTest, HubTreeGivesElevenPagesAndThirteenLogLines) {
  auto set = TryParseTemplateSet(kFuncs, hubTree());
  ASSERT_TRUE(set) << set.error().text();
  // Neither base.html has a key, and the top directory's name is cut from the front of all the
  // others.
  EXPECT_EQ(keys(*set), (std::vector<std::string>{
                            "/admin-network-create.html",
                            "/admin-network-list.html",
                            "/admin-password-edit.html",
                            "/admin-sign-out.html",
                            "/network/network-delete.html",
                            "/network/network-view.html",
                            "/network/peer-create.html",
                            "/network/peer-delete.html",
                            "/network/peer-edit.html",
                            "/network/peer-view.html",
                            "/sign-in.html",
                        }));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "Parsing templates/base.html...\n",
                      "Parsing templates/admin-network-create.html...\n",
                      "Parsing templates/admin-network-list.html...\n",
                      "Parsing templates/admin-password-edit.html...\n",
                      "Parsing templates/admin-sign-out.html...\n",
                      "Parsing templates/network/base.html...\n",
                      "Parsing templates/network/network-delete.html...\n",
                      "Parsing templates/network/network-view.html...\n",
                      "Parsing templates/network/peer-create.html...\n",
                      "Parsing templates/network/peer-delete.html...\n",
                      "Parsing templates/network/peer-edit.html...\n",
                      "Parsing templates/network/peer-view.html...\n",
                      "Parsing templates/sign-in.html...\n",
                  }));
}

TEST_F(TemplateLoadTest, PagesRenderInTheirOwnDirectorysLayout) {
  auto set = TryParseTemplateSet(kFuncs, hubTree());
  ASSERT_TRUE(set) << set.error().text();
  // Signed out, so the condition in the top layout yields nothing and its nav is empty.
  const tmpl::Value session = tmpl::Record{{"SignedIn", false}, {"CSRF", "tok"}};

  // The data holds no Network record; the top layout and this page never ask for one.
  std::string signIn = render(*set, "/sign-in.html", tmpl::Record{{"Session", session}});
  EXPECT_TRUE(signIn.starts_with("<!DOCTYPE html>")) << signIn;
  // The doubled line breaks are one from the layout and one from the body on each side: the
  // header's line ends, then the body starts with its own break, and the same happens before
  // </html>.
  EXPECT_NE(signIn.find("<nav></nav></header>\n\n<h2>Sign In</h2>\n\n</html>"), std::string::npos) << signIn;
  // Would be found if the page had been given the layout of the network directory.
  EXPECT_EQ(signIn.find("Network:"), std::string::npos);

  const tmpl::Value data = tmpl::Record{
      {"Session", session},
      {"Network", tmpl::Record{{"NetworkID", std::int64_t{9}}, {"Name", "a&b"}}},
      {"Peer", tmpl::Record{{"Name", "<p1>"}, {"PublicIP", tmpl::Value::Bytes(std::string_view("\x01\x02\x03\x04"))}}},
  };
  std::string peerView = render(*set, "/network/peer-view.html", data);
  // Values are escaped for HTML while template text is not: "a&b" becomes a&amp;b and "<p1>"
  // becomes &lt;p1&gt;. The four bytes pass through ipToString to give 1.2.3.4. This body has no
  // line breaks of its own, so only the layout's appear around it.
  EXPECT_NE(peerView.find("<h2>Network: <a href=\"/admin/network/view/?NetworkID=9\">a&amp;b</a></h2>\n"
                          "<h3>&lt;p1&gt;</h3><td>1.2.3.4</td>\n</html>"),
            std::string::npos)
      << peerView;
  EXPECT_EQ(peerView.find("Sign out"), std::string::npos);
}

TEST_F(TemplateLoadTest, SharedDefinitionsStayInTheirDirectoryAndFunctionsReachEverywhere) {
  // Three levels with different equipment: the top has a layout and shared files, sub has a shared
  // file but no layout, and deeper has neither.
  base::MapTree fs;
  fs.AddFile("templates/share/nav.html", "<nav>shared</nav>")
      .AddFile("templates/share/defs.html", "{{define \"extra\"}}E{{end}}")
      .AddFile("templates/base.html", "{{template \"nav.html\" .}}[{{block \"body\" .}}{{end}}]")
      .AddFile("templates/top.html", "{{define \"body\"}}{{template \"extra\"}}{{end}}")
      .AddFile("templates/sub/page.html", "{{ipToString .}}")
      .AddFile("templates/sub/share/local.html", "L")
      .AddFile("templates/sub/deeper/page.html", "deep");
  auto set = TryParseTemplateSet(kFuncs, fs);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(keys(*set), (std::vector<std::string>{"/sub/deeper/page.html", "/sub/page.html", "/top.html"}));

  // The layout first calls the shared nav.html, then writes the brackets around "body"; top.html
  // fills that with the shared definition "extra", which is E.
  EXPECT_EQ(render(*set, "/top.html", tmpl::Value()), "<nav>shared</nav>[E]");
  const auto& top = *set->at("/top.html");
  const auto& sub = *set->at("/sub/page.html");
  const auto& deeper = *set->at("/sub/deeper/page.html");
  // A shared file gives a definition under its own name and also those it defines inside, so
  // defs.html brings in "extra" as well.
  EXPECT_TRUE(top.Defines("nav.html") && top.Defines("defs.html") && top.Defines("extra"));
  // Not even the layout's "body" slot reaches the subdirectory.
  EXPECT_FALSE(sub.Defines("nav.html") || sub.Defines("extra") || sub.Defines("body"));
  EXPECT_TRUE(sub.Defines("local.html"));
  // The rule holds at each level: what sub shares does not go down to deeper.
  EXPECT_FALSE(deeper.Defines("local.html"));
  // The length 4 is needed because the bytes contain zeros: a view made from the pointer alone
  // would stop after 0x0a, and ipToString would answer one byte with an empty text. The function
  // works here although sub has no layout.
  EXPECT_EQ(render(*set, "/sub/page.html", tmpl::Value::Bytes(std::string_view("\x0a\x00\x00\x07", 4))), "10.0.0.7");

  // Shared files are loaded before the layout, so their pattern is the first line of all.
  EXPECT_EQ(log_.front(), "Parsing templates/share/*...\n");
  EXPECT_NE(std::find(log_.begin(), log_.end(), "Parsing templates/sub/share/*...\n"), log_.end());
}

TEST_F(TemplateLoadTest, LayoutsAndSharesNeverBecomePages) {
  // Mixes the entries that must not get a key: layouts, shared files, an entry that is no regular
  // file, and a second root directory, which sorts after templates and is therefore ignored.
  base::MapTree fs;
  fs.AddFile("templates/a/base.html", "A[{{block \"body\" .}}default{{end}}]")
      .AddFile("templates/a/empty.html", "\n")
      .AddFile("templates/a/share/x.html", "x")
      .AddFile("templates/a/b/share/y.html", "y")
      .AddFile("templates/a/b/base.html", "B")
      .AddFile("templates/a/b/plain.txt", "{{define \"body\"}}body only{{end}}\n")
      .AddOther("templates/a/link.html")
      .AddFile("zzz/ignored.html", "not the root directory");
  auto set = TryParseTemplateSet({}, fs);
  ASSERT_TRUE(set) << set.error().text();
  // plain.txt is a page too, since the file's extension plays no part.
  EXPECT_EQ(keys(*set), (std::vector<std::string>{"/a/b/plain.txt", "/a/empty.html"}));
  // A page file holding just a line break leaves the layout in force, and the slot shows its
  // default text.
  EXPECT_EQ(render(*set, "/a/empty.html", tmpl::Value()), "A[default]");
  // The layout of b is only "B" with no slot, so the page's "body" is defined but never called.
  EXPECT_EQ(render(*set, "/a/b/plain.txt", tmpl::Value()), "B");
}

TEST_F(TemplateLoadTest, DirectoryWithoutLayoutRendersPagesAsWritten) {
  base::MapTree fs;
  // The text TOP would show up in the results below if the parent's layout were inherited.
  fs.AddFile("templates/base.html", "TOP{{block \"body\" .}}{{end}}")
      .AddFile("templates/bare/only-body.html", "{{define \"body\"}}<p>body</p>{{end}}\n")
      .AddFile("templates/bare/text.html", "<p>{{.}}</p>");
  auto set = TryParseTemplateSet({}, fs);
  ASSERT_TRUE(set) << set.error().text();
  // With no layout to call "body", what remains is the file's text outside the definition, which
  // is the final line break.
  EXPECT_EQ(render(*set, "/bare/only-body.html", tmpl::Value()), "\n");
  // Escaping does not depend on a layout: the value "<x>" is escaped in a page standing alone.
  EXPECT_EQ(render(*set, "/bare/text.html", tmpl::Value("<x>")), "<p>&lt;x&gt;</p>");
}

TEST_F(TemplateLoadTest, Failures) {
  struct Case {
    const char* name;
    // Applied to a fresh hub tree; adding a file at a path already in use replaces that file.
    std::function<void(base::MapTree&)> change;
    // The complete error text, so the path and line number are checked as well.
    const char* want;
  };
  const Case cases[] = {
      {"root not listable", [](base::MapTree& fs) { fs.FailList("."); }, "readdir .: input/output error"},
      {"directory not listable", [](base::MapTree& fs) { fs.FailList("templates/network"); },
       "readdir templates/network: input/output error"},
      {"page does not parse", [](base::MapTree& fs) { fs.AddFile("templates/network/peer-edit.html", "\n{{if}}"); },
       "template: templates/network/peer-edit.html:2: missing value for if"},
      {"page calls an unknown function",
       [](base::MapTree& fs) { fs.AddFile("templates/sign-in.html", "{{ipToText .}}"); },
       "template: templates/sign-in.html:1: function \"ipToText\" not defined"},
      {"layout does not parse", [](base::MapTree& fs) { fs.AddFile("templates/base.html", "{{block \"body\" .}}"); },
       "template: templates/base.html:1: unexpected EOF: {{block \"body\" .}} has no {{end}}"},
      {"page cannot be read", [](base::MapTree& fs) { fs.FailRead("templates/network/peer-view.html"); },
       "read templates/network/peer-view.html: input/output error"},
      {"layout cannot be read", [](base::MapTree& fs) { fs.FailRead("templates/network/base.html"); },
       "read templates/network/base.html: input/output error"},
      {"share with no file", [](base::MapTree& fs) { fs.AddDir("templates/network/share"); },
       "template: pattern matches no files: `templates/network/share/*`"},
      {"share with a subdirectory", [](base::MapTree& fs) { fs.AddFile("templates/share/sub/x.html", "x"); },
       "read templates/share/sub: is a directory"},
      {"shared file does not parse", [](base::MapTree& fs) { fs.AddFile("templates/share/x.html", "{{end}}"); },
       "template: templates/share/x.html:1: unexpected {{end}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built again for each case, so that one case's damage does not reach the next.
    base::MapTree fs = hubTree();
    c.change(fs);
    auto set = TryParseTemplateSet(kFuncs, fs);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), c.want);
  }
  // A tree with no entries has no root directory to load, which is an error and not an empty set.
  auto empty = TryParseTemplateSet(kFuncs, base::MapTree());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "template tree is empty");
}

// Uses no fixture: the captured log would swallow the message that EXPECT_EXIT looks for on
// standard error.
TEST(TemplateLoadDeathTest, FailureEndsTheProcessWithStatusTwo) {
  base::MapTree fs;
  fs.AddFile("templates/x.html", "{{if .A}}");
  // The call runs in a child process, so the exit does not end the test program. The expected text
  // is a regular expression, which is why the braces and the dot of the template are escaped.
  EXPECT_EXIT(ParseTemplateSet(kFuncs, fs), testing::ExitedWithCode(2),
              "template: templates/x.html:1: unexpected EOF: \\{\\{if \\.A\\}\\} has no \\{\\{end\\}\\}");
}

}  // namespace
}  // namespace webutil
