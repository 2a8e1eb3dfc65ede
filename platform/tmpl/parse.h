// The parsed form of template text, and the parser that makes it.
//
// The language, between {{ and }}:
//   {{/* comment */}}                 nothing
//   {{pipeline}}                      the pipeline's value, printed and escaped
//   {{if p}} A {{else if q}} B {{else}} C {{end}}
//   {{with p}} A {{else}} B {{end}}   A with p as "." when p is set, else B
//   {{range p}} A {{else}} B {{end}}  A once per item of the list p as ".", B when p is empty
//   {{define "name"}} A {{end}}       a named definition; top level only
//   {{template "name" p}}             runs the definition with p as "." (null without p)
//   {{block "name" p}} A {{end}}      defines "name" as A and runs it with p
// A pipeline is a command, optionally followed by "| f" stages that pass the
// value on to a function as its argument. A command is an operand or a
// function of the map with one operand: ".", a field path ".A.B", "$" (the
// data the running definition was called with) or "$.A.B", a string "..." or
// `...`, a decimal integer, true, false or nil. "{{- " trims the white space
// before the action, " -}}" the white space after it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/tmpl/value.h"

namespace tmpl::internal {

struct Operand {
  enum class Kind : std::uint8_t { kDot, kRoot, kLiteral };
  Kind kind = Kind::kDot;
  std::vector<std::string> fields;  // the field path after "." or "$"
  Value literal;
};

struct Command {
  std::string func;  // empty: the command is its one operand
  std::vector<Operand> args;
};

struct Node {
  enum class Kind : std::uint8_t { kText, kAction, kIf, kWith, kRange, kTemplate };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;    // kText: the text; kTemplate: the name called
  std::string action;  // the action as written, for messages
  std::vector<Command> pipe;  // empty only for a {{template}} without data
  std::vector<Node> list, else_list;
};

// One named definition.
struct Tree {
  std::string name;
  std::shared_ptr<const std::string> source;  // where it was written, for messages
  std::vector<Node> root;
  bool empty = true;  // nothing but white space (and comments)
};

// Parses text whose top level becomes the definition `name`, and gives that
// definition and every {{define}} and {{block}} in the text. Function names
// are checked against funcs. Errors read "template: <source>:<line>: ...".
base::Result<std::vector<std::shared_ptr<const Tree>>> Parse(std::string_view name, std::string_view text,
                                                             std::string_view source, const FuncMap& funcs);

}  // namespace tmpl::internal
