/*
 * Turns template text into trees of nodes in two passes. Lexer cuts the text into literal chunks
 * and the tokens of each action, applying the trim markers and counting lines on the way; Parser
 * then walks the finished token list by recursive descent. A list of nodes calls control, define
 * or call for a keyword, and each of these parses its own body as another list. Definitions gather
 * in one vector, with the tree for the text itself added last. The first error ends the run and is
 * returned with source and line.
 */
#include "platform/tmpl/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "platform/base/strings.h"

namespace tmpl::internal {

namespace {

// Nesting of control structures inside one definition.
constexpr int kMaxNesting = 100;

// These tests compare plain ASCII ranges and ignore the locale. A byte of 0x80 or above is neither
// blank nor letter, so names are ASCII only and other characters end up in the "unexpected" error
// of Lexer::token.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Needed only where a function name is expected. Keywords that open an action are handled in
// Parser::list, so this catches cases such as {{.V | end}}, which would otherwise be reported as
// an undefined function.
bool isKeyword(std::string_view s) {
  for (auto k : {"block", "define", "else", "end", "if", "range", "template", "with"}) {
    if (s == k) return true;
  }
  return false;
}

// val leaves out the punctuation: .Name is kField with "Name", $ is kVar with an empty val, and a
// string holds its decoded contents. Parser::describe puts the marks back for messages. Text and
// EOF tokens leave pos and end at 0.
struct Token {
  enum class Kind : std::uint8_t { kText, kLeft, kRight, kIdent, kField, kDot, kVar, kString, kNumber, kPipe, kEOF };
  Kind kind;
  std::string val;  // kText: the text; kLeft: the whole action; names and literals
  int line;
  size_t pos = 0, end = 0;  // offsets in the text, to tell adjacent field names apart
};

class Lexer {
 public:
  // Both views must outlive the lexer. The tokens own their strings, so they do not depend on the
  // text afterwards.
  Lexer(std::string_view text, std::string_view source) : text_(text), source_(source) {}

  // Alternates between a literal chunk and the action after it, with action() moving pos_ past the
  // closing braces. To be called once, since it moves the tokens out.
  base::Result<std::vector<Token>> Run() {
    bool trim_next = false;  // the previous action ended with " -}}"
    for (;;) {
      size_t open = text_.find("{{", pos_);
      std::string_view chunk = text_.substr(pos_, open == text_.npos ? text_.npos : open - pos_);
      // The dash counts as a trim marker only with a blank after it: {{- 3}} trims the text before
      // it, while {{-3}} prints the number -3.
      bool trim_left = open != text_.npos && open + 3 < text_.size() && text_[open + 2] == '-' &&
                       isSpace(text_[open + 3]);
      int chunk_line = line_;
      line_ += static_cast<int>(std::count(chunk.begin(), chunk.end(), '\n'));
      if (trim_next) {
        while (!chunk.empty() && isSpace(chunk.front())) {
          if (chunk.front() == '\n') ++chunk_line;
          chunk.remove_prefix(1);
        }
      }
      if (trim_left) {
        while (!chunk.empty() && isSpace(chunk.back())) chunk.remove_suffix(1);
      }
      if (!chunk.empty()) tokens_.push_back({Token::Kind::kText, std::string(chunk), chunk_line});
      if (open == text_.npos) break;
      auto r = action(open, trim_left);
      if (!r) return base::Fail(r.error());
      trim_next = *r;
    }
    tokens_.push_back({Token::Kind::kEOF, {}, line_});
    return std::move(tokens_);
  }

 private:
  base::Error fail(int line, std::string_view msg) const {
    return base::Error::New(fmt::format("template: {}:{}: {}", source_, line, msg));
  }

  // Lexes the action that starts at open; gives whether it ends with " -}}".
  base::Result<bool> action(size_t open, bool trim_left) {
    const int line = line_;
    // With a trim marker, both the dash and the one blank that trim_left has checked are skipped.
    size_t p = open + 2 + (trim_left ? 2 : 0);
    // A comment must follow the opening directly and be the whole action. It leaves no token, but
    // its trim markers still work on the text around it.
    if (text_.substr(p).starts_with("/*")) {
      size_t close = text_.find("*/", p + 2);
      if (close == text_.npos) return base::Fail(fail(line, "unclosed comment"));
      line_ += static_cast<int>(std::count(text_.begin() + p, text_.begin() + close, '\n'));
      size_t q = close + 2;
      size_t blanks = skipBlanks(q);
      if (text_.substr(q).starts_with("}}")) {
        pos_ = q + 2;
        return false;
      }
      if (blanks > 0 && text_.substr(q).starts_with("-}}")) {
        pos_ = q + 3;
        return true;
      }
      return base::Fail(fail(line, "comment ends before closing delimiter"));
    }
    // An index rather than a reference, because the tokens pushed below can reallocate the vector.
    // The full text of the action is filled in once its end is known.
    size_t left = tokens_.size();
    tokens_.push_back({Token::Kind::kLeft, {}, line, open, open});
    bool trim_right = false;
    for (;;) {
      size_t blanks = skipBlanks(p);
      if (p >= text_.size()) return base::Fail(fail(line, "unclosed action"));
      std::string_view rest = text_.substr(p);
      if (rest.starts_with("}}")) {
        p += 2;
        break;
      }
      // The blank before the dash is required: {{3 -}} trims the text that follows, while in
      // {{3-}} the dash reaches token() and is refused.
      if (blanks > 0 && rest.starts_with("-}}")) {
        p += 3;
        trim_right = true;
        break;
      }
      auto r = token(p);
      if (!r) return base::Fail(r.error());
    }
    tokens_[left].val = std::string(text_.substr(open, p - open));
    tokens_.push_back({Token::Kind::kRight, {}, line_, p, p});
    pos_ = p;
    return trim_right;
  }

  size_t skipBlanks(size_t& p) {
    size_t start = p;
    while (p < text_.size() && isSpace(text_[p])) {
      if (text_[p] == '\n') ++line_;
      ++p;
    }
    return p - start;
  }

  // Reads one token at p, which must be inside the text and not on a blank, and moves p behind it.
  // A string is consumed in one go, so a }} inside quotes does not end the action.
  base::Result<void> token(size_t& p) {
    const size_t start = p;
    const char c = text_[p];
    auto ident = [&](size_t from) {
      size_t e = from;
      while (e < text_.size() && identChar(text_[e])) ++e;
      return e;
    };
    auto push = [&](Token::Kind kind, std::string val, size_t end) {
      tokens_.push_back({kind, std::move(val), line_, start, end});
      p = end;
    };
    if (c == '|') {
      push(Token::Kind::kPipe, "|", p + 1);
    } else if (c == '.') {
      // A dot with a letter or underscore after it is a field; otherwise it is the current value
      // on its own. A path such as .A.B becomes two field tokens, which Parser::operand joins by
      // their offsets.
      if (p + 1 < text_.size() && identStart(text_[p + 1])) {
        size_t e = ident(p + 1);
        push(Token::Kind::kField, std::string(text_.substr(p + 1, e - p - 1)), e);
      } else {
        push(Token::Kind::kDot, ".", p + 1);
      }
    } else if (c == '$') {
      size_t e = ident(p + 1);
      push(Token::Kind::kVar, std::string(text_.substr(p + 1, e - p - 1)), e);
    } else if (c == '"') {
      std::string val;
      size_t e = p + 1;
      for (;;) {
        if (e >= text_.size() || text_[e] == '\n') return base::Fail(fail(line_, "unterminated quoted string"));
        char d = text_[e++];
        if (d == '"') break;
        if (d != '\\') {
          val += d;
          continue;
        }
        if (e >= text_.size()) return base::Fail(fail(line_, "unterminated quoted string"));
        switch (char x = text_[e++]) {
          case '\\':
            val += '\\';
            break;
          case '"':
            val += '"';
            break;
          case '\'':
            val += '\'';
            break;
          case 'n':
            val += '\n';
            break;
          case 't':
            val += '\t';
            break;
          case 'r':
            val += '\r';
            break;
          default:
            return base::Fail(fail(line_, fmt::format("unknown escape sequence \\{} in string", x)));
        }
      }
      push(Token::Kind::kString, std::move(val), e);
    } else if (c == '`') {
      size_t close = text_.find('`', p + 1);
      if (close == text_.npos) return base::Fail(fail(line_, "unterminated raw quoted string"));
      std::string val(text_.substr(p + 1, close - p - 1));
      // Pushed before its newlines are counted, so the token carries the line on which the string
      // starts. val is copied here because the count still needs it.
      push(Token::Kind::kString, val, close + 1);
      line_ += static_cast<int>(std::count(val.begin(), val.end(), '\n'));
    } else if (isDigit(c) || ((c == '-' || c == '+') && p + 1 < text_.size() && isDigit(text_[p + 1]))) {
      size_t e = p + 1;
      while (e < text_.size() && isDigit(text_[e])) ++e;
      // Only decimal integers are supported. The scan takes in the rest of the word, so the
      // message shows all of 1.5 or 0x10 and not just the digits in front.
      if (e < text_.size() && (identChar(text_[e]) || text_[e] == '.')) {
        size_t bad = e;
        while (bad < text_.size() && (identChar(text_[bad]) || text_[bad] == '.')) ++bad;
        return base::Fail(fail(line_, fmt::format("bad number syntax: {}", text_.substr(p, bad - p))));
      }
      push(Token::Kind::kNumber, std::string(text_.substr(p, e - p)), e);
    } else if (identStart(c)) {
      size_t e = ident(p);
      push(Token::Kind::kIdent, std::string(text_.substr(p, e - p)), e);
    } else if (c == '(' || c == ')') {
      return base::Fail(fail(line_, "parentheses are not supported"));
    } else {
      // Decodes a whole character, so that the message does not show a single byte out of a UTF-8
      // sequence.
      auto [r, n] = base::DecodeRune(text_.substr(p));
      std::string shown;
      base::AppendRune(shown, r);
      return base::Fail(fail(line_, fmt::format("unexpected {} in action", base::Quote(shown))));
    }
    return {};
  }

  std::string_view text_;
  std::string_view source_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

Node makeNode(Node::Kind kind, int line, std::string text = {}) {
  Node n;
  n.kind = kind;
  n.line = line;
  n.text = std::move(text);
  return n;
}

// True for no nodes at all and for text of nothing but white space. A {{define}} adds no node to
// the list around it, so a text made up of definitions only counts as empty too.
bool emptyBody(const std::vector<Node>& nodes) {
  for (const auto& n : nodes) {
    if (n.kind != Node::Kind::kText || !base::TrimSpace(n.text).empty()) return false;
  }
  return true;
}

class Parser {
 public:
  // The source name is copied once and shared by every tree of this text. funcs is kept by
  // reference and must outlive the parser.
  Parser(std::vector<Token> tokens, std::string_view name, std::string_view source, const FuncMap& funcs)
      : toks_(std::move(tokens)), name_(name), source_(std::make_shared<const std::string>(source)), funcs_(funcs) {}

  base::Result<std::vector<std::shared_ptr<const Tree>>> Run() {
    auto top = std::make_shared<Tree>();
    top->name = name_;
    top->source = source_;
    auto end = list(top->root, true);
    if (!end) return base::Fail(end.error());
    if (end->kind != End::kEOF) return base::Fail(fail(end->line, fmt::format("unexpected {}", end->action)));
    top->empty = emptyBody(top->root);
    if (auto r = add(std::move(top), 0); !r) return base::Fail(r.error());
    return std::move(defs_);
  }

 private:
  // What ended a list of nodes.
  struct End {
    enum Kind { kEOF, kEnd, kElse } kind;
    int line;
    std::string action;
  };

  // msg is an argument and not a format string, so braces in it appear as written. Messages that
  // go through fmt::format first must double them, which is why {{{{end}}}} stands for {{end}}
  // there.
  base::Error fail(int line, std::string_view msg) const {
    return base::Error::New(fmt::format("template: {}:{}: {}", *source_, line, msg));
  }

  // Neither function checks for the end. That works because the lexer closes each kLeft with a
  // kRight and puts kEOF last, and because parsing stops once list() has taken the kEOF.
  const Token& peek() const { return toks_[i_]; }
  const Token& next() { return toks_[i_++]; }

  base::Result<void> expectRight(std::string_view what) {
    const Token& t = next();
    if (t.kind != Token::Kind::kRight) {
      return base::Fail(fail(t.line, fmt::format("unexpected {} in {}", describe(t), what)));
    }
    return {};
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Token::Kind::kString:
        return base::Quote(t.val);
      case Token::Kind::kField:
        return "." + t.val;
      case Token::Kind::kVar:
        return "$" + t.val;
      case Token::Kind::kRight:
        return "}}";
      case Token::Kind::kEOF:
        return "EOF";
      default:
        return t.val;
    }
  }

  // Adds a definition: within one text a name may be defined once, apart
  // from definitions that are empty.
  base::Result<void> add(std::shared_ptr<Tree> tree, int line) {
    for (auto& d : defs_) {
      if (d->name != tree->name) continue;
      // Reads tree->empty, so callers must set it before add(). An empty definition never replaces
      // an earlier one, and an earlier empty one gives way to a later one with content, in the
      // same slot.
      if (tree->empty) return {};
      if (!d->empty)
        return base::Fail(fail(line, fmt::format("multiple definition of template {}", base::Quote(tree->name))));
      d = std::move(tree);
      return {};
    }
    defs_.push_back(std::move(tree));
    return {};
  }

  // Parses nodes up to {{end}}, {{else}} or the end of the text. After
  // {{else}} the position is just past the word "else".
  base::Result<End> list(std::vector<Node>& out, bool top) {
    for (;;) {
      const Token& t = next();
      if (t.kind == Token::Kind::kEOF) return End{End::kEOF, t.line, {}};
      if (t.kind == Token::Kind::kText) {
        out.push_back(makeNode(Node::Kind::kText, t.line, t.val));
        continue;
      }
      // t is the start of an action.
      const Token& left = t;
      // There is a token to look at even for {{}}, namely its kRight. References into toks_ stay
      // valid for the whole parse, since the vector does not change after construction.
      const Token& word = peek();
      if (word.kind == Token::Kind::kIdent) {
        if (word.val == "end") {
          ++i_;
          if (auto r = expectRight("end"); !r) return base::Fail(r.error());
          return End{End::kEnd, left.line, left.val};
        }
        if (word.val == "else") {
          ++i_;
          // The closing braces are not consumed, because control() has to see whether an if or
          // with follows the else. Other callers treat this result as an error.
          return End{End::kElse, left.line, left.val};
        }
        if (word.val == "define") {
          // top is true only for the list that Run() starts, so a definition cannot sit inside a
          // branch, a block or another definition.
          if (!top) return base::Fail(fail(left.line, "{{define}} is only allowed at the top level"));
          ++i_;
          if (auto r = define(left); !r) return base::Fail(r.error());
          continue;
        }
        if (word.val == "if" || word.val == "with" || word.val == "range") {
          ++i_;
          auto kind = word.val == "if" ? Node::Kind::kIf : word.val == "with" ? Node::Kind::kWith : Node::Kind::kRange;
          auto n = control(kind, word.val, left);
          if (!n) return base::Fail(n.error());
          out.push_back(std::move(*n));
          continue;
        }
        if (word.val == "template" || word.val == "block") {
          ++i_;
          auto n = call(word.val == "block", left);
          if (!n) return base::Fail(n.error());
          out.push_back(std::move(*n));
          continue;
        }
      }
      Node n = makeNode(Node::Kind::kAction, left.line);
      n.action = left.val;
      auto p = pipeline("command", false);
      if (!p) return base::Fail(p.error());
      n.pipe = std::move(*p);
      out.push_back(std::move(n));
    }
  }

  // {{if}}, {{with}} or {{range}} after its keyword; also the {{else if}}
  // and {{else with}} that continue a chain and share its {{end}}.
  base::Result<Node> control(Node::Kind kind, std::string_view word, const Token& left) {
    // Limits the recursion between list() and control(). Error paths do not count back down, as
    // the whole parse ends with them.
    if (++nesting_ > kMaxNesting) return base::Fail(fail(left.line, "control structures nested too deeply"));
    Node n = makeNode(kind, left.line);
    n.action = left.val;
    auto p = pipeline(word, false);
    if (!p) return base::Fail(p.error());
    n.pipe = std::move(*p);
    auto end = list(n.list, false);
    if (!end) return base::Fail(end.error());
    if (end->kind == End::kElse) {
      const Token& t = peek();
      // The word must match the one that opened the chain: {{else with}} after {{if}} falls
      // through to expectRight and is refused, and so is any {{else range}}.
      if (kind != Node::Kind::kRange && t.kind == Token::Kind::kIdent && t.val == word) {
        ++i_;
        // {{if .A}}x{{else if .B}}y{{end}} becomes an if whose else_list holds a second if. The
        // inner call consumes the one {{end}}, so the outer must return without looking for its
        // own. Each link also adds a nesting level, so the limit applies to the length of a chain
        // as well.
        Token chained{Token::Kind::kLeft, end->action, end->line};
        auto inner = control(kind, word, chained);
        if (!inner) return base::Fail(inner.error());
        n.else_list.push_back(std::move(*inner));
        --nesting_;
        return n;
      }
      if (auto r = expectRight("else"); !r) return base::Fail(r.error());
      end = list(n.else_list, false);
      if (!end) return base::Fail(end.error());
      if (end->kind == End::kElse)
        return base::Fail(fail(end->line, fmt::format("unexpected {{{{else}}}} after {{{{else}}}} in {}", word)));
    }
    if (end->kind == End::kEOF) {
      return base::Fail(fail(left.line, fmt::format("unexpected EOF: {} has no {{{{end}}}}", left.val)));
    }
    --nesting_;
    return n;
  }

  base::Result<std::string> name(std::string_view what) {
    const Token& t = next();
    if (t.kind != Token::Kind::kString) {
      return base::Fail(fail(t.line, fmt::format("{} needs a quoted template name, not {}", what, describe(t))));
    }
    return t.val;
  }

  base::Result<void> define(const Token& left) {
    auto n = name("define");
    if (!n) return base::Fail(n.error());
    if (auto r = expectRight("define"); !r) return base::Fail(r.error());
    auto tree = std::make_shared<Tree>();
    tree->name = *n;
    tree->source = source_;
    auto end = list(tree->root, false);
    if (!end) return base::Fail(end.error());
    if (end->kind == End::kEOF)
      return base::Fail(fail(left.line, fmt::format("unexpected EOF: {} has no {{{{end}}}}", left.val)));
    if (end->kind == End::kElse) return base::Fail(fail(end->line, "unexpected {{else}} in define"));
    // Set before add(), which decides by it whether the definition may replace another or be
    // dropped.
    tree->empty = emptyBody(tree->root);
    return add(std::move(tree), left.line);
  }

  // {{template "name" p}}, or {{block "name" p}}...{{end}}, after the keyword.
  base::Result<Node> call(bool block, const Token& left) {
    auto n = name(block ? "block" : "template");
    if (!n) return base::Fail(n.error());
    Node node = makeNode(Node::Kind::kTemplate, left.line, *n);
    node.action = left.val;
    auto p = pipeline(block ? "block" : "template", true);
    if (!p) return base::Fail(p.error());
    node.pipe = std::move(*p);
    // A block is a definition and a call in one: the body goes to defs_ under the name, and the
    // node returned is the same as for {{template}}. Unlike define it may stand inside other
    // structures, so it counts towards the nesting limit.
    if (block) {
      if (++nesting_ > kMaxNesting) return base::Fail(fail(left.line, "control structures nested too deeply"));
      auto tree = std::make_shared<Tree>();
      tree->name = *n;
      tree->source = source_;
      auto end = list(tree->root, false);
      if (!end) return base::Fail(end.error());
      if (end->kind == End::kEOF)
        return base::Fail(fail(left.line, fmt::format("unexpected EOF: {} has no {{{{end}}}}", left.val)));
      if (end->kind == End::kElse) return base::Fail(fail(end->line, "unexpected {{else}} in block"));
      tree->empty = emptyBody(tree->root);
      if (auto r = add(std::move(tree), left.line); !r) return base::Fail(r.error());
      --nesting_;
    }
    return node;
  }

  // The commands up to the end of the action. Every stage after the first
  // is a function that gets the value so far as its one argument.
  base::Result<std::vector<Command>> pipeline(std::string_view what, bool optional) {
    std::vector<Command> cmds;
    // Kept for errors found only after the tokens of a command have been consumed.
    const int line = peek().line;
    for (;;) {
      Command cmd;
      bool first = true;
      std::string shown;
      while (peek().kind != Token::Kind::kRight && peek().kind != Token::Kind::kPipe) {
        const Token& t = peek();
        // Only the first word of a command can be a function. true, false and nil are left to
        // operand(), which makes literals of them.
        if (first && t.kind == Token::Kind::kIdent && t.val != "true" && t.val != "false" && t.val != "nil") {
          if (isKeyword(t.val)) return base::Fail(fail(t.line, fmt::format("unexpected {} in {}", t.val, what)));
          if (!funcs_.contains(t.val))
            return base::Fail(fail(t.line, fmt::format("function {} not defined", base::Quote(t.val))));
          cmd.func = t.val;
          ++i_;
          first = false;
          continue;
        }
        // A command without a function is a single operand, so .A .B is refused with .A named in
        // the message. shown collects the operand's tokens for that purpose.
        if (!first && cmd.func.empty()) {
          return base::Fail(fail(t.line, fmt::format("{} is not a function and takes no arguments", shown)));
        }
        size_t from = i_;
        auto op = operand();
        if (!op) return base::Fail(op.error());
        for (size_t k = from; k < i_; ++k) shown += describe(toks_[k]);
        cmd.args.push_back(std::move(*op));
        first = false;
      }
      // Nothing stood before the | or the closing braces. This is accepted only for a {{template}}
      // or {{block}} without an argument, which gives an empty pipeline; the braces are consumed
      // there as on the normal way out.
      if (first) {
        if (peek().kind == Token::Kind::kPipe) return base::Fail(fail(peek().line, "missing command before |"));
        if (!cmds.empty()) return base::Fail(fail(peek().line, "missing command after |"));
        if (optional) {
          ++i_;
          return cmds;
        }
        return base::Fail(fail(line, fmt::format("missing value for {}", what)));
      }
      // The first stage must write its argument, while later ones get it from the pipe and may
      // write none. The message counts the piped value too: .V | f .X has one written argument and
      // reports "got 2".
      const size_t want = cmds.empty() ? 1 : 0;
      if (!cmd.func.empty() && cmd.args.size() != want) {
        return base::Fail(fail(line, fmt::format("wrong number of arguments for {}: want 1, got {}", cmd.func,
                                                 cmd.args.size() + 1 - want)));
      }
      if (!cmds.empty() && cmd.func.empty()) {
        return base::Fail(fail(line, fmt::format("stage {} of the pipeline is not a function", cmds.size() + 1)));
      }
      cmds.push_back(std::move(cmd));
      if (next().kind == Token::Kind::kRight) return cmds;
    }
  }

  // Reads one value together with the field path attached to it. The path is kept as names only;
  // nothing here checks that the fields exist.
  base::Result<Operand> operand() {
    const Token& t = next();
    Operand op;
    switch (t.kind) {
      case Token::Kind::kDot:
        op.kind = Operand::Kind::kDot;
        break;
      case Token::Kind::kField:
        op.kind = Operand::Kind::kDot;
        op.fields.push_back(t.val);
        break;
      case Token::Kind::kVar:
        // Only the bare $ is known, and it stands for the root; a named variable such as $x is an
        // error.
        if (!t.val.empty()) return base::Fail(fail(t.line, fmt::format("undefined variable ${}", t.val)));
        op.kind = Operand::Kind::kRoot;
        break;
      case Token::Kind::kString:
        op.kind = Operand::Kind::kLiteral;
        op.literal = Value(t.val);
        break;
      case Token::Kind::kNumber: {
        op.kind = Operand::Kind::kLiteral;
        std::string_view digits = t.val;
        // std::from_chars accepts a minus sign but no plus.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int64_t i;
        std::uint64_t u;
        // Signed is tried first, so 5 is an int64 and only values from 9223372036854775808 up to
        // the uint64 maximum become unsigned. A negative number below the int64 range fails both
        // attempts, because the unsigned parse takes no minus sign.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), i).ec == std::errc()) {
          op.literal = Value(i);
        } else if (std::from_chars(digits.data(), digits.data() + digits.size(), u).ec == std::errc()) {
          op.literal = Value(u);
        } else {
          return base::Fail(fail(t.line, fmt::format("number out of range: {}", t.val)));
        }
        break;
      }
      case Token::Kind::kIdent:
        if (t.val == "true" || t.val == "false") {
          op.kind = Operand::Kind::kLiteral;
          op.literal = Value(t.val == "true");
          break;
        }
        if (t.val == "nil") {
          op.kind = Operand::Kind::kLiteral;
          break;
        }
        return base::Fail(fail(t.line, fmt::format("function {} used as an argument; use a pipeline", t.val)));
      default:
        return base::Fail(fail(t.line, fmt::format("unexpected {} in operand", describe(t))));
    }
    // Field names written right after the operand extend its path.
    size_t end = t.end;
    // Offsets decide, since blanks leave no token: .A.B is one operand with two fields, while .A
    // .B is two operands.
    while (peek().kind == Token::Kind::kField && peek().pos == end) {
      if (op.kind == Operand::Kind::kLiteral) {
        return base::Fail(fail(peek().line, fmt::format("cannot take field .{} of a literal", peek().val)));
      }
      op.fields.push_back(peek().val);
      end = peek().end;
      ++i_;
    }
    // Refuses ..A, which the loop above would otherwise read as the field A of the current value.
    if (t.kind == Token::Kind::kDot && !op.fields.empty()) {
      return base::Fail(fail(t.line, "unexpected . before field name"));
    }
    return op;
  }

  std::vector<Token> toks_;
  size_t i_ = 0;
  std::string name_;
  std::shared_ptr<const std::string> source_;
  const FuncMap& funcs_;
  std::vector<std::shared_ptr<const Tree>> defs_;
  // Counts the open if, with, range and block bodies. A define is not counted, as it can add only
  // one level at the top.
  int nesting_ = 0;
};

}  // namespace

base::Result<std::vector<std::shared_ptr<const Tree>>> Parse(std::string_view name, std::string_view text,
                                                             std::string_view source, const FuncMap& funcs) {
  // The whole text is lexed before parsing starts, so a lexical error near the end is reported
  // ahead of a syntax error near the beginning.
  auto tokens = Lexer(text, source).Run();
  if (!tokens) return base::Fail(tokens.error());
  return Parser(std::move(*tokens), name, source, funcs).Run();
}

}  // namespace tmpl::internal
