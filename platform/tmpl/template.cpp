/*
 * Keeps a set of named definitions and runs one of them against a Value, appending HTML to the
 * caller's string. Parsing merges new trees into the set; execution looks up the starting tree and
 * builds a fresh Exec, which walks its nodes recursively. For an action, the walk carries the
 * operand through the pipeline's functions, prints the result and hands it to the HTML writer,
 * while template text goes to the writer directly. The current dot and the running definition's
 * root travel down as references, and an error ends the walk and comes back up as a Result.
 */
#include "platform/tmpl/template.h"

#include <fmt/format.h>

#include "platform/base/strings.h"
#include "platform/tmpl/escape.h"
#include "platform/tmpl/parse.h"

namespace tmpl {

namespace {

using internal::Command;
using internal::Node;
using internal::Operand;
using internal::Tree;
using Defs = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

// How deep definitions and control structures may nest while running; it
// stops endless {{template}} recursion long before the stack runs out.
constexpr int kMaxDepth = 256;

// One execution: the output with its HTML context and the definitions and
// functions it may reach.
class Exec {
 public:
  Exec(const Defs& defs, const FuncMap& funcs, std::string& out) : defs_(defs), funcs_(funcs), w_(out) {}

  // The data starts out as both "." and "$"; the two drift apart once a with or range moves the
  // dot.
  base::Result<void> Run(const Tree& tree, const Value& data) { return walk(tree, tree.root, data, data, 0); }

 private:
  // Takes the source and definition name from the tree and the line and action from the node, so
  // the two must belong together. A misspelled field in page.html gives: template: page.html:1:
  // executing "page" at <{{.Network.Nmae}}>: no field Nmae in record .Network.
  base::Error fail(const Tree& tree, const Node& node, std::string_view msg) const {
    return base::Error::New(fmt::format("template: {}:{}: executing {} at <{}>: {}", *tree.source, node.line,
                                        base::Quote(tree.name), node.action, msg));
  }

  // Writes the nodes in order and recurses for nested bodies. dot and root are references to
  // values held by the callers' frames, which stay alive until the nested walk returns.
  base::Result<void> walk(const Tree& tree, const std::vector<Node>& nodes, const Value& dot, const Value& root,
                          int depth) {
    // Bodies of if, with and range count as well as template calls. Depth 256 still runs; 257
    // fails before it writes anything.
    if (depth > kMaxDepth) {
      return base::Fail(base::Error::New(fmt::format("template: {}: executing {}: exceeded the maximum depth of {}",
                                                     *tree.source, base::Quote(tree.name), kMaxDepth)));
    }
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::kText:
          w_.Text(n.text);
          break;
        case Node::Kind::kAction: {
          auto v = pipeline(tree, n, dot, root);
          if (!v) return base::Fail(v.error());
          auto printed = print(*v);
          if (!printed) return base::Fail(fail(tree, n, printed.error().text()));
          if (auto r = w_.Insert(*printed); !r) return base::Fail(fail(tree, n, r.error().text()));
          break;
        }
        case Node::Kind::kIf: {
          auto v = pipeline(tree, n, dot, root);
          if (!v) return base::Fail(v.error());
          if (auto r = walk(tree, v->Truth() ? n.list : n.else_list, dot, root, depth + 1); !r) return r;
          break;
        }
        case Node::Kind::kWith: {
          auto v = pipeline(tree, n, dot, root);
          if (!v) return base::Fail(v.error());
          // The else branch keeps the old dot, since the value that failed the test has nothing to
          // offer it.
          auto r = v->Truth() ? walk(tree, n.list, *v, root, depth + 1) : walk(tree, n.else_list, dot, root, depth + 1);
          if (!r) return r;
          break;
        }
        case Node::Kind::kRange: {
          auto v = pipeline(tree, n, dot, root);
          if (!v) return base::Fail(v.error());
          // Null passes this check and takes the else branch like an empty list, so a missing list
          // needs no separate test in the page.
          if (!v->is_null() && v->kind() != Value::Kind::kList) {
            return base::Fail(fail(tree, n, fmt::format("range can't iterate over a {} value", v->KindName())));
          }
          auto items = v->AsList();
          if (items.empty()) {
            if (auto r = walk(tree, n.else_list, dot, root, depth + 1); !r) return r;
            break;
          }
          for (const Value& item : items) {
            if (auto r = walk(tree, n.list, item, root, depth + 1); !r) return r;
          }
          break;
        }
        case Node::Kind::kTemplate: {
          auto it = defs_.find(n.text);
          if (it == defs_.end())
            return base::Fail(fail(tree, n, fmt::format("no such template {}", base::Quote(n.text))));
          Value data;
          if (!n.pipe.empty()) {
            auto v = pipeline(tree, n, dot, root);
            if (!v) return base::Fail(v.error());
            data = std::move(*v);
          }
          // The called definition gets data as both "." and "$", so it can't reach the caller's
          // root. Passing its own tree down makes errors inside it name that definition and its
          // source.
          const Tree& called = *it->second;
          if (auto r = walk(called, called.root, data, data, depth + 1); !r) return r;
          break;
        }
      }
    }
    return {};
  }

  // Feeds each stage's result to the next. With {{.Network.Network | ipToString}}, stage 0 has no
  // function and yields the bytes, and stage 1 calls ipToString on them. Without any command the
  // result is null.
  base::Result<Value> pipeline(const Tree& tree, const Node& n, const Value& dot, const Value& root) const {
    Value v;
    for (size_t i = 0; i < n.pipe.size(); ++i) {
      const Command& cmd = n.pipe[i];
      Value arg;
      if (i > 0) {
        arg = std::move(v);
      } else {
        // The first command must have an operand. Later stages take the previous value instead,
        // and their args are not looked at.
        auto a = operand(tree, n, cmd.args.front(), dot, root);
        if (!a) return base::Fail(a.error());
        arg = std::move(*a);
      }
      if (cmd.func.empty()) {
        v = std::move(arg);
        continue;
      }
      // Functions are looked up by name on every run, not bound while parsing, so the map of the
      // executing template decides what is called.
      auto f = funcs_.find(cmd.func);
      if (f == funcs_.end() || !f->second) {
        return base::Fail(fail(tree, n, fmt::format("function {} not defined", base::Quote(cmd.func))));
      }
      auto r = f->second(arg);
      if (!r)
        return base::Fail(base::Wrap(
            fail(tree, n, fmt::format("error calling {}: {}", cmd.func, r.error().text())).text(), r.error()));
      v = std::move(*r);
    }
    return v;
  }

  // Follows the field path by pointer and copies just the value it ends on. path collects the
  // fields passed so far for the messages: for ".Network.Nmae" it is ".Network" when Nmae is
  // missing. An empty path is shown as ".".
  base::Result<Value> operand(const Tree& tree, const Node& n, const Operand& op, const Value& dot,
                              const Value& root) const {
    if (op.kind == Operand::Kind::kLiteral) return op.literal;
    const Value* cur = op.kind == Operand::Kind::kDot ? &dot : &root;
    std::string path = op.kind == Operand::Kind::kDot ? "" : "$";
    for (const auto& field : op.fields) {
      if (cur->kind() != Value::Kind::kRecord) {
        return base::Fail(fail(
            tree, n,
            fmt::format("can't evaluate field {} in {} value {}", field, cur->KindName(), path.empty() ? "." : path)));
      }
      const Value* next = cur->Field(field);
      if (!next) {
        return base::Fail(fail(tree, n, fmt::format("no field {} in record {}", field, path.empty() ? "." : path)));
      }
      path += '.';
      path += field;
      cur = next;
    }
    return *cur;
  }

  // Gives the unescaped text; escaping is left to the writer's Insert. Null prints as nothing,
  // while lists, records and bytes are refused, so bytes need a function such as an address
  // printer first.
  static base::Result<std::string> print(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        return std::string();
      case Value::Kind::kBool:
        return std::string(v.AsBool() ? "true" : "false");
      case Value::Kind::kInt:
        return fmt::format("{}", v.AsInt());
      case Value::Kind::kUint:
        return fmt::format("{}", v.AsUint());
      case Value::Kind::kText:
        return std::string(v.AsText());
      default:
        return base::Fail(fmt::format("cannot print a {} value", v.KindName()));
    }
  }

  const Defs& defs_;
  const FuncMap& funcs_;
  HtmlWriter w_;
};

}  // namespace

Template::Template(std::string name, FuncMap funcs) : name_(std::move(name)), funcs_(std::move(funcs)) {}

// Replacing a function also changes texts parsed earlier, because execution looks it up in this
// map.
Template& Template::AddFuncs(const FuncMap& funcs) {
  for (const auto& [name, f] : funcs) funcs_.insert_or_assign(name, f);
  return *this;
}

base::Result<void> Template::Parse(std::string_view text, std::string_view source) {
  return ParseAs(name_, text, source);
}

base::Result<void> Template::ParseAs(std::string_view name, std::string_view text, std::string_view source) {
  // The whole text is parsed before defs_ is touched, so an error returns with the set as it was.
  auto trees = internal::Parse(name, text, source.empty() ? name : source, funcs_);
  if (!trees) return base::Fail(trees.error());
  for (auto& tree : *trees) {
    // Merges by name. A page that is blank apart from {{define "body"}} yields two trees: its
    // empty top level leaves the layout's in place, and its body replaces the default. Replacing
    // swaps this set's pointer, so a copy that shares the old tree keeps it.
    auto it = defs_.find(tree->name);
    if (it == defs_.end()) {
      defs_.emplace(tree->name, std::move(tree));
    } else if (!tree->empty || it->second->empty) {
      it->second = std::move(tree);
    }
  }
  return {};
}

bool Template::Defines(std::string_view name) const { return defs_.contains(name); }

std::vector<std::string> Template::DefinedNames() const {
  std::vector<std::string> names;
  for (const auto& [name, tree] : defs_) names.push_back(name);
  return names;
}

base::Result<void> Template::Execute(std::string& out, const Value& data) const {
  return ExecuteTemplate(out, name_, data);
}

base::Result<void> Template::ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const {
  auto it = defs_.find(name);
  if (it == defs_.end()) {
    return base::Fail(fmt::format("template: no definition named {}", base::Quote(name)));
  }
  // All running state lives in this temporary Exec, which is what lets several threads execute one
  // template. Each of them needs its own out.
  return Exec(defs_, funcs_, out).Run(*it->second, data);
}

}  // namespace tmpl
