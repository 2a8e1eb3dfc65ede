// Contextual escaping of inserted values.
//
// An HtmlWriter stands between a running template and its output. Template
// text passes through unchanged; every value is escaped for the place where
// it lands. To know that place the writer runs the tokenizer states of an
// HTML parser over every byte it writes, template text and escaped values
// alike, so its idea of the context is always the one a browser gets from the
// same bytes. The context is therefore decided while executing, from the
// output actually produced: it is right whichever {{if}} branch ran, however
// often a {{range}} body repeated and whatever a {{template}} call wrote.
//
// Where a value goes:
// - HTML text, <title> and <textarea>: & < > " ' escaped as entities, NUL as
//   U+FFFD.
// - A quoted attribute value: the same set.
// - An unquoted attribute value: also white space, = and `, so that the value
//   cannot end the attribute; an empty value there is written as "".
// - A URL attribute (href, src, action, formaction, cite, ... and any name
//   containing "url", "uri" or "src"): where the URL could still get a
//   scheme, a value that would give it one other than http, https or mailto
//   is replaced by "#ZgotmplZ"; before any ? or # the value is
//   percent-encoded as a URL normaliser would (keeping / ? & = and the other
//   reserved characters); after them every byte but A-Z a-z 0-9 - . _ ~ is
//   percent-encoded. Then the attribute escaping above applies.
// - Refused, as an error: inside <script>, <style> and the other raw text
//   elements, in on* event attributes, style and srcdoc attributes, in HTML
//   comments and declarations, and anywhere inside a tag that is not an
//   attribute value (a tag or attribute name).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tmpl {

class HtmlWriter {
 public:
  // Appends to out, which must outlive the writer.
  explicit HtmlWriter(std::string& out) : out_(out) {}

  // Writes template text unchanged.
  void Text(std::string_view text);

  // Writes a printed value escaped for the current context. Fails, writing
  // nothing, where no value may be inserted; the error says where that is.
  base::Result<void> Insert(std::string_view value);

 private:
  enum class State : std::uint8_t {
    kText,
    kRCData,       // <title>, <textarea>
    kRawText,      // <script>, <style>, ...
    kTagOpen,      // after <
    kEndTagOpen,   // after </
    kTagName,
    kBeforeAttrName,
    kAttrName,
    kAfterAttrName,
    kBeforeAttrValue,
    kAttrValueDQ,
    kAttrValueSQ,
    kAttrValueUnquoted,
    kAfterAttrValueQuoted,
    kSelfClosing,
    kMarkupDecl,      // after <!
    kMarkupDeclDash,  // after <!-
    kCommentStart,
    kCommentStartDash,
    kComment,
    kCommentEndDash,
    kCommentEnd,
    kCommentEndBang,
    kBogusComment,  // <!DOCTYPE ...>, <?...>, </ followed by no letter
  };
  enum class AttrKind : std::uint8_t { kPlain, kURL, kRefused };
  enum class UrlPart : std::uint8_t { kStart, kPath, kQuery };

  void feed(char c);
  void startTagEnd();
  void enterAttrValue();
  void urlChar(char c);
  void urlDecoded(char32_t c);

  std::string& out_;
  State state_ = State::kText;
  bool end_tag_ = false;
  std::string tag_;   // the current tag's name, lower case
  std::string attr_;  // the current attribute's name, lower case
  AttrKind attr_kind_ = AttrKind::kPlain;
  // Inside <script>-like and <title>-like elements: how much of "</" + the
  // element's name has been seen; raw_forever_ for <plaintext>.
  std::string raw_tag_;
  size_t raw_match_ = 0;
  bool raw_forever_ = false;
  // URL attribute values: the part we are in, the URL so far while it could
  // still get a scheme, and a character reference being decoded.
  UrlPart url_part_ = UrlPart::kStart;
  bool url_scheme_open_ = true;
  std::string url_head_;
  bool in_charref_ = false;
  std::string charref_;
};

// The escapers on their own, for tests and for callers that build HTML by
// hand.
std::string EscapeHTML(std::string_view s);           // text and quoted attribute values
std::string EscapeUnquotedAttr(std::string_view s);   // unquoted attribute values
std::string NormalizeURL(std::string_view s);         // URL path part
std::string EscapeURLQuery(std::string_view s);       // URL query part
// Whether url, put at the start of a URL, gives it no scheme or one of http,
// https and mailto; the browser's stripping of blanks and control
// characters is taken into account.
bool SafeURLScheme(std::string_view url);

}  // namespace tmpl
