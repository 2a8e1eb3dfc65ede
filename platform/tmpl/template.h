// HTML page templates: named definitions, a slot with default content that a
// later definition fills, copies per page and contextual auto-escaping.
//
// A Template is a set of named definitions with a function map, and the name
// of the definition it runs. Parse adds a text's {{define}}s and {{block}}s to
// the set and makes the text's top level the template's own definition. A
// definition replaces an earlier one of the same name, except that one whose
// body is only white space and comments never replaces one with content. So a
// layout and a page compose like this:
//
//   tmpl::Template base("", funcs);
//   base.Parse(R"(<!DOCTYPE html><title>Hub</title>{{block "body" .}}There's nothing here.{{end}})",
//              "templates/base.html");
//   tmpl::Template page = base.Clone();
//   page.Parse("{{define \"body\"}}<h2>{{.Network.Name}}</h2>{{end}}\n", "templates/page.html");
//   std::string out;
//   auto done = page.Execute(out, data);  // the layout, with the page's body in the slot
//
// The page's blank top-level text leaves the layout in place; base still
// renders "There's nothing here.".
//
// Every value an action writes is escaped for the HTML context it lands in
// (see escape.h); template text is written as it is. The language is
// described in parse.h.
//
// A Template is a value: copying it (or Clone) copies the set of
// definitions, which share their parsed, immutable bodies. Once parsing is
// over, any number of threads may Execute the same Template at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace tmpl {

namespace internal {
struct Tree;
}

class Template {
 public:
  explicit Template(std::string name = {}, FuncMap funcs = {});

  const std::string& name() const { return name_; }

  // Adds functions, replacing those of the same names. Texts parsed
  // afterwards may call them.
  Template& AddFuncs(const FuncMap& funcs);

  // Parses text into the set; its top level becomes the definition with
  // this template's name. source names the text in error messages (the
  // template's name when empty). On failure the set is unchanged and the
  // error reads "template: <source>:<line>: <what is wrong>".
  base::Result<void> Parse(std::string_view text, std::string_view source = {});

  // Like Parse, with the top level becoming the definition `name`.
  base::Result<void> ParseAs(std::string_view name, std::string_view text, std::string_view source = {});

  // An independent copy: later parses into either do not touch the other.
  Template Clone() const { return *this; }

  // Whether the set holds a definition with that name.
  bool Defines(std::string_view name) const;
  // The names of all definitions, sorted.
  std::vector<std::string> DefinedNames() const;

  // Runs this template's own definition with data as "." and "$", appending
  // to out. On an execution error, what was written before it stays in out.
  base::Result<void> Execute(std::string& out, const Value& data) const;
  // Runs the definition `name`.
  base::Result<void> ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

 private:
  std::string name_;
  FuncMap funcs_;
  std::map<std::string, std::shared_ptr<const internal::Tree>, std::less<>> defs_;
};

}  // namespace tmpl
