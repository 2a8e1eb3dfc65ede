/*
 * Pins the exact outcome of ReadPeerInitArgs, decoded fields and error texts alike, with a table
 * of fixed bodies, with very long and very deep ones, and with random damage to a good one. Most
 * checks flatten the result through readResult, so one string comparison covers both success and
 * failure; the long-text test reads the fields directly. The mutation test takes a Boost.JSON
 * stream parser as its reference: that parser decides whether a body is malformed and at which
 * offset, and the reader's text has to agree. The tests share no state.
 */
#include "hub/wire/init_reader.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>

#include <climits>
#include <random>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace hub::wire {
namespace {

// The reader's result as one line: the two fields (null or the quoted
// bytes), or "error: " and the error's text.
std::string readResult(std::string_view body) {
  auto r = ReadPeerInitArgs(body);
  if (!r) return "error: " + r.error().text();
  // Keeps an unset field apart from an empty one: a JSON null or a missing key shows as null
  // without quotes, while the value "" shows as a quoted empty text.
  auto show = [](const Bytes& b) { return b ? base::Quote(*b) : std::string("null"); };
  return show(r->EncPubKey) + " " + show(r->PubSignKey);
}

TEST(ReadPeerInitArgs, Cases) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The {} takes the JSON kind. As these patterns are run-time strings, each use below wraps them
  // in fmt::runtime, since fmt otherwise wants a format string it can check at compile time.
  const std::string kTypeEnc = "error: json: cannot unmarshal {} into PeerInitArgs.EncPubKey of type bytes";
  const std::string kTypeSign = "error: json: cannot unmarshal {} into PeerInitArgs.PubSignKey of type bytes";
  const std::string kTypeTop = "error: json: cannot unmarshal {} into PeerInitArgs of type object";
  // A doubled backslash reaches the reader as a JSON escape, a single one is resolved by C++ into
  // a raw byte: "\\r" inside a Base64 text is accepted, a raw "\r" is a syntax error. The Kelvin
  // sign literal is split because "\xaa" followed directly by "e" would be read as one longer hex
  // escape. Base64 offsets name the group of four that failed: in "YWJjYQ" the group "YWJj"
  // decodes and the unpadded "YQ" starts at byte 4.
  const Case kCases[] = {
      // Where the value starts and ends.
      {"", "error: EOF"},
      {"  \n\t\r", "error: EOF"},
      {"{", "error: unexpected EOF"},
      {" {\"EncPubKey\":", "error: unexpected EOF"},
      {"{\"EncPubKey\":\"YWJj", "error: unexpected EOF"},
      {"{\"EncPubKey\":\"YWJj\"", "error: unexpected EOF"},
      {"tru", "error: unexpected EOF"},
      {"1.", "error: unexpected EOF"},
      {"-", "error: unexpected EOF"},
      {" \r\n{\"EncPubKey\":\"YWJj\"}", "\"abc\" null"},
      {"{} trailing", "null null"},
      {"{}{}", "null null"},
      {"{\"EncPubKey\":\"YWJj\"}\x01garbage", "\"abc\" null"},
      {"null", "null null"},
      {"null x", "null null"},
      // Malformed values.
      {"x", "error: invalid character 'x' looking for beginning of value"},
      {"\f{}", "error: invalid character '\\f' looking for beginning of value"},
      {"{\"a\" 1}", "error: invalid character '1' after object key"},
      {"{\"a\":}", "error: invalid character '}' looking for beginning of value"},
      {"{\"a\":1,}", "error: invalid character '}' looking for beginning of object key string"},
      {"{'a':1}", "error: invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\":01}", "error: invalid character '1' after object key:value pair"},
      {"{\"a\":[1 2]}", "error: invalid character '2' after array element"},
      {"{\"a\":[1,]}", "error: invalid character ']' looking for beginning of value"},
      {"{\"a\":\"\\x\"}", "error: invalid character 'x' in string escape code"},
      {"{\"a\":\"\\u12x4\"}", "error: invalid character 'x' in \\u hexadecimal character escape"},
      {"{\"a\":\"a\x01\"}", "error: invalid character '\\x01' in string literal"},
      {"{\"EncPubKey\":\"YW\r\nJj\"}", "error: invalid character '\\r' in string literal"},
      {"{\"a\":trux}", "error: invalid character 'x' in literal true (expecting 'e')"},
      {"{\"a\":nul}", "error: invalid character '}' in literal null (expecting 'l')"},
      {"{\"a\":-x}", "error: invalid character 'x' in numeric literal"},
      {"{\"a\":1.e5}", "error: invalid character 'e' in numeric literal"},
      {"{\"a\":1e}", "error: invalid character '}' in numeric literal"},
      {"{\"a\":\xc3\xa9}", "error: invalid character '\xc3\xa9' looking for beginning of value"},
      {"{\"a\":\xff}", "error: invalid character '\\xff' looking for beginning of value"},
      // Wrong kinds as the whole body.
      {"[]", fmt::format(fmt::runtime(kTypeTop), "array")},
      {"123", fmt::format(fmt::runtime(kTypeTop), "number")},
      {"123abc", fmt::format(fmt::runtime(kTypeTop), "number")},
      {"1e999", fmt::format(fmt::runtime(kTypeTop), "number")},
      {"\"s\"", fmt::format(fmt::runtime(kTypeTop), "string")},
      {"false", fmt::format(fmt::runtime(kTypeTop), "boolean")},
      {"[{\"EncPubKey\":1}]", fmt::format(fmt::runtime(kTypeTop), "array")},
      // Key matching.
      {"{\"EncPubKey\":\"YWJj\",\"PubSignKey\":\"YWI=\"}", "\"abc\" \"ab\""},
      {"{\"encpubkey\":\"YWJj\",\"PUBSIGNKEY\":\"YWI=\"}", "\"abc\" \"ab\""},
      {"{\"EncPub\xe2\x84\xaa"
       "ey\":\"YWJj\"}",
       "\"abc\" null"},     // KELVIN SIGN for K
      {"{\"encpub\\u212aey\":\"YWJj\"}", "\"abc\" null"},               // the same, escaped
      {"{\"Pub\xc5\xbfignKey\":\"YQ==\"}", "null \"a\""},               // LONG S for S
      {"{\"EncPub\\u004bey\":\"YWJj\"}", "\"abc\" null"},
      {"{\"EncPub\xffKey\":\"YWJj\",\"EncPubKe\xff\":\"YWJj\"}", "null null"},
      {"{\"EncPubKeyX\":\"YWJj\",\"EncPubKe\":\"YWJj\",\"Enc PubKey\":\"YWJj\"}", "null null"},
      {"{\"x\":{\"EncPubKey\":1,\"y\":[1,{\"z\":null}]},\"EncPubKey\":\"YWJj\",\"w\":[true,\"s\",1e5,-0.5]}",
       "\"abc\" null"},
      {"{\"x\":\"\xff\",\"PubSignKey\":\"YQ==\",\"y\":\"\\u00e9\"}", "null \"a\""},
      // Repeated keys: each is decoded, the last one wins.
      {"{\"EncPubKey\":\"YWJj\",\"encpubkey\":\"YWI=\"}", "\"ab\" null"},
      {"{\"EncPubKey\":\"YWJj\",\"EncPubKey\":null}", "null null"},
      {"{\"EncPubKey\":null,\"ENCPUBKEY\":\"\"}", "\"\" null"},
      {"{\"EncPubKey\":1,\"EncPubKey\":\"YWJj\"}", fmt::format(fmt::runtime(kTypeEnc), "number")},
      {"{\"EncPubKey\":\"YW\",\"EncPubKey\":\"YWJj\"}", "error: illegal base64 data at input byte 0"},
      // Values.
      {"{\"EncPubKey\":null,\"PubSignKey\":\"\"}", "null \"\""},
      {"{\"EncPubKey\":\"\",\"PubSignKey\":null}", "\"\" null"},
      {"{\"EncPubKey\":\"YWI\"}", "error: illegal base64 data at input byte 0"},
      {"{\"EncPubKey\":\"YWJjYQ\"}", "error: illegal base64 data at input byte 4"},
      {"{\"EncPubKey\":\"YW\\r\\nJj\\n\"}", "\"abc\" null"},
      {"{\"EncPubKey\":\"YW\\\\nJj\"}", "error: illegal base64 data at input byte 2"},
      {"{\"EncPubKey\":\"\\u0059WJj\"}", "\"abc\" null"},
      {"{\"EncPubKey\":\"YW\xffJj\"}", "error: illegal base64 data at input byte 2"},
      {"{\"EncPubKey\":1}", fmt::format(fmt::runtime(kTypeEnc), "number")},
      {"{\"EncPubKey\":1e999}", fmt::format(fmt::runtime(kTypeEnc), "number")},
      {"{\"EncPubKey\":-12345678901234567890123}", fmt::format(fmt::runtime(kTypeEnc), "number")},
      {"{\"EncPubKey\":true}", fmt::format(fmt::runtime(kTypeEnc), "boolean")},
      {"{\"EncPubKey\":[1,2,3]}", fmt::format(fmt::runtime(kTypeEnc), "array")},
      {"{\"PubSignKey\":{\"a\":1}}", fmt::format(fmt::runtime(kTypeSign), "object")},
      // The first error in text order, once the whole value is known to be well formed.
      {"{\"EncPubKey\":1,\"PubSignKey\":\"YWI\"}", fmt::format(fmt::runtime(kTypeEnc), "number")},
      {"{\"EncPubKey\":\"YWI\",\"PubSignKey\":1}", "error: illegal base64 data at input byte 0"},
      {"{\"PubSignKey\":false,\"EncPubKey\":[]}", fmt::format(fmt::runtime(kTypeSign), "boolean")},
      {"{\"EncPubKey\":1,\"PubSignKey\":x}", "error: invalid character 'x' looking for beginning of value"},
      {"{\"EncPubKey\":\"YWI\",\"x\":[}", "error: invalid character '}' looking for beginning of value"},
      {"{\"EncPubKey\":\"YWI\"", "error: unexpected EOF"},
      // Valid JSON that the event parser alone would refuse.
      {"{\"EncPubKey\":\"\\ud800\"}", "error: illegal base64 data at input byte 0"},
      {"{\"x\":\"\\udc00x\\ud800\\n\",\"EncPubKey\":\"YWJj\"}", "\"abc\" null"},
      {"{\"x\":\"\\ud800\\ud83d\\ude00\",\"EncPubKey\":\"YWJj\"}", "\"abc\" null"},
      {"{\"x\":1e99999999999,\"y\":-2.5E-00000000000000000001,\"EncPubKey\":\"YWJj\"}", "\"abc\" null"},
      {"{\"EncPubKey\":1e99999999999}", fmt::format(fmt::runtime(kTypeEnc), "number")},
      {"{\"x\":\"\\ud800\",\"y\":[1 2]}", "error: invalid character '2' after array element"},
  };
  for (const auto& c : kCases) {
    // Quoted, so that control and invalid bytes of a failing body stay readable in the report.
    SCOPED_TRACE(base::Quote(c.body));
    EXPECT_EQ(readResult(c.body), c.want);
  }
}

// Long texts with escapes reach the reader in pieces.
TEST(ReadPeerInitArgs, LongEscapedTexts) {
  // 9000 bytes encode to exactly 12000 characters without padding, far more than one piece of
  // parser output.
  std::string key(9000, '\x5a');
  std::string encoded = base::Base64Encode(key);
  std::string lines;  // MIME-style lines, the breaks escaped
  // Adds the four characters of the two JSON escapes after each line, which the parser turns into
  // CR and LF for the Base64 decoder to skip. The 12000 characters make 158 lines, the last of 68,
  // where substr stops at the end by itself.
  for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\\r\\n";
  std::string longKey;
  // Each six-character escape decodes to "A", so the key is 3000 letters long and selects no
  // field.
  for (int i = 0; i < 3000; ++i) longKey += "\\u0041";
  // The order matters: a long unknown key with a long skipped value comes before the real field,
  // and the same key follows it. Pieces left over from any of these would spoil the next key or
  // value, which the two field comparisons would show. The last value decodes to "YQ==", hence
  // "a".
  std::string body = "{\"" + longKey + "\":\"" + lines + "\",\"EncPubKey\":\"" + lines + "\",\"" + longKey +
                     "\":1,\"PubSignKey\":\"\\u0059Q==\"}";
  auto r = ReadPeerInitArgs(body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->EncPubKey, key);
  EXPECT_EQ(r->PubSignKey, "a");
}

TEST(ReadPeerInitArgs, NestingIsBounded) {
  // The arrays sit inside the body's object, so the parser sees depth + 1 levels: 501 is within
  // the reader's limit of 1000. The body is well formed at any depth, so only the limit can refuse
  // it, and the field after the arrays proves that reading went on.
  auto nested = [](size_t depth) {
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"EncPubKey\":\"YQ==\"}";
  };
  EXPECT_EQ(readResult(nested(500)), "\"a\" null");
  // rfind with position 0 tests for a prefix, leaving the limit's number out of the comparison.
  EXPECT_EQ(readResult(nested(200000)).rfind("error: exceeded max depth", 0), 0u);
}

// Malformed bodies made by mutating a well-formed one: whatever the event
// parser refuses is described with the very character it stopped at.
TEST(ReadPeerInitArgs, SyntaxErrorsNameTheParsersCharacter) {
  // In this raw string the backslashes belong to the JSON text, so mutations can also break
  // escapes in the middle.
  const std::string seed =
      R"({"EncPubKey":"YW\r\nJj","PubSignKey":null,"x":[1,-2.5e+3,true,false,{"y":"\u00e9"}],"z":{}})";
  const std::string alphabet = "{}[]\":,\\u0aeE+-.xtnrfl1 ";
  // The seed is fixed and the standard defines this generator's sequence, so a failing round comes
  // back on every run. Each draw has its own statement because the order of calls decides the
  // bodies.
  std::mt19937 rng(12345);
  int described = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = seed;
    for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
      // May be one past the last character: an insertion there appends, the other two edits then
      // do nothing.
      size_t at = rng() % (body.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          body.insert(at, 1, c);
          break;
        case 1:
          if (at < body.size()) body[at] = c;
          break;
        default:
          if (at < body.size()) body.erase(at, 1);
          break;
      }
    }
    SCOPED_TRACE(body);
    // Must match the reader's own parse options, or the two parsers would disagree about which
    // bodies are malformed.
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 1000;
    boost::json::stream_parser p({}, opt);
    boost::json::error_code ec;
    // Stops after the first complete value, as the reader does, so text behind it is no error here
    // either. On an error the count is the offset of the character refused.
    size_t at = p.write_some(body.data(), body.size(), ec);
    // write_some expects more input to follow and reports no error for a value cut short; finish
    // turns that into incomplete.
    if (!ec && !p.done()) p.finish(ec);
    std::string got = readResult(body);
    if (!ec || ec == boost::json::error::incomplete) {
      // A wrong kind, bad Base64 or an early end is still a valid outcome here; only a complaint
      // about a character would contradict the parser.
      EXPECT_EQ(got.find("invalid character"), std::string::npos);
      continue;
    }
    if (ec != boost::json::error::syntax) continue;  // offsets of other kinds point past the character
    ++described;
    // There is no character to name at the end of the text, and body[at] below needs at to be
    // inside it.
    if (at >= body.size()) {
      EXPECT_EQ(got, "error: unexpected EOF");
      continue;
    }
    // The backslash is the one character of the seed and the alphabet that the error text shows
    // escaped.
    std::string quoted = body[at] == '\\' ? R"('\\')" : fmt::format("'{}'", body[at]);
    if (got.rfind("error: invalid character " + quoted + " ", 0) == 0) continue;
    // Else the parser pointed at the start of a misspelt literal rather than into it.
    std::string_view word = body[at] == 't' ? "true" : body[at] == 'f' ? "false" : "null";
    // For "trux" the parser may point at the "t" while the reader names the "x" in literal true. A
    // wrong description of any other character fails here too, as word is then null and the text
    // names no such literal.
    EXPECT_NE(got.find(fmt::format(" in literal {} ", word)), std::string::npos) << got;
  }
  // Guards against an empty success: rounds that end in a continue above the counter compare no
  // offset, so enough of the 20000 have to get past it.
  EXPECT_GT(described, 1000);
}

}  // namespace
}  // namespace hub::wire
