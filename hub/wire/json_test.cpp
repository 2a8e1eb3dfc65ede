/*
 * Checks the exact bytes that the state writer produces and the one-line outcome that the argument
 * reader gives, both against literal texts. Writer tests build a state or registration answer,
 * write it, and either compare the whole text or cut one peer object out of it. Reader tests
 * flatten each result, success or error, into a string so that one table can hold both. The last
 * test sets the reader's error texts against an independent run of the Boost parser over randomly
 * damaged bodies. No test shares state with another, so they can run in any order.
 */
#include "hub/wire/json.h"

#include <gtest/gtest.h>

#include <boost/json/stream_parser.hpp>
#include <fmt/format.h>

#include <climits>
#include <random>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace hub::wire {
namespace {

// The JSON text of a message, as AppendJSON writes it into an empty string.
template <typename Message>
std::string jsonText(const Message& msg) {
  // AppendJSON adds to what the string already holds, so the text equals the message only because
  // out starts empty. Overload resolution picks the plain state or the registration answer.
  std::string out;
  AppendJSON(out, msg);
  return out;
}

// The text of n empty slots with commas between them but none at either end, so callers add the
// commas that join it to a peer. For n = 0 it is empty.
std::string nulls(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",null" : "null";
  return s;
}

// Callers change single fields of this peer. Its public key is three bytes and so needs no Base64
// padding, and its signing key is present but empty, which must come out as "" and not as null.
Peer samplePeer() {
  Peer p;
  p.PeerIP = 0;
  // Doubles of this size are 16 apart and the value is odd, so a detour through floating point
  // would change the last digits.
  p.Version = 116300412931276801;  // above 2^53
  p.Name = "alpha";
  // The length is given because the second byte is zero, where a plain C string would end.
  p.PublicIP = std::string("\xc0\x00\x02\x0a", 4);
  p.Port = 51820;
  p.Relay = true;
  p.PubKey = "abc";
  p.PubSignKey = "";
  return p;
}

// The JSON text of one peer object, as the writer puts it into a state.
std::string peerJSON(const Peer& p) {
  // Slot 0 has no comma before it, so the object starts right after the opening text.
  NetworkState s;
  s.Peers[0] = p;
  std::string text = jsonText(s);
  constexpr std::string_view kOpen = R"({"Peers":[)";
  // Slot 1 is empty, so the object's closing brace is followed by ",null". The search takes the
  // first such place, so a peer whose name contains "},null" would be cut short. The end + 1 below
  // keeps the brace.
  size_t end = text.find("},null");
  return text.substr(kOpen.size(), end + 1 - kOpen.size());
}

TEST(WriteState, EmptyStateIsNullSlots) {
  const std::string want = R"({"Peers":[)" + nulls(256) + "]}\n";
  // Text already in the string must survive, since the writer reserves and overwrites only behind
  // it.
  std::string out = "before:";
  AppendJSON(out, NetworkState{});
  EXPECT_EQ(out, "before:" + want);
  EXPECT_EQ(jsonText(NetworkState{}), want);
  // 10 bytes of opening, 4 for the first null, 255 times 5 for the others, 2 of closing and the
  // newline: 10 + 4 + 1275 + 2 + 1 = 1292.
  EXPECT_EQ(want.size(), 1292u);
}

// Covers both edges of the slot run: the first peer takes no comma, and after the last one Finish
// has no empty slots left to write.
TEST(WriteState, PeersInFirstAndLastSlot) {
  NetworkState s;
  s.Peers[0] = samplePeer();
  Peer last;
  last.PeerIP = 255;
  last.Version = -1;
  last.Name = "omega";
  last.PublicIP = "";  // no public address
  last.PubKey = std::string("\x00\x01\x02\x03", 4);
  // An unset key is written as null, whereas the empty address above is written as "".
  s.Peers[255] = last;  // PubSignKey absent

  const std::string first =
      R"({"PeerIP":0,"Version":116300412931276801,"Name":"alpha","PublicIP":"wAACCg==","Port":51820,)"
      R"("Relay":true,"PubKey":"YWJj","PubSignKey":""})";
  const std::string final =
      R"({"PeerIP":255,"Version":-1,"Name":"omega","PublicIP":"","Port":0,"Relay":false,)"
      R"("PubKey":"AAECAw==","PubSignKey":null})";
  // Slots 1 to 254 lie between the two peers, which makes 254 nulls with a comma on each side of
  // the run.
  EXPECT_EQ(jsonText(s), R"({"Peers":[)" + first + "," + nulls(254) + "," + final + "]}\n");
}

TEST(WriteState, InitRespKeysAndNesting) {
  PeerInitResp r;
  r.PeerIP = 7;
  r.Network = std::string("\x0a\x33\x32\x00", 4);
  Peer p = samplePeer();
  p.PeerIP = 7;
  r.NetworkState.Peers[7] = p;
  // Slots 0 to 6 give 7 nulls and slots 8 to 255 give 248, so with the peer there are 256 entries.
  // The second closing brace ends the answer around the state.
  const std::string want = R"({"PeerIP":7,"Network":"CjMyAA==","NetworkState":{"Peers":[)" + nulls(7) + "," +
                           peerJSON(p) + "," + nulls(248) + "]}}\n";
  EXPECT_EQ(jsonText(r), want);
  std::string out = "x";
  AppendJSON(out, r);
  EXPECT_EQ(out, "x" + want);

  // A default answer has no network, which must be written as null and not as an empty string.
  PeerInitResp empty;  // absent network
  EXPECT_EQ(jsonText(empty), R"({"PeerIP":0,"Network":null,"NetworkState":{"Peers":[)" + nulls(256) + "]}}\n");

  // The same text around a state written before.
  for (const PeerInitResp* resp : {&r, &empty}) {
    std::string around = "x";
    // The state text passed in ends with a newline. AppendInitResp drops it before adding the
    // outer brace, otherwise the newline would stand inside the object and the texts would differ.
    AppendInitResp(around, resp->PeerIP, resp->Network, jsonText(resp->NetworkState));
    EXPECT_EQ(around, "x" + jsonText(*resp));
  }
}

TEST(WriteState, ByteStrings) {
  struct Case {
    Bytes in;
    std::string want;
  };
  // Lengths 1, 2 and 3 reach the three endings of Base64: two padding signs, one and none. The 4
  // and 16 byte cases add a one-byte rest after full groups.
  const Case kCases[] = {
      {std::nullopt, "null"},
      {"", R"("")"},
      {std::string("\x0a\x33\x32\x00", 4), R"("CjMyAA==")"},
      {std::string("\xc0\x00\x02\x0a", 4), R"("wAACCg==")"},
      {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), R"("IAENuAAAAAAAAAAAAAAAAQ==")"},
      {"a", R"("YQ==")"},
      {"ab", R"("YWI=")"},
      {"abc", R"("YWJj")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    // The same bytes go into all three byte fields, so each of them is checked with its own key
    // before it. The format below repeats argument 0 for that, and doubled braces stand for single
    // ones.
    Peer p = samplePeer();
    p.PublicIP = c.in;
    p.PubKey = c.in;
    p.PubSignKey = c.in;
    EXPECT_EQ(peerJSON(p), fmt::format(R"({{"PeerIP":0,"Version":116300412931276801,"Name":"alpha",)"
                                       R"("PublicIP":{0},"Port":51820,"Relay":true,"PubKey":{0},"PubSignKey":{0}}})",
                                       c.want));
  }

  // Every byte value and every length up to a few quanta, against the shared encoder.
  std::string all;
  // Descending values put the high bytes first, so even the short prefixes have their top bits set
  // and would show a sign extension error.
  for (int i = 0; i < 256; ++i) all += char(255 - i);
  // The lengths are 0 to 12 one by one, then 73, 134, 195 and 256. The last takes in every byte
  // value, and all three remainders modulo 3 occur.
  for (size_t n = 0; n <= all.size(); n += (n < 12 ? 1 : 61)) {
    Peer p = samplePeer();
    p.PubSignKey = all.substr(0, n);
    std::string text = peerJSON(p);
    // The key with its quotes and colon is 13 characters long. As this is the last field, the rest
    // of the text is the value and the closing brace.
    EXPECT_EQ(text.substr(text.find(R"("PubSignKey":)") + 13), "\"" + base::Base64Encode(*p.PubSignKey) + "\"}")
        << n;
  }
}

TEST(WriteState, Numbers) {
  struct Case {
    uint8_t peerIP;
    int64_t version;
    uint16_t port;
    std::string want;
  };
  // The smallest int64 takes 20 characters with its sign, the most the writer allows for a number.
  // Each wanted text ends in a comma, so a number with extra digits does not pass as a prefix.
  const Case kCases[] = {
      {0, 0, 0, R"({"PeerIP":0,"Version":0,)"},
      {255, 116300412931276801, 65535, R"({"PeerIP":255,"Version":116300412931276801,)"},
      {10, INT64_MAX, 1, R"({"PeerIP":10,"Version":9223372036854775807,)"},
      {100, INT64_MIN, 80, R"({"PeerIP":100,"Version":-9223372036854775808,)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Peer p = samplePeer();
    p.PeerIP = c.peerIP;
    p.Version = c.version;
    p.Port = c.port;
    std::string text = peerJSON(p);
    EXPECT_EQ(text.substr(0, c.want.size()), c.want);
    // The commas on both sides make the match cover the whole number: port 1 would otherwise also
    // be found at the start of 10.
    EXPECT_NE(text.find(fmt::format(R"(,"Port":{},)", c.port)), std::string::npos);
  }
}

TEST(WriteState, NameEscapes) {
  struct Case {
    std::string name;
    std::string want;  // the JSON string
  };
  const Case kCases[] = {
      {"peer-1 home", R"("peer-1 home")"},
      {"", R"("")"},
      {R"(a"b\c/d'e)", R"("a\"b\\c/d'e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&amp;", R"("\u003ca\u003e\u0026amp;")"},
      {"\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                       // cut sequence at the end
      {"\xc3(", R"("\ufffd(")"},                       // lead byte without continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // encoded surrogate
      {"\xf0\x9f\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
      {"\xe2\x80\xa8\xff\x01", R"("\u2028\ufffd\u0001")"},
  };
  for (const auto& c : kCases) {
    // Some names hold control bytes or invalid UTF-8, so the trace shows them quoted.
    SCOPED_TRACE(base::Quote(c.name));
    Peer p = samplePeer();
    p.Name = c.name;
    std::string text = peerJSON(p);
    // The name's value starts 7 characters after its key begins and ends before the next key.
    // Quotes within a name are escaped, so the second search cannot stop inside it.
    size_t from = text.find(R"("Name":)") + 7, to = text.find(R"(,"PublicIP":)");
    EXPECT_EQ(text.substr(from, to - from), c.want);
  }
}

// Every slot filled with a peer whose fields are all at their longest: the
// text must come out whole and in slot order.
TEST(WriteState, FullStateOfLongestPeers) {
  // The writer fills its buffer through a plain pointer, so the bound of a piece must cover the
  // longest text. Here the first peer makes room for 320 bytes a slot, counting few escapes, while
  // later slots take up to 723 with their comma. The text therefore also has to grow midway
  // without losing what is already written.
  NetworkState s;
  std::string want = R"({"Peers":[)";
  for (int i = 0; i < 256; ++i) {
    Peer p;
    p.PeerIP = uint8_t(i);
    p.Version = INT64_MIN;
    // Each of the first 80 bytes becomes six characters, the most one byte can give. The three
    // bytes of U+2028 together become six more.
    p.Name = std::string(40, '\x01') + std::string(40, '\xff') + "\xe2\x80\xa8";
    p.PublicIP = std::string(16, '\xff');
    p.Port = 65535;
    p.Relay = false;
    // The key bytes change with the slot, so peers written in a wrong order would show in the
    // comparison.
    p.PubKey = std::string(32, char(i));
    p.PubSignKey = std::string(31, char(i));
    s.Peers[i] = p;
    std::string name;
    for (int k = 0; k < 40; ++k) name += R"(\u0001)";
    for (int k = 0; k < 40; ++k) name += R"(\ufffd)";
    want += fmt::format(
        R"({}{{"PeerIP":{},"Version":-9223372036854775808,"Name":"{}\u2028","PublicIP":"{}","Port":65535,)"
        R"("Relay":false,"PubKey":"{}","PubSignKey":"{}"}})",
        i ? "," : "", i, name, base::Base64Encode(*p.PublicIP), base::Base64Encode(*p.PubKey),
        base::Base64Encode(*p.PubSignKey));
  }
  want += "]}\n";
  EXPECT_EQ(jsonText(s), want);
}

// Peers put one at a time give the text of the message holding them, and
// a slot at or before the last one written is refused, writing nothing.
TEST(WriteState, WriterTakesPeersInSlotOrder) {
  NetworkState s;
  Peer a = samplePeer();
  a.PeerIP = 3;
  Peer b = samplePeer();
  b.PeerIP = 200;
  b.PubSignKey.reset();
  s.Peers[3] = a;
  s.Peers[200] = b;

  std::string text = "x";
  StateWriter w(text);
  EXPECT_TRUE(w.Put(3, RefOf(a)));
  // Kept to show that the refused calls below leave the text untouched, not even adding a comma or
  // nulls.
  std::string before = text;
  EXPECT_FALSE(w.Put(3, RefOf(a)));  // written already
  EXPECT_FALSE(w.Put(2, RefOf(a)));  // behind
  // One past the last slot, so the index itself is refused, whatever was written before.
  EXPECT_FALSE(w.Put(256, RefOf(a)));
  EXPECT_EQ(text, before);
  EXPECT_TRUE(w.Put(200, RefOf(b)));
  w.Finish();
  // A second Finish must add nothing, or the closing text would appear twice.
  w.Finish();
  // Slot 255 is in range and after slot 200, so only the finished state can refuse it.
  EXPECT_FALSE(w.Put(255, RefOf(b)));
  EXPECT_EQ(text, "x" + jsonText(s));

  PeerInitResp r;
  r.PeerIP = 3;
  r.Network = std::string("\x0a\x00\x00\x00", 4);
  r.NetworkState = s;
  std::string resp;
  // This constructor writes the answer's opening at once, so the peer calls and Finish are the
  // same as for a plain state.
  StateWriter rw(resp, r.PeerIP, r.Network);
  rw.Put(3, RefOf(a));
  rw.Put(200, RefOf(b));
  rw.Finish();
  EXPECT_EQ(resp, jsonText(r));

  // A long name makes no room ahead for 255 more like it.
  Peer big = samplePeer();
  big.Name = std::string(1 << 20, 'a');
  std::string bigText;
  StateWriter bw(bigText);
  EXPECT_TRUE(bw.Put(0, RefOf(big)));
  // Room for 256 such names would be about 256 MiB, but the guess is capped at 256 KiB. The peer's
  // own bound, six bytes for each of the 2^20 name bytes, still takes about 6 MiB, so the limit
  // lies between the two.
  EXPECT_LT(bigText.capacity(), size_t(16) << 20);
}

// The reader's result as one line: the two fields (null or the quoted
// bytes), or "error: " and the error's text.
std::string readResult(std::string_view body) {
  auto r = ReadPeerInitArgs(body);
  if (!r) return "error: " + r.error().text();
  // An absent field and a present but empty one must stay distinguishable: the first shows as
  // null, the second as a pair of quotes.
  auto show = [](const Bytes& b) { return b ? base::Quote(*b) : std::string("null"); };
  return show(r->EncPubKey) + " " + show(r->PubSignKey);
}

TEST(ReadPeerInitArgs, Cases) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The placeholder takes the JSON kind that arrived. These are runtime strings, so the cases pass
  // them through fmt::runtime to get around the compile-time format check.
  const std::string kTypeEnc = "error: json: cannot unmarshal {} into PeerInitArgs.EncPubKey of type bytes";
  const std::string kTypeSign = "error: json: cannot unmarshal {} into PeerInitArgs.PubSignKey of type bytes";
  const std::string kTypeTop = "error: json: cannot unmarshal {} into PeerInitArgs of type object";
  // Bodies are C++ literals, so a doubled backslash is one backslash in the JSON. Base64 positions
  // count within the unescaped field value, not within the body. In {"a":01} the 0 is already a
  // whole number, so the 1 is reported as following a finished pair. An exponent of more than nine
  // digits makes the reader zero those digits and parse again, and a syntax error elsewhere must
  // still be found in that rewritten text.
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
      {"{\"EncPub\xe2\x84\xaa" "ey\":\"YWJj\"}", "\"abc\" null"},     // KELVIN SIGN for K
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
    SCOPED_TRACE(base::Quote(c.body));
    EXPECT_EQ(readResult(c.body), c.want);
  }
}

// Long texts with escapes reach the reader in pieces.
TEST(ReadPeerInitArgs, LongEscapedTexts) {
  // 9000 bytes encode to 12000 characters, which split into 158 lines of at most 76, each followed
  // by escaped line breaks that the decoder must skip.
  std::string key(9000, '\x5a');
  std::string encoded = base::Base64Encode(key);
  std::string lines;  // MIME-style lines, the breaks escaped
  for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\\r\\n";
  std::string longKey;
  // 3000 escapes that each stand for the letter A: 18000 bytes of key text that match neither
  // field.
  for (int i = 0; i < 3000; ++i) longKey += "\\u0041";
  // The long key comes twice, with a string and then with a number, and both values must be
  // skipped. Pieces collected for one key or value must not leak into the next, or the field after
  // it would not match or decode.
  std::string body = "{\"" + longKey + "\":\"" + lines + "\",\"EncPubKey\":\"" + lines + "\",\"" + longKey +
                     "\":1,\"PubSignKey\":\"\\u0059Q==\"}";
  auto r = ReadPeerInitArgs(body);
  // An assertion, because the lines after it read the value, which exists only on success.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->EncPubKey, key);
  EXPECT_EQ(r->PubSignKey, "a");
}

TEST(ReadPeerInitArgs, NestingIsBounded) {
  auto nested = [](size_t depth) {
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"EncPubKey\":\"YQ==\"}";
  };
  // With the enclosing object this is 501 levels, below the limit of 1000, and the field after the
  // nested value is still read. The deeper body has to end in an error and not in exhausted memory
  // or stack.
  EXPECT_EQ(readResult(nested(500)), "\"a\" null");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the number in the message open.
  EXPECT_EQ(readResult(nested(200000)).rfind("error: exceeded max depth", 0), 0u);
}

// Malformed bodies made by mutating a well-formed one: whatever the event
// parser refuses is described with the very character it stopped at.
TEST(ReadPeerInitArgs, SyntaxErrorsNameTheParsersCharacter) {
  const std::string seed =
      R"({"EncPubKey":"YW\r\nJj","PubSignKey":null,"x":[1,-2.5e+3,true,false,{"y":"\u00e9"}],"z":{}})";
  const std::string alphabet = "{}[]\":,\\u0aeE+-.xtnrfl1 ";
  // A fixed seed gives the same bodies on each run with the same library, so a failure can be
  // repeated.
  std::mt19937 rng(12345);
  int described = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = seed;
    // One to three edits, each an insertion, a replacement or a removal.
    for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
      // The position may equal the length, which is a valid place to insert at. The other two
      // edits do nothing there.
      size_t at = rng() % (body.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: body.insert(at, 1, c); break;
        case 1: if (at < body.size()) body[at] = c; break;
        default: if (at < body.size()) body.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(body);
    // The same options as the reader's own parser uses, so both refuse a body for the same
    // reasons.
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 1000;
    boost::json::stream_parser p({}, opt);
    boost::json::error_code ec;
    // On a syntax error the count of consumed bytes is the index of the refused character. Unlike
    // write, write_some stops after a complete value, so text behind it is no error, as in the
    // reader.
    size_t at = p.write_some(body.data(), body.size(), ec);
    // Tells the parser that no more input comes, which turns a value that is still open into an
    // incomplete error.
    if (!ec && !p.done()) p.finish(ec);
    std::string got = readResult(body);
    // Such a body may still give a wrong kind, bad Base64 or an early end, but no character of it
    // may be called invalid.
    if (!ec || ec == boost::json::error::incomplete) {
      EXPECT_EQ(got.find("invalid character"), std::string::npos);
      continue;
    }
    if (ec != boost::json::error::syntax) continue;  // offsets of other kinds point past the character
    ++described;
    if (at >= body.size()) {
      EXPECT_EQ(got, "error: unexpected EOF");
      continue;
    }
    // The backslash is the one character from the seed and alphabet that the message escapes. The
    // others are printable and appear as they are.
    std::string quoted = body[at] == '\\' ? R"('\\')" : fmt::format("'{}'", body[at]);
    if (got.rfind("error: invalid character " + quoted + " ", 0) == 0) continue;
    // Else the parser pointed at the start of a misspelt literal rather than into it.
    std::string_view word = body[at] == 't' ? "true" : body[at] == 'f' ? "false" : "null";
    // For a body with trux the parser may point at the t while the reader names the x, so only the
    // literal's name is compared.
    EXPECT_NE(got.find(fmt::format(" in literal {} ", word)), std::string::npos) << got;
  }
  // Most checks above are skipped for bodies that stay valid or end early. This makes sure that
  // enough rounds reached the comparison for the test to mean something.
  EXPECT_GT(described, 1000);
}

}  // namespace
}  // namespace hub::wire
